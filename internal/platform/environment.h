// The environment values the system reads, and the places they name. Every value is read at
// each call, so that the service's data-root flag (which rewrites ProgramData before anything
// else runs) moves every file.
#pragma once

#include <string>

namespace velmor::platform {

// The ProgramData environment value, or /var/lib when it is unset or empty. On Windows the
// system's ProgramData folder when it is unset or empty; there every `\` is written as `/`
// (Win32 takes both), here and in LocalAppData.
std::string ProgramData();
// Sets ProgramData for this process and the programs it starts (the data-root flags): every
// file of the system moves under root.
void SetProgramData(const std::string& root);
// ProgramData()/Orvantis: the machine-wide files (machine secret, deployment settings).
std::string OrvantisDirectory();
// ProgramData()/Orvantis/device: the private data directory of the service.
std::string DataDirectory();

// The LOCALAPPDATA environment value: the user's own application data. When it is unset or
// empty, XDG_STATE_HOME, else HOME/.local/state (HOME from the user database when unset); on
// Windows the user's local application data folder.
std::string LocalAppData();

// The COMPUTERNAME environment value, or the host name (Windows: the computer's NetBIOS name)
// when it is unset or empty.
std::string ComputerName();

}  // namespace velmor::platform
