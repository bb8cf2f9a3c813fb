#!/usr/bin/env bash
# Makes the Debian package from a Linux build folder and checks it: its file
# name, the files it holds and their modes, its control fields, the bench's
# systemd unit (as systemd-analyze reads it), and what its maintainer scripts
# do with and without a running udev or systemd. With --install (as root) it
# then installs the package with apt, runs what it installed, and removes it
# again.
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
-rw-r--r-- root/root ./usr/lib/systemd/system/tavorin-bench.service
-rw-r--r-- root/root ./usr/lib/udev/rules.d/99-tavorin-ft232r.rules
-rw-r--r-- root/root ./usr/share/man/man1/tavorin.1
-rwxr-xr-x root/root ./usr/bin/tavorin
-rwxr-xr-x root/root ./usr/bin/zt650-sim
LIST
sort -o "$work/expected" "$work/expected"
if diff -u "$work/expected" "$work/files"; then
    echo "ok: the package holds the two programs, the man page, the udev rule and the unit, nothing else"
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

# --- the bench's systemd unit ---
unit=/usr/lib/systemd/system/tavorin-bench.service
check "the unit is packaging/tavorin-bench.service" \
    cmp -s "$source_dir/packaging/tavorin-bench.service" "$work/root$unit"
# What the README and the manual promise of the service, and what would keep
# it from opening a cable: a device list (PrivateDevices=, DeviceAllow= and
# ProtectClock=, which implies one) is fixed when the service starts.
while IFS='|' read -r what line; do
    check "unit: $what" grep -qxF "$line" "$work/root$unit"
done <<'LINES'
runs the bench on every cable, recorded in its state folder|ExecStart=/usr/bin/tavorin --all --unattended --record %S/tavorin/units.csv
its state folder is /var/lib/tavorin|StateDirectory=tavorin
restarts when it fails|Restart=on-failure
logs to the journal|StandardOutput=journal
runs as a user of its own|DynamicUser=yes
in the group that opens the cables|SupplementaryGroups=dialout
starts with the machine once enabled|WantedBy=multi-user.target
LINES
check "unit: no device list" \
    test -z "$(grep -E '^(PrivateDevices=(yes|true|on|1)|DeviceAllow=|DevicePolicy=(closed|strict)|ProtectClock=(yes|true|on|1))' "$work/root$unit")"
if command -v systemd-analyze >/dev/null 2>&1; then
    # Against the unpacked package as the root, so that ExecStart's program is
    # the packaged one. The targets it is wanted by are the running system's,
    # not part of the package: only the unit's own faults count
    # (--recursive-errors=no). No manager is asked; it runs without systemd.
    verify_out=$(systemd-analyze verify --root="$work/root" --man=no --recursive-errors=no \
        "$unit" 2>&1) && verify_status=0 || verify_status=$?
    [ -z "$verify_out" ] || echo "$verify_out"
    check "systemd-analyze verify passes the unit without a word" \
        test "$verify_status:$verify_out" = "0:"
    # The sandbox as systemd weighs it: 0 is the tightest, 10 none at all; the
    # unit is about 1.7. Losing DynamicUser= or the sandbox takes it above 2.5.
    check "systemd-analyze security rates the unit's exposure 2.5 or less" \
        quietly systemd-analyze security --offline=yes --root="$work/root" --threshold=25 \
        --no-pager tavorin-bench.service
else
    echo "skipped: systemd-analyze verify and security (no systemd-analyze; apt install systemd)"
fi

# --- maintainer scripts ---
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    check "$script is there and executable" test -x "$work/control/$script"
    check "$script is valid sh" sh -n "$work/control/$script"
done

