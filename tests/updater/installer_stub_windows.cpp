// A stand-in for the installer that the Windows tests start. Beside its own path P it reads and
// writes small files, so that a test can steer it and see what it was given:
//   P.args     written: its arguments, one per line, UTF-8, as its C runtime split them
//   P.exit     read when present: the exit status to end with
//   P.wait     when present: write P.started, wait for P.go, then write P.done
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

bool exists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::string me = narrow(self);
  {
    std::ofstream args(me + ".args", std::ios::binary);
    for (int i = 1; i < argc; ++i) args << narrow(argv[i]) << "\n";
  }
  if (exists(me + ".wait")) {
    std::ofstream(me + ".started") << "";
    while (!exists(me + ".go")) ::Sleep(20);
    std::ofstream(me + ".done") << "";
  }
  int status = 0;
  std::ifstream(me + ".exit") >> status;
  return status;
}
