#!/usr/bin/env bash
# Makes the Windows installer from a Windows build folder (preset windows)
# and tries it under Wine, in a Wine prefix of its own made afresh:
#   - a silent install into C:\TAVORIN puts tavorin.exe, README.txt and the
#     uninstaller there, the Start-menu entries TAVORIN and TAVORIN
#     production bench (the latter with --all --unattended) and the
#     uninstaller's Add/Remove Programs entry; the installed program runs;
#   - a silent uninstall, as Add/Remove Programs starts it, leaves nothing:
#     no folder, no Start-menu folder, no registry key;
#   - installing again over an earlier install, even into another folder,
#     removes the earlier one first: one copy, one set of shortcuts.
# It needs no X display: nothing it runs opens a window.
#
#   bash tests/packaging/windows_installer.sh build/windows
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
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# No Mono or Gecko offers, and no menu entries on the host for the shortcuts.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

if ! cpack --config "$build/CPackConfig.cmake" -G NSIS -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G NSIS" >&2
    exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
installer=$work/out/tavorin-$version-win32.exe
check "cpack made tavorin-$version-win32.exe" test -f "$installer"
[ -f "$installer" ] || exit 1

wineboot -i >/dev/null 2>&1
wineserver -w
drive_c=$WINEPREFIX/drive_c
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TAVORIN'

# install [/D=C:\FOLDER]: a silent install; /D must come last, unquoted.
install() {
    wine "$installer" /S "$@" >>"$work/wine.log" 2>&1
}
# uninstall C:\FOLDER: the silent uninstall Add/Remove Programs would start.
# The uninstaller copies itself to a temporary folder, starts the copy and
# returns at once; the copy is done when the prefix has no process left.
uninstall() {
    wine "$1\\Uninstall.exe" /S >>"$work/wine.log" 2>&1
    wineserver -w
}
# The files of a folder, one name a line, sorted.
files_in() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }
# Every Start-menu folder named TAVORIN, all users' and the user's.
start_menu_folders() { find "$drive_c" -type d -path '*/Start Menu/Programs/TAVORIN'; }
# The strings a shortcut keeps in UTF-16LE: name, folder, arguments.
wide_strings() { strings -el "$1"; }
registry_value() { # registry_value KEY NAME: the value's data, or nothing
    wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$2 *REG_SZ *//p"
}

# --- A silent install into a folder of one's choosing -----------------------
install '/D=C:\TAVORIN'
dir=$drive_c/TAVORIN
printf '%s\n' README.txt Uninstall.exe tavorin.exe >"$work/expected"
files_in "$dir" >"$work/files" 2>/dev/null || true
if diff -u "$work/expected" "$work/files"; then
    echo "ok: C:\\TAVORIN holds tavorin.exe, README.txt and Uninstall.exe, nothing else"
else
    echo "FAIL: C:\\TAVORIN's files differ from the list above" >&2
    failures=$((failures + 1))
fi
check "the installed tavorin.exe is the build's program" \
    cmp -s "$build/ui/win32/tavorin.exe" "$dir/tavorin.exe"
check "the installed README.txt is the build's" cmp -s "$build/ui/win32/README.txt" \
    "$dir/README.txt"

start_menu_folders >"$work/menus"
check "one Start-menu folder TAVORIN" test "$(wc -l <"$work/menus")" = 1
menu=$(head -n 1 "$work/menus")
printf '%s\n' "TAVORIN production bench.lnk" TAVORIN.lnk Uninstall.lnk >"$work/expected"
files_in "$menu" >"$work/files" 2>/dev/null || true
if diff -u "$work/expected" "$work/files"; then
    echo "ok: the Start-menu folder holds TAVORIN, TAVORIN production bench and Uninstall"
else
    echo "FAIL: the Start-menu folder's entries differ from the list above" >&2
    failures=$((failures + 1))
