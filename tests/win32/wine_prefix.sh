#!/bin/sh
# Makes the private Wine prefix the Windows tests run in, once.
# Usage: wine_prefix.sh PREFIX
set -eu
prefix=$1
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -f "$prefix/.tavorin-ready" ]; then
    exit 0
fi
mkdir -p "$prefix"
wineboot -i >/dev/null 2>&1
# wineboot returns before the server has written the registry.
wineserver -w
touch "$prefix/.tavorin-ready"
echo "Wine prefix ready: $prefix"