# The postinst against a fake udevadm that logs its calls. UDEVADM_CONTROL
# says whether "udevadm control" reaches a running udev. A fake systemctl
# beside it logs its calls too, so that no script reaches the machine's.
mkdir -p "$work/fake" "$work/empty"
cat >"$work/fake/udevadm" <<'FAKE'
#!/bin/sh
echo "$*" >>"$UDEVADM_LOG"
if [ "$1" = control ]; then exit "$UDEVADM_CONTROL"; fi
exit 0
FAKE
cat >"$work/fake/systemctl" <<'FAKE'
#!/bin/sh
echo "$*" >>"$SYSTEMCTL_LOG"
exit 0
FAKE
chmod +x "$work/fake/udevadm" "$work/fake/systemctl"
run_postinst() { # run_postinst PATH CONTROL_STATUS: prints the udevadm calls
    : >"$work/udevadm.log"
    PATH="$1" UDEVADM_LOG="$work/udevadm.log" UDEVADM_CONTROL="$2" \
        SYSTEMCTL_LOG="$work/systemctl.log" \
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

# The scripts and systemd: a running systemd is told of the unit, the unit is
# stopped before its program is removed, and nothing ever enables or starts
# it. Whether systemd runs is whether /run/systemd/system exists; each case
# runs in a mount namespace of its own with an empty /run, made as it says.
run_with_systemd() { # run_with_systemd RUNNING SCRIPT ARGS...: prints the systemctl calls
    local running=$1
    shift
    : >"$work/systemctl.log"
    # shellcheck disable=SC2016 # the inner sh expands them
    unshare -rm /bin/sh -c 'mount -t tmpfs tmpfs /run &&
        if [ "$0" = yes ]; then mkdir -p /run/systemd/system; fi &&
        exec /bin/sh "$@"' "$running" "$@" || return 1
    tr '\n' ';' <"$work/systemctl.log"
}
if unshare -rm /bin/sh -c 'mount -t tmpfs tmpfs /run' 2>/dev/null; then
    # case: script and its arguments, whether systemd runs, the calls expected
    while IFS='|' read -r script args running expected; do
        # shellcheck disable=SC2086 # the arguments are words
        if calls=$(PATH="$work/fake:/usr/bin:/bin" UDEVADM_LOG=/dev/null UDEVADM_CONTROL=1 \
            SYSTEMCTL_LOG="$work/systemctl.log" \
            run_with_systemd "$running" "$work/control/$script" $args); then
            check "$script $args, systemd running: $running: systemctl calls '$expected'" \
                [ "$calls" = "$expected" ]
        else
            fail "$script $args, systemd running: $running: the script failed"
        fi
    done <<'CASES'
postinst|configure|yes|--system daemon-reload;
postinst|configure 1.1.0|yes|--system daemon-reload;
postinst|configure|no|
prerm|remove|yes|--system stop tavorin-bench.service;
prerm|upgrade 1.3.0|yes|
prerm|remove|no|
postrm|remove|yes|--system daemon-reload;
postrm|purge|yes|--system daemon-reload;
postrm|upgrade 1.3.0|yes|
postrm|remove|no|
CASES
else
    echo "skipped: the scripts with and without systemd (unshare cannot make a mount namespace here)"
fi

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
    check "installed: the unit" test -f "$unit"
    check "installed: the unit is not enabled" \
        test -z "$(find /etc/systemd/system -name tavorin-bench.service 2>/dev/null)"
    if command -v systemd-analyze >/dev/null 2>&1; then
        check "installed: systemd-analyze verify tavorin-bench.service" \
            test -z "$(systemd-analyze verify --man=no --recursive-errors=no "$unit" 2>&1)"
    fi
    DEBIAN_FRONTEND=noninteractive apt-get remove -y tavorin
    check "removed: tavorin is gone" test ! -e /usr/bin/tavorin
    check "removed: the udev rule is gone" test ! -e /usr/lib/udev/rules.d/99-tavorin-ft232r.rules
    check "removed: the unit is gone" test ! -e "$unit"
fi

if [ "$failures" != 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed: $(basename "$deb")"
