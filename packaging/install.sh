#!/bin/sh
# Installs Velmor: the programs, the service, and the persistent TUN interface the service takes
# as its virtual adapter, with the record (adapter.json) that names it. Run as root. Running it
# again repairs or updates an installation and keeps the address the adapter last had.
#
#   install.sh [--silent] [--auto-update | --manual-update]
#
# The service starts it with "--silent" "--auto-update", the desktop program with
# "--manual-update"; both wait for it and treat a non-zero exit status as a failed installation.
#
# Settings (environment):
#   VELMOR_PROGRAMS   directory holding the built agent and client (default: bin/ beside this
#                     script, as in the Velmor-Setup-*.run bundle)
#   VELMOR_PREFIX     where the programs go (default /opt/velmor)
#   VELMOR_INTERFACE  the name of the TUN interface (default velmor0)
#   ProgramData       the data root, as the service reads it (default /var/lib)
#   VELMOR_UNIT_DIR   where the systemd units go (default /etc/systemd/system)
#   VELMOR_AUTOSTART_DIR  where the desktop program's log-in entry goes (default /etc/xdg/autostart)
#   VELMOR_INIT_DIR   where the init script goes on machines without systemd (default /etc/init.d)
#   VELMOR_SYSTEMD    auto (default): start the service with systemd when it runs, else with the
#                     init script; no: leave the service manager alone
#   VELMOR_NSS_DIR    where the NSS module goes, when the programs include it (default the
#                     system's library folder, /usr/lib/<arch>-linux-gnu)
#   VELMOR_NSSWITCH   the nsswitch.conf that names it (default /etc/nsswitch.conf)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
programs=${VELMOR_PROGRAMS:-$here/bin}
prefix=${VELMOR_PREFIX:-/opt/velmor}
interface=${VELMOR_INTERFACE:-velmor0}
data_root=${ProgramData:-/var/lib}
device_dir=$data_root/Orvantis/device
unit_dir=${VELMOR_UNIT_DIR:-/etc/systemd/system}
autostart_dir=${VELMOR_AUTOSTART_DIR:-/etc/xdg/autostart}
init_dir=${VELMOR_INIT_DIR:-/etc/init.d}
use_systemd=${VELMOR_SYSTEMD:-auto}
nss_dir=${VELMOR_NSS_DIR:-/usr/lib/$(uname -m)-linux-gnu}
nsswitch=${VELMOR_NSSWITCH:-/etc/nsswitch.conf}
silent=no
manual=no

say() { [ "$silent" = yes ] || echo "install.sh: $*"; }
fail() { echo "install.sh: $*" >&2; exit 1; }

for arg in "$@"; do
  case "$arg" in
    --silent) silent=yes ;;
    --auto-update) ;;
    --manual-update) manual=yes ;;
    *) echo "usage: install.sh [--silent] [--auto-update | --manual-update]" >&2; exit 2 ;;
  esac
done

[ "$(id -u)" -eq 0 ] || fail "must be run as root"
for program in agent client; do
  [ -f "$programs/$program" ] ||
    fail "$programs/$program not found; build the programs or set VELMOR_PROGRAMS"
done
[ -f "$here/velmor-adapter" ] || fail "$here/velmor-adapter is missing from the installer"

# While this runs the desktop program keeps its window closed: the marker must exist and stay
# younger than five minutes.
umask 077
mkdir -p "$device_dir"
chmod 0700 "$data_root/Orvantis" "$device_dir"
marker=$device_dir/updating
touch "$marker"
(
  trap 'kill "$nap" 2> /dev/null; exit 0' TERM
  while :; do
    sleep 60 &
    nap=$!
    wait "$nap"
    touch "$marker" 2> /dev/null || exit 0
  done
) < /dev/null > /dev/null 2>&1 &
refresher=$!
finish() {
  kill "$refresher" 2>/dev/null || true
  rm -f "$marker"
}
trap finish EXIT
trap 'exit 1' HUP INT TERM

# Copies a file into place under a temporary name and renames it, so a running program keeps
# its old file and never sees a half-written one.
put() { # mode source target
  install -m "$1" "$2" "$3.new"
  mv -f "$3.new" "$3"
}

