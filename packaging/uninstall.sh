#!/bin/sh
# Removes what install.sh installed: the service, the programs and the virtual adapter (only
# when it still carries Velmor's marker). The machine identity and preferences stay unless
# --purge is given. Run as root; running it again finds nothing left to do.
#
#   uninstall.sh [--purge]
#
# Takes the same settings as install.sh (VELMOR_PREFIX, VELMOR_INTERFACE, ProgramData,
# VELMOR_UNIT_DIR, VELMOR_AUTOSTART_DIR, VELMOR_INIT_DIR, VELMOR_SYSTEMD, VELMOR_NSS_DIR,
# VELMOR_NSSWITCH).
set -eu

prefix=${VELMOR_PREFIX:-/opt/velmor}
data_root=${ProgramData:-/var/lib}
device_dir=$data_root/Orvantis/device
unit_dir=${VELMOR_UNIT_DIR:-/etc/systemd/system}
autostart_dir=${VELMOR_AUTOSTART_DIR:-/etc/xdg/autostart}
init_dir=${VELMOR_INIT_DIR:-/etc/init.d}
use_systemd=${VELMOR_SYSTEMD:-auto}
nss_dir=${VELMOR_NSS_DIR:-/usr/lib/$(uname -m)-linux-gnu}
nsswitch=${VELMOR_NSSWITCH:-/etc/nsswitch.conf}
record=$device_dir/adapter.json
purge=no

say() { echo "uninstall.sh: $*"; }
fail() { echo "uninstall.sh: $*" >&2; exit 1; }

for arg in "$@"; do
  case "$arg" in
    --purge) purge=yes ;;
    *) echo "usage: uninstall.sh [--purge]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || fail "must be run as root"

# The interface the record names, else the one the settings name.
interface=${VELMOR_INTERFACE:-}
if [ -z "$interface" ] && [ -f "$record" ]; then
  interface=$(sed -n 's/.*"[Ii][Nn][Tt][Ee][Rr][Ff][Aa][Cc][Ee]" *: *"\([^"]*\)".*/\1/p' "$record")
fi
interface=${interface:-velmor0}

if [ "$use_systemd" = auto ] && [ -d /run/systemd/system ] && command -v systemctl > /dev/null; then
  say "stopping and disabling the service"
  systemctl disable --now velmor-agent.service velmor-adapter.service > /dev/null 2>&1 || true
elif [ "$use_systemd" = auto ] && [ -x "$init_dir/velmor-agent" ]; then
  say "stopping the service"
  "$init_dir/velmor-agent" stop || true
fi
if [ -f "$init_dir/velmor-agent" ]; then
  rm -f "$init_dir/velmor-agent"
  if [ "$init_dir" = /etc/init.d ] && command -v update-rc.d > /dev/null; then
    update-rc.d velmor-agent remove > /dev/null 2>&1 || true
  fi
  say "removed $init_dir/velmor-agent"
fi
for unit in velmor-agent.service velmor-adapter.service; do
  if [ -f "$unit_dir/$unit" ]; then
    rm -f "$unit_dir/$unit"
    say "removed $unit_dir/$unit"
  fi
done
if [ "$use_systemd" = auto ] && [ -d /run/systemd/system ] && command -v systemctl > /dev/null; then
  systemctl daemon-reload
fi
rm -f "$autostart_dir/velmor-client.desktop"

# The adapter goes before the helper that knows how to recognise it.
helper=$prefix/lib/velmor-adapter
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$helper" ] || helper=$here/velmor-adapter
if [ -x "$helper" ]; then
  "$helper" delete "$interface" | sed 's/^velmor-adapter: /uninstall.sh: /'
else
  say "velmor-adapter not found: interface $interface left as it is"
fi

# nsswitch.conf stops naming the NSS module before the module goes.
if [ -f "$nss_dir/libnss_velmor.so.2" ]; then
  nss_helper=$prefix/lib/velmor-nss
  [ -x "$nss_helper" ] || nss_helper=$here/velmor-nss
  if [ -x "$nss_helper" ]; then "$nss_helper" disable "$nsswitch"; fi
  rm -f "$nss_dir/libnss_velmor.so.2"
  say "removed the NSS module from $nss_dir"
fi

removed=no
# Removing this very script is fine: the shell keeps reading the file it opened.
for file in "$prefix/bin/agent" "$prefix/bin/client" "$prefix/lib/velmor-adapter" \
  "$prefix/lib/uninstall.sh" "$prefix/lib/velmor-nss"; do
  if [ -e "$file" ]; then
    rm -f "$file"
    removed=yes
  fi
done
rmdir "$prefix/bin" "$prefix/lib" "$prefix" 2> /dev/null || true
[ "$removed" = no ] || say "removed the programs from $prefix"

rm -f "$record"
if [ "$purge" = yes ]; then
  rm -rf "$data_root/Orvantis"
  say "removed $data_root/Orvantis"
else
  say "kept the machine identity and preferences in $device_dir (--purge removes them)"
fi
say "done"
