// velmor-adapter: the installer's adapter step on Windows.
//   velmor-adapter create --tapinstall PATH --inf PATH
// Makes the TAP-Windows adapter, marks it as ours and records it in adapter.json, or keeps the
// one already recorded. Exit status: 0 done, 1 failed, 2 usage.
#include <iostream>
#include <string>
#include <vector>

#include "core/file.h"
#include "platform/environment.h"
#include "tunnel/adapter_setup_windows.h"

namespace {

constexpr const char* kUsage = "usage: velmor-adapter create --tapinstall PATH --inf PATH";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  velmor::tunnel::AdapterSetup setup;
  if (args.empty() || args[0] != "create") {
    std::cerr << kUsage << "\n";
    return 2;
  }
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) {
      std::cerr << kUsage << "\n";
      return 2;
    }
    if (args[i] == "--tapinstall") {
      setup.tapinstall = args[i + 1];
    } else if (args[i] == "--inf") {
      setup.inf = args[i + 1];
    } else {
      std::cerr << kUsage << "\n";
      return 2;
    }
  }
  if (setup.tapinstall.empty() || setup.inf.empty()) {
    std::cerr << kUsage << "\n";
    return 2;
  }
  if (auto e = velmor::core::MakeDirectories(velmor::platform::DataDirectory(), 0700)) {
    std::cerr << "velmor-adapter: " << e.text() << "\n";
    return 1;
  }
  auto done = velmor::tunnel::setUpAdapter(setup);
  if (!done) {
    std::cerr << "velmor-adapter: " << done.error().text() << "\n";
    return 1;
  }
  std::cout << "velmor-adapter: " << *done << "\n";
  return 0;
}
