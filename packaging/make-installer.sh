#!/bin/sh
# Builds the self-extracting installer Velmor-Setup-<version>.run: a short shell stub followed by
# a gzip'd tar of the built programs and this folder's scripts and units. Running it (as root)
# unpacks into a temporary directory, runs install.sh with the same arguments and returns its
# exit status.
#
#   make-installer.sh PROGRAMS_DIR OUTPUT_DIR [VERSION]
#
# PROGRAMS_DIR holds the built agent and client; VERSION defaults to the agent's own release.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: make-installer.sh PROGRAMS_DIR OUTPUT_DIR [VERSION]" >&2; exit 2; }
programs=$1
out_dir=$2
. "$here/release-version.sh"
version=${3:-$(release_of "$programs")}
[ -n "$version" ] || { echo "make-installer.sh: no version given or found" >&2; exit 1; }
for program in agent client; do
  [ -f "$programs/$program" ] || { echo "make-installer.sh: $programs/$program not found" >&2; exit 1; }
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/bin"
cp "$programs/agent" "$programs/client" "$stage/bin/"
# The NSS module, when it was built beside the programs.
if [ -f "$programs/libnss_velmor.so.2" ]; then cp "$programs/libnss_velmor.so.2" "$stage/bin/"; fi
for file in install.sh uninstall.sh velmor-adapter velmor-nss velmor-adapter.service \
  velmor-agent.service velmor-agent.init velmor-client.desktop; do
  cp "$here/$file" "$stage/"
done

mkdir -p "$out_dir"
target=$out_dir/Velmor-Setup-$version.run
cat > "$target.new" << 'STUB'
#!/bin/sh
# Velmor installer: unpacks itself and runs install.sh with the arguments it was given.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
skip=$(awk '/^__VELMOR_PAYLOAD__$/ { print NR + 1; exit }' "$0")
tail -n +"$skip" "$0" | tar -xzf - -C "$dir"
status=0
sh "$dir/install.sh" "$@" || status=$?
exit "$status"
__VELMOR_PAYLOAD__
STUB
tar -czf - -C "$stage" . >> "$target.new"
chmod 0755 "$target.new"
mv -f "$target.new" "$target"
echo "$target"
