# Sourced by the package builders: release_of PROGRAMS_DIR prints the release to package. It is
# the one the packed agent says it is, so that its updater and the package agree; the project's
# version when that agent cannot run here (built for another system).
release_of() { # programs_dir
  "$1/agent" -version 2> /dev/null | grep -xE '[0-9]+\.[0-9]+\.[0-9]+' ||
    sed -n 's/^project(velmor VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt"
}
