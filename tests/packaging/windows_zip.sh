#!/usr/bin/env bash
# Makes the Windows zip from a Windows build folder (preset windows) and
# checks it: one folder holding tavorin.exe and README.txt, nothing else, the
# README with Windows line ends and the program's version.
#
#   bash tests/packaging/windows_zip.sh build/windows
set -euo pipefail

[ $# = 1 ] || {
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
}
build=$(cd "$1" && pwd)

failures=0
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what" >&2
        failures=$((failures + 1))
    fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G ZIP" >&2
    exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=tavorin-$version-win32
zip=$work/out/$name.zip
check "cpack made $name.zip" test -f "$zip"
[ -f "$zip" ] || exit 1

unzip -Z1 "$zip" | grep -v '/$' | sort >"$work/files"
printf '%s\n' "$name/README.txt" "$name/tavorin.exe" >"$work/expected"
if diff -u "$work/expected" "$work/files"; then
    echo "ok: the zip holds tavorin.exe and README.txt in one folder, nothing else"
else
    echo "FAIL: the zip's files differ from the list above" >&2
    failures=$((failures + 1))
fi

unzip -q "$zip" -d "$work/x"
readme=$work/x/$name/README.txt
check "README.txt has Windows line ends on every line" \
    test "$(grep -c $'\r$' "$readme")" = "$(wc -l <"$readme")"
check "README.txt names the version $version" grep -q "version $version" "$readme"
check "README.txt has no placeholder left" test "$(grep -c '@' "$readme")" = 0
check "tavorin.exe is the build's program" cmp -s "$build/ui/win32/tavorin.exe" \
    "$work/x/$name/tavorin.exe"

if [ "$failures" != 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed: $name.zip"