fi
bench_lnk="$menu/TAVORIN production bench.lnk"
program_lnk="$menu/TAVORIN.lnk"
if [ -f "$bench_lnk" ] && [ -f "$program_lnk" ]; then
    check "the bench's shortcut runs C:\\TAVORIN\\tavorin.exe" \
        grep -qF 'C:\TAVORIN\tavorin.exe' "$bench_lnk"
    check "the bench's shortcut passes --all --unattended" \
        grep -qx -e '--all --unattended' <(wide_strings "$bench_lnk")
    check "the program's shortcut runs C:\\TAVORIN\\tavorin.exe" \
        grep -qF 'C:\TAVORIN\tavorin.exe' "$program_lnk"
    check "the program's shortcut passes no arguments" \
        test "$(wide_strings "$program_lnk" | grep -c -e '--')" = 0
fi

check "Add/Remove Programs lists TAVORIN" \
    test "$(registry_value "$uninstall_key" DisplayName)" = TAVORIN
check "Add/Remove Programs shows version $version" \
    test "$(registry_value "$uninstall_key" DisplayVersion)" = "$version"
check "Add/Remove Programs runs C:\\TAVORIN\\Uninstall.exe" \
    test "$(registry_value "$uninstall_key" UninstallString)" = '"C:\TAVORIN\Uninstall.exe"'

# The installed program starts: --help prints its usage on the standard
# output a script gives it, without opening a window.
if timeout 120 wine 'C:\TAVORIN\tavorin.exe' --help >"$work/help.txt" 2>>"$work/wine.log"; then
    echo "ok: the installed tavorin.exe --help exits 0"
else
    echo "FAIL: the installed tavorin.exe --help failed" >&2
    failures=$((failures + 1))
fi
check "its usage names the bench's --all --unattended" \
    grep -q -e 'tavorin.exe --all .*--unattended' "$work/help.txt"

# --- A silent uninstall -----------------------------------------------------
uninstall 'C:\TAVORIN'
check "the uninstall removed C:\\TAVORIN" test ! -e "$dir"
check "the uninstall removed the Start-menu folder" test -z "$(start_menu_folders)"
check "the uninstall removed the Add/Remove Programs entry" \
    test -z "$(registry_value "$uninstall_key" DisplayName)"
if wine reg query 'HKLM\Software\TAVORIN' >/dev/null 2>&1; then
    echo "FAIL: HKLM\\Software\\TAVORIN is left behind" >&2
    failures=$((failures + 1))
else
    echo "ok: the uninstall removed HKLM\\Software\\TAVORIN"
fi
find "$drive_c" -iname '*tavorin*' >"$work/left"
if [ -s "$work/left" ]; then
    echo "FAIL: left behind:" >&2
    cat "$work/left" >&2
    failures=$((failures + 1))
else
    echo "ok: nothing named TAVORIN is left in the prefix"
fi

# --- Installing over an earlier install -------------------------------------
# The first into the default folder, the second elsewhere: the earlier copy
# is uninstalled first, its uninstaller run in place (which cannot delete
# itself, so the folder keeps it).
install
default_dir=$(find "$drive_c" -maxdepth 2 -type d -path "$drive_c/Program Files*/TAVORIN")
check "without /D the installer chose C:\\Program Files\\TAVORIN" test -n "$default_dir"
check "tavorin.exe is in the default folder" test -f "$default_dir/tavorin.exe"
install '/D=C:\TAVORIN2'
check "the second install put tavorin.exe in C:\\TAVORIN2" test -f "$drive_c/TAVORIN2/tavorin.exe"
check "the earlier install's program is gone" test ! -e "$default_dir/tavorin.exe"
check "the earlier install's README.txt is gone" test ! -e "$default_dir/README.txt"
check "Add/Remove Programs runs the second install's uninstaller" \
    test "$(registry_value "$uninstall_key" UninstallString)" = '"C:\TAVORIN2\Uninstall.exe"'
start_menu_folders >"$work/menus"
check "still one Start-menu folder TAVORIN" test "$(wc -l <"$work/menus")" = 1
menu=$(head -n 1 "$work/menus")
check "its bench shortcut runs the second install's program" \
    grep -qF 'C:\TAVORIN2\tavorin.exe' "$menu/TAVORIN production bench.lnk"

if [ "$failures" != 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed: tavorin-$version-win32.exe"
