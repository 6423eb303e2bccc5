// A program for the Windows suite to start: it reports what it was given (arguments, standard
// input, start-up information, inherited handles) on its output and exits with a chosen code, or
// it takes part in a named object from a second process. Its arguments are read with
// CommandLineToArgvW, the documented rules, and what it writes goes out byte for byte.
//   print <code> <out> <err>  writes out on standard output, then err on standard error
//   args                      writes every further argument followed by "|"; exits 5
//   stdin                     reads standard input to its end, writes how many bytes; exits 4
//   window                    writes "hidden" and "no console" when they hold; exits 6
//   handle <value>            writes whether the handle of that value is open here; exits 7
//   terminate <code>          ends itself as the system ends a crashed program, with code
//   mutex <name>              exits 0 when the mutex is held elsewhere, 1 when it was free
//   signal <name>             opens the event and signals it; exits 0 when that worked
#include "core/win32.h"

#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/session_objects.h"

namespace {

using velmor::platform::ErrAlreadyExists;
using velmor::platform::NamedEvent;
using velmor::platform::NamedMutex;

using Args = std::vector<std::string>;

void write(DWORD stream, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

int print(const Args& a) {
  if (a.size() < 5) return 100;
  write(STD_OUTPUT_HANDLE, a[3]);
  write(STD_ERROR_HANDLE, a[4]);
  return std::atoi(a[2].c_str());
}

int args(const Args& a) {
  std::string out;
  for (std::size_t i = 2; i < a.size(); ++i) out += a[i] + "|";
  write(STD_OUTPUT_HANDLE, out);
  return 5;
}

int input() {
  std::size_t total = 0;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0)
    total += n;
  write(STD_OUTPUT_HANDLE, std::to_string(total));
  return 4;
}

int window() {
  STARTUPINFOW info{};
  info.cb = sizeof info;
  ::GetStartupInfoW(&info);
  std::string out;
  if ((info.dwFlags & STARTF_USESHOWWINDOW) != 0 && info.wShowWindow == SW_HIDE) out += "hidden ";
  if (::GetConsoleWindow() == nullptr) out += "no console";
  write(STD_OUTPUT_HANDLE, out);
  return 6;
}

int handle(const Args& a) {
  if (a.size() < 3) return 100;
  HANDLE h = velmor::core::HandleFromFd(std::atoi(a[2].c_str()));
  DWORD flags = 0;
  write(STD_OUTPUT_HANDLE, ::GetHandleInformation(h, &flags) ? "open" : "not open");
  return 7;
}

int terminate(const Args& a) {
  if (a.size() < 3) return 100;
  ::TerminateProcess(::GetCurrentProcess(),
                     static_cast<UINT>(std::strtoul(a[2].c_str(), nullptr, 0)));
  return 100;
}

int mutex(const Args& a) {
  if (a.size() < 3) return 100;
  auto held = NamedMutex::Create(a[2]);
  if (held) return 1;
  return held.error().is(ErrAlreadyExists()) ? 0 : 2;
}

int signal(const Args& a) {
  if (a.size() < 3) return 100;
  auto event = NamedEvent::Open(a[2]);
  if (!event) return 1;
  return event->Signal() ? 2 : 0;
}

Args commandLineArguments() {
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  Args out;
  for (int i = 0; list != nullptr && i < count; ++i) out.push_back(velmor::core::Narrow(list[i]));
  ::LocalFree(list);
  return out;
}

}  // namespace

int main() {
  const Args a = commandLineArguments();
  const std::string mode = a.size() > 1 ? a[1] : "";
  if (mode == "print") return print(a);
  if (mode == "args") return args(a);
  if (mode == "stdin") return input();
  if (mode == "window") return window();
  if (mode == "handle") return handle(a);
  if (mode == "terminate") return terminate(a);
  if (mode == "mutex") return mutex(a);
  if (mode == "signal") return signal(a);
  return 100;
}
