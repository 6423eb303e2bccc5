/*
 * Holds the help texts of velmorctl as string_views over raw string literals: one for the program
 * and one for each command and subcommand. Raw literals keep the quotes and line breaks exactly as
 * typed, and each text ends with a line break before its closing delimiter. The views point at
 * literals with static storage, so they stay valid for the whole run. The texts are data only;
 * printing them is up to the callers.
 */
#include "velmorctl/usage.h"

namespace velmor::velmorctl {

// The program's help covers the global --data-root option and the three exit statuses, and lists
// the commands that the texts below describe one by one.
const std::string_view kMainUsage = R"(Usage: velmorctl [--data-root DIR] COMMAND [ARGS...]

Drives the Velmor agent on this machine through its local control interface.
The control interface and the settings are readable by root only: run as root.

Commands:
  status          show the VPN's state, this computer and its networks
  up              turn the VPN on
  down            turn the VPN off
  new-ip          give this computer a new identity and IP (after cloning it)
  network         create, join, rename, re-password, delete or leave a network
  member          grant or revoke administrator rights, remove a computer,
                  transfer ownership
  settings        show or change the settings
  check-server    try to reach the coordination server and say how
  resolve         say what this computer answers for a name of the virtual LAN

Options:
  --data-root DIR   use DIR in place of ProgramData, as the agent's -data-root
  -h, --help        show this help; "velmorctl COMMAND --help" shows a command's

Exit status: 0 on success, 1 when the agent, the server or a check refused,
2 when the command line is wrong.
)";

// The only option is --json, which prints the raw State record rather than the translated report.
const std::string_view kStatusUsage = R"(Usage: velmorctl status [--json]

Shows the VPN's state, this computer and its networks in your language.

Options:
  --json   print the agent's raw State record as JSON
)";

// Takes no arguments or options.
const std::string_view kUpUsage = R"(Usage: velmorctl up

Turns the VPN on. The agent connects with the stored settings and keeps
reconnecting until "velmorctl down".
)";

const std::string_view kDownUsage = R"(Usage: velmorctl down

Turns the VPN off and waits until the agent has stopped it.
)";

// Like delete, leave and member, this command offers --yes to skip the confirmation.
const std::string_view kNewIPUsage = R"(Usage: velmorctl new-ip [--yes]

Gives this computer a new identity, and with it a new IP, after it was cloned.
The computer must join its networks again; owner and administrator rights do
not move to the new identity.

Options:
  --yes   do not ask for confirmation
)";

// The overview of the network subcommands. Each subcommand has its own text below, and only
// create, join and password read a password.
const std::string_view kNetworkUsage = R"(Usage: velmorctl network SUBCOMMAND ...

Subcommands:
  create NAME              create a network (asks for its password)
  join NAME                join a network (asks for its password)
  rename NETWORK NEW-NAME  rename a network
  password NETWORK         change a network's password (asks for it)
  delete NETWORK           delete a network for all its members
  leave NETWORK            leave a network

NETWORK is a network's name or ID as "velmorctl status --json" shows it.
Passwords are read from the terminal without echo, or from standard input
with --password-stdin; never from the command line.

The command waits for the server's answer and shows it.
)";

// States the 8-character minimum, as the password text does; the join text gives none.
const std::string_view kNetworkCreateUsage =
    R"(Usage: velmorctl network create NAME [--password-stdin]

Creates a network named NAME. Its password (at least 8 characters) is read
from the terminal without echo.

Options:
  --password-stdin   read the password from standard input instead
)";

const std::string_view kNetworkJoinUsage = R"(Usage: velmorctl network join NAME [--password-stdin]

Joins the network named NAME. Its password is read from the terminal without
echo.

Options:
  --password-stdin   read the password from standard input instead
)";

// Neither rename nor delete reads a password.
const std::string_view kNetworkRenameUsage = R"(Usage: velmorctl network rename NETWORK NEW-NAME

Renames a network (owner or administrator only).
)";