# Unit and autostart files name the default prefix and interface; write the ones we use.
put_rewritten() { # source target
  sed -e "s|/opt/velmor|$prefix|g" -e "s|create velmor0\$|create $interface|" "$1" > "$2.new"
  chmod 0644 "$2.new"
  mv -f "$2.new" "$2"
}

say "installing the programs into $prefix"
umask 022
install -d -m 0755 "$prefix/bin" "$prefix/lib"
put 0755 "$programs/agent" "$prefix/bin/agent"
put 0755 "$programs/client" "$prefix/bin/client"
put 0755 "$here/velmor-adapter" "$prefix/lib/velmor-adapter"
if [ -f "$here/uninstall.sh" ]; then put 0755 "$here/uninstall.sh" "$prefix/lib/uninstall.sh"; fi

# Names on the virtual LAN for programs that ask the system's resolver: the NSS module, named in
# the hosts line of nsswitch.conf. Where systemd-resolved runs the agent points it at its
# responder as well; nothing here touches resolv.conf.
if [ -f "$programs/libnss_velmor.so.2" ] && [ -f "$here/velmor-nss" ]; then
  say "installing the NSS module into $nss_dir and naming it in $nsswitch"
  install -d -m 0755 "$nss_dir"
  put 0644 "$programs/libnss_velmor.so.2" "$nss_dir/libnss_velmor.so.2"
  put 0755 "$here/velmor-nss" "$prefix/lib/velmor-nss"
  "$prefix/lib/velmor-nss" enable "$nsswitch"
fi

say "creating the virtual adapter $interface"
"$prefix/lib/velmor-adapter" create "$interface" > /dev/null

# The first record, or a fresh one when it names another interface. An existing record for this
# interface keeps the address the adapter last had.
record=$device_dir/adapter.json
if [ -f "$record" ] && grep -qi '"interface" *: *"'"$interface"'"' "$record"; then
  say "keeping $record"
else
  say "writing $record"
  umask 077
  printf '{"Interface":"%s","LastIP":""}' "$interface" > "$record.new"
  chmod 0600 "$record.new"
  mv -f "$record.new" "$record"
  umask 022
fi

say "installing the service units into $unit_dir"
install -d -m 0755 "$unit_dir"
put_rewritten "$here/velmor-adapter.service" "$unit_dir/velmor-adapter.service"
put_rewritten "$here/velmor-agent.service" "$unit_dir/velmor-agent.service"
if [ -f "$here/velmor-client.desktop" ]; then
  install -d -m 0755 "$autostart_dir"
  put_rewritten "$here/velmor-client.desktop" "$autostart_dir/velmor-client.desktop"
fi

if [ "$use_systemd" = auto ] && [ -d /run/systemd/system ] && command -v systemctl > /dev/null; then
  say "enabling and starting the service"
  systemctl daemon-reload
  systemctl enable velmor-adapter.service velmor-agent.service > /dev/null 2>&1
  systemctl start velmor-adapter.service
  # Not waited for: when the service itself started this installer, restarting it ends the
  # service's processes, and everything that matters is done by now.
  systemctl --no-block restart velmor-agent.service
elif [ "$use_systemd" = auto ] && [ -f "$here/velmor-agent.init" ]; then
  say "installing the init script into $init_dir and starting the service"
  install -d -m 0755 "$init_dir"
  put_rewritten "$here/velmor-agent.init" "$init_dir/velmor-agent"
  chmod 0755 "$init_dir/velmor-agent"
  if [ "$init_dir" = /etc/init.d ] && command -v update-rc.d > /dev/null; then
    update-rc.d velmor-agent defaults > /dev/null 2>&1 || true
  fi
  # As with systemd, this ends the service that may have started this installer; this installer
  # runs in a session of its own and carries on.
  "$init_dir/velmor-agent" restart
else
  say "the service manager is left alone: start $prefix/bin/agent yourself"
fi
# The desktop program closed itself for the installation. A manual update was asked for from it,
# in the user's display, so it comes back there, once the marker is gone (while it exists the
# program would close again at once).
finish
trap - EXIT
if [ "$manual" = yes ] && [ -x "$prefix/bin/client" ] &&
  { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  say "starting the desktop program again"
  setsid "$prefix/bin/client" < /dev/null > /dev/null 2>&1 &
fi
say "done"
