#!/bin/sh
# Builds the Debian package velmor_<version>_<arch>.deb: the same programs, units and adapter
# helper as the Velmor-Setup-<version>.run installer, placed as a package places them, with
# maintainer scripts that meet the same obligations (adapter and its record, the update marker
# while installing, the service enabled and started, everything taken away on removal).
#
#   make-deb.sh PROGRAMS_DIR OUTPUT_DIR [VERSION]
#
# PROGRAMS_DIR holds the built agent and client; VERSION defaults to the agent's own release.
# Install with `apt install ./velmor_<version>_<arch>.deb`; `apt purge velmor` removes it with
# the machine's Velmor data.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: make-deb.sh PROGRAMS_DIR OUTPUT_DIR [VERSION]" >&2; exit 2; }
programs=$1
out_dir=$2
. "$here/release-version.sh"
version=${3:-$(release_of "$programs")}
[ -n "$version" ] || { echo "make-deb.sh: no version given or found" >&2; exit 1; }
for program in agent client; do
  [ -f "$programs/$program" ] || { echo "make-deb.sh: $programs/$program not found" >&2; exit 1; }
done

# The packages that hold the shared libraries a program names itself (all it loads when readelf
# is missing).
library_packages() { # program...
  for program in "$@"; do
    needed=$(readelf -d "$program" 2> /dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    ldd "$program" 2> /dev/null | while read -r name arrow path rest; do
      [ "$arrow" = "=>" ] && [ -n "$path" ] || continue
      if [ -z "$needed" ] || echo "$needed" | grep -qxF "$name"; then echo "$path"; fi
    done
  done | while read -r library; do
    dpkg -S "$(readlink -f "$library")" 2> /dev/null || dpkg -S "$library" 2> /dev/null || true
  done | sed 's/:.*//; s/,.*//' | sort -u
}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"
umask 022
install -d "$stage/DEBIAN" "$stage/opt/velmor/bin" "$stage/opt/velmor/lib" \
  "$stage/lib/systemd/system" "$stage/etc/init.d" "$stage/etc/xdg/autostart"
# Debugging information stays out of the package, as Debian's own packages do.
for program in agent client; do
  target=$stage/opt/velmor/bin/$program
  objcopy --strip-debug "$programs/$program" "$target" 2> /dev/null ||
    cp "$programs/$program" "$target"
  chmod 0755 "$target"
done
install -m 0755 "$here/velmor-adapter" "$stage/opt/velmor/lib/velmor-adapter"
# Names on the virtual LAN for programs that ask the system's resolver, as install.sh places them:
# the NSS module where glibc looks for it, and the helper that names it in nsswitch.conf.
if [ -f "$programs/libnss_velmor.so.2" ]; then
  nss_dir=$stage/usr/lib/$(uname -m)-linux-gnu
  install -d "$nss_dir"
  install -m 0644 "$programs/libnss_velmor.so.2" "$nss_dir/libnss_velmor.so.2"
  install -m 0755 "$here/velmor-nss" "$stage/opt/velmor/lib/velmor-nss"
fi
install -m 0644 "$here/velmor-agent.service" "$here/velmor-adapter.service" \
  "$stage/lib/systemd/system/"
install -m 0755 "$here/velmor-agent.init" "$stage/etc/init.d/velmor-agent"
install -m 0644 "$here/velmor-client.desktop" "$stage/etc/xdg/autostart/"
for script in preinst postinst prerm postrm; do
  install -m 0755 "$here/deb/$script" "$stage/DEBIAN/$script"
done
printf '/etc/init.d/velmor-agent\n/etc/xdg/autostart/velmor-client.desktop\n' \
  > "$stage/DEBIAN/conffiles"

depends="iproute2, init-system-helpers"
for package in $(library_packages "$programs/agent" "$programs/client"); do
  depends="$depends, $package"
done
arch=$(dpkg --print-architecture)
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat > "$stage/DEBIAN/control" << CONTROL
Package: velmor
Version: $version
Architecture: $arch
Maintainer: Velmor <velmor@localhost>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Description: Velmor virtual LAN service and desktop program
 Puts this computer on private virtual networks with stable addresses in
 10.204.0.0/16, end-to-end encrypted between computers.
CONTROL

mkdir -p "$out_dir"
target=$out_dir/velmor_${version}_$arch.deb
dpkg-deb --root-owner-group --build "$stage" "$target.new" > /dev/null
mv -f "$target.new" "$target"
echo "$target"