const std::string_view kNetworkPasswordUsage =
    R"(Usage: velmorctl network password NETWORK [--password-stdin]

Changes a network's password (owner or administrator only). The new password
(at least 8 characters) is read from the terminal without echo.

Options:
  --password-stdin   read the password from standard input instead
)";

// Owner only, whereas rename and password also allow an administrator.
const std::string_view kNetworkDeleteUsage = R"(Usage: velmorctl network delete NETWORK [--yes]

Deletes a network for all its members (owner only).

Options:
  --yes   do not ask for confirmation
)";

const std::string_view kNetworkLeaveUsage = R"(Usage: velmorctl network leave NETWORK [--yes]

Leaves a network. The owner cannot leave: delete the network or transfer it.

Options:
  --yes   do not ask for confirmation
)";

// One text covers all four actions, which share the same arguments.
const std::string_view kMemberUsage = R"(Usage: velmorctl member ACTION NETWORK COMPUTER [--yes]

Actions:
  grant      make the computer an administrator of the network
  revoke     take the computer's administrator rights away
  kick       remove the computer from the network
  transfer   make the computer the network's owner

NETWORK is a network's name or ID; COMPUTER is a member's name, IP or ID, as
"velmorctl status --json" shows them.

Options:
  --yes   do not ask for confirmation
)";

// The bare "settings" command defaults to show.
const std::string_view kSettingsUsage = R"(Usage: velmorctl settings [show]
       velmorctl settings set OPTIONS...

Shows or changes the settings the agent runs with. Changes are stored in the
shared preferences file, and the agent applies them within a second.
See "velmorctl settings set --help".
)";

const std::string_view kSettingsShowUsage = R"(Usage: velmorctl settings show

Shows the stored settings.
)";

// Every option is optional; --port is meant to go with a --server that gives only a HOST. Both
// --proxy-password forms read the password rather than taking it on the command line.
const std::string_view kSettingsSetUsage = R"(Usage: velmorctl settings set OPTIONS...

Changes only the settings named; a value stored meanwhile by another program
is kept when it is not named here. The checks are those of the desktop
settings dialog.

Options:
  --name NAME                    this computer's name as others see it (1-64 bytes)
  --server HOST:PORT             the coordination server ([IPv6]:PORT for IPv6)
  --port PORT                    with --server HOST: the server's port
  --protocol auto|tcp|udp|gre    how to reach the server
  --language system|en|ru|hy     the language of texts
  --auto-updates on|off          install updates automatically
  --proxy off|http|socks5        the proxy for the server connection
  --proxy-host HOST              the proxy's host
  --proxy-port PORT              the proxy's port
  --proxy-user NAME              the proxy's user name ("" for none)
  --proxy-password               ask for the proxy's password (no echo)
  --proxy-password-stdin         read the proxy's password from standard input
  --proxy-bypass-local on|off    keep direct paths to peers on local networks
)";

// Both options override the stored values for this check alone.
const std::string_view kCheckServerUsage =
    R"(Usage: velmorctl check-server [--server HOST:PORT] [--protocol auto|tcp|udp|gre]

Connects to the coordination server the way the agent does, with the stored
protocol and proxy settings and this deployment's pinned server certificate,
and shows which carrier worked and how long connecting took, or why it failed.

Options:
  --server HOST:PORT   check this server instead of the stored one
  --protocol P         try this protocol instead of the stored one
)";

// A short name without a dot stands for the name under ".velmor", and the exit status follows
// whether an answer is given.
const std::string_view kResolveUsage = R"(Usage: velmorctl resolve NAME

Says what the agent answers for NAME and why, from the member lists it holds,
and what its responder says when asked. NAME is a computer's DNS name
(pcb.velmor, pcb.lab.velmor; "pcb" alone means pcb.velmor) or a virtual
address (10.204.0.2), which is looked up in reverse.

Exit status: 0 when the agent answers with an address or a name, 1 otherwise.
)";

}  // namespace velmor::velmorctl
