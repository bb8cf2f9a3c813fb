#!/usr/bin/env bash
# Makes the Debian package from a Linux build folder and checks it: its file
# name, the files it holds and their modes, its control fields, and what its
# maintainer scripts do with and without a running udev. With --install (as
# root) it then installs the package with apt, runs what it installed, and
# removes it again.
#
#   bash tests/packaging/deb_package.sh build/default
#   sudo bash tests/packaging/deb_package.sh build/default --install
set -euo pipefail

usage() {
    echo "usage: $0 BUILD_DIR [--install]" >&2
    exit 2
}
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
build=$(cd "$1" && pwd)
install=0
if [ $# = 2 ]; then
    [ "$2" = --install ] || usage
    install=1
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- make the package (into the scratch folder, leaving the build folder as it is) ---
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack -G DEB" >&2
    exit 1
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
shopt -u nullglob
if [ "${#debs[@]}" != 1 ]; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack made ${#debs[@]} .deb files, not one" >&2
    exit 1
fi
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg --print-architecture)
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
check "version is the project's ($project_version)" [ "$version" = "$project_version" ]
check "file name is tavorin_${version}_${arch}.deb" \
    [ "$(basename "$deb")" = "tavorin_${version}_${arch}.deb" ]

# --- control fields ---
field() { dpkg-deb -f "$deb" "$1"; }
check "Package: tavorin" [ "$(field Package)" = tavorin ]
check "Architecture: $arch" [ "$(field Architecture)" = "$arch" ]
check "Section: electronics" [ "$(field Section)" = electronics ]
check "Maintainer is a name and an address" \
    grep -Eq '^[^<>]+ <[^<>@ ]+@[^<> ]+>$' <<<"$(field Maintainer)"
description=$(dpkg-deb -f "$deb" Description)
check "Description has a summary and a long text" test "$(wc -l <<<"$description")" -ge 3
check "Description's long text does not repeat the summary" \
    [ "$(sed -n '2s/^ //p' <<<"$description")" != "$(head -1 <<<"$description")" ]
depends=$(field Depends)
echo "Depends: $depends"
# The package names alone, one a line, without their versions.
depends_names=$(sed 's/ *([^)]*)//g; s/ *| */\n/g; s/, */\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libncursesw6 libudev1; do
    check "Depends names $lib" grep -qxF "$lib" <<<"$depends_names"
done

# --- the files: exactly these, owned by root, with these modes ---
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort >"$work/files"
cat >"$work/expected" <<'LIST'
-rw-r--r-- root/root ./usr/lib/udev/rules.d/99-tavorin-ft232r.rules
-rw-r--r-- root/root ./usr/share/man/man1/tavorin.1
-rwxr-xr-x root/root ./usr/bin/tavorin
-rwxr-xr-x root/root ./usr/bin/zt650-sim
LIST
sort -o "$work/expected" "$work/expected"
if diff -u "$work/expected" "$work/files"; then
    echo "ok: the package holds the two programs, the man page and the udev rule, nothing else"
else
    fail "the package's files differ from the list above"
fi

dpkg-deb -x "$deb" "$work/root"
check "the udev rule is packaging/99-tavorin-ft232r.rules" \
    cmp -s "$source_dir/packaging/99-tavorin-ft232r.rules" \
    "$work/root/usr/lib/udev/rules.d/99-tavorin-ft232r.rules"
check "the man page is ui/terminal/tavorin.1" \
    cmp -s "$source_dir/ui/terminal/tavorin.1" "$work/root/usr/share/man/man1/tavorin.1"
check "the packaged tavorin runs and says its version" \
    grep -q "$version" <<<"$("$work/root/usr/bin/tavorin" --version 2>&1)"
quietly() { "$@" >/dev/null 2>&1; }
check "the packaged zt650-sim runs" quietly "$work/root/usr/bin/zt650-sim" --help

# --- maintainer scripts ---
dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm; do
    check "$script is there and executable" test -x "$work/control/$script"
    check "$script is valid sh" sh -n "$work/control/$script"
done

# The postinst against a fake udevadm that logs its calls. UDEVADM_CONTROL
# says whether "udevadm control" reaches a running udev.
mkdir -p "$work/fake" "$work/empty"
cat >"$work/fake/udevadm" <<'FAKE'
#!/bin/sh
echo "$*" >>"$UDEVADM_LOG"
if [ "$1" = control ]; then exit "$UDEVADM_CONTROL"; fi
exit 0
FAKE
chmod +x "$work/fake/udevadm"
run_postinst() { # run_postinst PATH CONTROL_STATUS: prints the udevadm calls
    : >"$work/udevadm.log"
    PATH="$1" UDEVADM_LOG="$work/udevadm.log" UDEVADM_CONTROL="$2" \
        /bin/sh "$work/control/postinst" configure || return 1
    tr '\n' ';' <"$work/udevadm.log"
}
# case: udev PATH, whether udevadm control succeeds, the calls expected
while IFS='|' read -r what path control expected; do
    if calls=$(run_postinst "$path" "$control"); then
        check "postinst, $what: udevadm calls '$expected'" [ "$calls" = "$expected" ]
    else
        fail "postinst, $what: the script failed"
    fi
done <<CASES
udev running|$work/fake:/usr/bin:/bin|0|control --reload-rules;trigger --subsystem-match=tty;
udev not running (container, chroot)|$work/fake:/usr/bin:/bin|1|control --reload-rules;|
no udevadm at all|$work/empty|0||
CASES

# --- install, run and remove (root only, on request) ---
if [ "$install" = 1 ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "FAIL: --install needs root" >&2
        exit 1
    fi
    if dpkg-query -W -f '${Status}' tavorin 2>/dev/null | grep -q 'install ok installed'; then
        echo "FAIL: tavorin is installed already; remove it first (apt remove tavorin)" >&2
        exit 1
    fi
    cp "$deb" "$work/install.deb"
    chmod 644 "$work/install.deb"
    chmod 755 "$work"
    # Without the recommended udev, so that removing the package leaves the
    # machine as it was.
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$work/install.deb"
    check "installed: dpkg knows tavorin $version" \
        [ "$(dpkg-query -W -f '${Version}' tavorin)" = "$version" ]
    check "installed: tavorin --version" grep -q "$version" <<<"$(/usr/bin/tavorin --version 2>&1)"
    check "installed: tavorin --about" /usr/bin/tavorin --about
    check "installed: zt650-sim --help" /usr/bin/zt650-sim --help
    check "installed: the man page" test -f /usr/share/man/man1/tavorin.1
    if command -v man >/dev/null 2>&1; then
        check "installed: man -w tavorin" test "$(man -w tavorin)" = /usr/share/man/man1/tavorin.1
    fi
    check "installed: the udev rule" test -f /usr/lib/udev/rules.d/99-tavorin-ft232r.rules
    DEBIAN_FRONTEND=noninteractive apt-get remove -y tavorin
    check "removed: tavorin is gone" test ! -e /usr/bin/tavorin
    check "removed: the udev rule is gone" test ! -e /usr/lib/udev/rules.d/99-tavorin-ft232r.rules
fi

if [ "$failures" != 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed: $(basename "$deb")"
