// Holds the preferences lock in a process of its own for the Windows suite:
//   preferences_lock_holder <lock file>
// takes the lock, writes <lock file>.held, waits until <lock file>.release exists, and exits
// (releasing the lock). Exits 1 when the lock cannot be taken.
#include <windows.h>

#include <fstream>
#include <string>

#include "settings/preferences_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string lock = argv[1];
  auto held = velmor::settings::PreferencesLock::Acquire(lock);
  if (!held) return 1;
  std::ofstream(lock + ".held") << "";
  while (::GetFileAttributesA((lock + ".release").c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(10);
  return 0;
}
