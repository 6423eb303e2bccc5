/*
 * Starts one window process. A random exit event name is made, the event is created under that
 * name, and the program is launched with it so that it can signal a planned exit. The returned
 * UiProcess owns both the process and the event.
 */
#include "uiguard/start_ui.h"

#include <openssl/rand.h>

#include <cstdio>

#include "core/bytes.h"

namespace velmor::uiguard {

core::Result<std::string> newExitEventName() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) return core::Error::New("random source failed");
  std::string name(kExitEventPrefix);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : random) {
    // Each byte becomes two hex digits, high nibble first, which gives 32 digits after the prefix;
    // byte 0x3c gives "3c".
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

core::Result<UiProcess> startUI(const std::string& path, bool tray, const EventFunc& event) {
  auto name = newExitEventName();
  if (!name) return name.error();
  // The event exists before the program starts, so the child can open it by name at once.
  auto stopped = platform::NamedEvent::Create(*name);
  if (!stopped) return stopped.error();
  std::vector<std::string> args{"--ui=" + *name};
  if (tray) args.push_back("--tray");
  auto started = platform::StartInterface(path, args);
  if (!started) return started.error();  // the event closes with `stopped`
  const platform::ProcessId pid = started->process.pid();
  char line[128];
  std::snprintf(line, sizeof line, "interface launched pid=%d independent=%s tray=%s",
                static_cast<int>(pid), started->independent ? "true" : "false",
                tray ? "true" : "false");
  event(line);
  // The pid is copied out before the process is moved into the result.
  return UiProcess{std::move(started->process), std::move(*stopped), pid};
}

}  // namespace velmor::uiguard
