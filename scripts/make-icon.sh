#!/usr/bin/env bash
# Redraws packaging/icon/velmor.ico, the program's icon in nine sizes, from make_icon.cpp. The
# icon is kept in the repository; run this only after changing the drawing.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O1 -fPIC packaging/icon/make_icon.cpp -o "$work/make_icon" \
  $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$work/make_icon" packaging/icon/velmor.ico
echo "wrote packaging/icon/velmor.ico"
