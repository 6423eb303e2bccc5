// client: the desktop program of Velmor. Started plainly or with "--tray"; it starts itself as a
// supervisor, which keeps the window process running in the user's session.
#include <string>
#include <vector>

#include "client_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return velmor::client::clientMain(args);
}
