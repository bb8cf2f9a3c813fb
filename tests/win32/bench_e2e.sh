#!/bin/sh
# End-to-end tests of the production bench on Windows under Wine: a station
# of tavorin.exe on its own (its event stream on standard output), and the
# bench window with several stations, on a virtual X display (Xvfb). The
# stand-in ftd2xx.dll serves a bench folder that every process shares: its
# file `plugged` says which adapters are plugged in (replaced whole to plug
# and pull them), SERIAL.K.state holds the K-th unit behind an adapter.
#
# Usage: bench_e2e.sh SCENARIO EXE STANDIN_DLL HELPER_DIR BUILD_DIR
#   SCENARIO     station_once | station_answers | station_pulled | bench_once |
#                bench_boxes | bench_plug_pull | bench_driver_missing | record_refused
#   EXE          tavorin.exe
#   STANDIN_DLL  the stand-in ftd2xx.dll
#   HELPER_DIR   where read_bench.exe, read_listbox.exe and window_probe.exe are
#   BUILD_DIR    the build tree: wineprefix/, e2e/SCENARIO/ (the run's
#                folder), artifacts/ (screenshots)
#
# The bench window is read with read_bench.exe (its rows and status bar),
# boxes with window_probe.exe, a station's lines with read_listbox.exe; keys
# go in with xdotool. Every wait polls with a time limit.
set -eu

scenario=$1
exe=$2
standin=$3
helpers=$4
build=$5

run=$build/e2e/bench_$scenario
artifacts=$build/artifacts
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

BENCH="TAVORIN bench"
xvfb_pid=""
program_pid=""

fail() {
    echo "FAIL (bench $scenario): $*" >&2
    for f in out.txt err.txt events.txt rows.txt; do
        if [ -s "$run/$f" ]; then
            echo "--- $f:" >&2
            grep -v '"event":"progress"\|"event":"live"' "$run/$f" | tail -n 25 >&2 || true
        fi
    done
    exit 1
}

# poll SECONDS COMMAND...: runs COMMAND until it succeeds; 1 after SECONDS.
poll() {
    limit=$1
    shift
    end=$(($(date +%s) + limit))
    until "$@"; do
        if [ "$(date +%s)" -ge "$end" ]; then
            return 1
        fi
        sleep 0.2
    done
}

cleanup() {
    if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
        kill "$program_pid" 2>/dev/null || true
    fi
    timeout 30 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null || true
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

start_display() {
    timeout 30 wineserver -w 2>/dev/null || true
    rm -f "$run/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$run/display" 2>"$run/xvfb.log" &
    xvfb_pid=$!
    poll 20 test -s "$run/display" || fail "Xvfb did not start"
    DISPLAY=:$(head -n 1 "$run/display")
    export DISPLAY
}

# A path of this system as the program under Wine names it.
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }

# plug SERIAL...: exactly these adapters are plugged in from now on.
plug() {
    : >"$run/bench/plugged.new"
    for serial in "$@"; do
        echo "$serial" >>"$run/bench/plugged.new"
    done
    mv "$run/bench/plugged.new" "$run/bench/plugged"
}

# start ARGS...: the program, in the background, its output and error kept.
# Its standard input is $run/input (a FIFO) when that exists, else nothing.
start() {
    input=/dev/null
    if [ -p "$run/input" ]; then
        input=$run/input
    fi
    (cd "$run" && exec wine tavorin.exe "$@" <"$input" >"$run/out.txt" 2>"$run/err.txt") &
    program_pid=$!
}

program_ended() { ! kill -0 "$program_pid" 2>/dev/null; }

# Waits for the program to end within SECONDS; fails unless its exit status is $1.
expect_exit() {
    poll "${2:-60}" program_ended || fail "the program did not end"
    set +e
    wait "$program_pid"
    status=$?
    set -e
    program_pid=""
    [ "$status" = "$1" ] || fail "exit status $status, expected $1"
}

probe() { wine "$run/window_probe.exe" "$@"; }

rows() { wine "$run/read_bench.exe" rows "$BENCH" 2>/dev/null >"$run/rows.txt"; }

# row_matches N REGEX: station N's row (from 1), its columns joined by tabs.
row_matches() {
    rows && sed -n "$1p" "$run/rows.txt" | grep -qE -- "$2"
}

# unit_has SERIAL K LINE: the state of the K-th unit behind the adapter
# SERIAL holds LINE (the stand-in writes it with Windows line ends).
unit_has() {
    tr -d '\r' <"$run/bench/$1.$2.state" 2>/dev/null | grep -qxF -- "$3"
}

# Has the unit K behind the adapter SERIAL been updated (its image committed
# and running the new version)?
unit_updated() {
    unit_has "$1" "$2" unit.s_version=0x013F && unit_has "$1" "$2" unit.image_committed=1
}

x_window() { xdotool search --name "^$1\$" 2>/dev/null | head -n 1; }

# keys "CAPTION" KEY...: the keys go to the program with that window focused.
keys() {
    caption=$1
    shift
    poll 10 test -n "$(x_window "$caption")" || fail "no X window \"$caption\""
    w=$(x_window "$caption")
    timeout 10 xdotool windowfocus --sync "$w" 2>/dev/null || true
    xdotool key --clearmodifiers "$@" 2>/dev/null
}

# more_keys KEY...: the keys go where the program has put the keyboard since
# (focusing an X window again would take it back).
more_keys() { xdotool key --clearmodifiers "$@" 2>/dev/null; }

# to_box "CAPTION": F6 until the box with that caption has the keyboard.
to_box() {
    keys "$BENCH" F6
    for attempt in 1 2 3 4 5; do
        if wine "$run/read_bench.exe" active "$1" 2000 2>/dev/null; then
            return 0
        fi
        more_keys F6
    done
    fail "F6 did not take the keyboard to \"$1\""
}

# screenshot NAME: the bench window and what is in front of it.
screenshot() {
    mkdir -p "$artifacts"
    probe rect "$BENCH" >"$run/rect.txt" || fail "no bench window"
    read -r left top right bottom <"$run/rect.txt"
    import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" \
        "$artifacts/$1.png" || fail "no screenshot $1"
}

event() { grep -qF -- "$1" "$run/events.txt" 2>/dev/null; }

mkdir -p "$run"
rm -rf "$run/bench" "$run"/*.txt "$run"/*.csv "$run/input"
mkdir -p "$run/bench"
cp "$exe" "$run/tavorin.exe"
cp "$standin" "$run/ftd2xx.dll"
cp "$helpers/window_probe.exe" "$helpers/read_listbox.exe" "$helpers/read_bench.exe" "$run/"
export TAVORIN_STANDIN_DIR
TAVORIN_STANDIN_DIR=$(windows_path "$run/bench")

case $scenario in
station_once)
    # One station on its own: its events end with the unit's outcome, and
    # the unit behind its adapter holds the new image.
    plug TVSIM001
    export TAVORIN_STANDIN="profile=en;units=1;unplug_ms=1500;replug_ms=600000"
    start --station TVSIM001 --once
    expect_exit 0 180
    cp "$run/out.txt" "$run/events.txt"
    # Every line is an event of the stream.
    if grep -qv '^{"event":"[a-z_]*"' "$run/events.txt"; then
        fail "not an event: $(grep -v '^{"event":"[a-z_]*"' "$run/events.txt" | head -n 3)"
    fi
    event '{"event":"append","text":"USB adapter o.k."}' || fail "no adapter line"
    event '{"event":"progress","percent":100}' || fail "the percentage never reached 100"
    [ "$(grep -c '"event":"outcome"' "$run/events.txt")" = 1 ] || fail "not one outcome"
    grep '"event":"outcome"' "$run/events.txt" >"$run/outcome.txt"
    for field in '"outcome":"updated"' '"ident_before":"(00012:00345) H:0A31 B:0235 S:013E"' \
        '"image":"ZT650_EN ver. 01.09"'; do
        grep -qF -- "$field" "$run/outcome.txt" || fail "the outcome: $(cat "$run/outcome.txt")"
    done
    # The closing lines come after the outcome.
    tail -n 3 "$run/events.txt" | grep -qF '"text":"Disconnect device please."' ||
        fail "no closing lines at the end"
    unit_updated TVSIM001 1 || fail "unit not updated: $(cat "$run/bench/TVSIM001.1.state")"
    ;;

station_answers)
    # A station with its operator: its box comes as an event, a line on its
    # input answers it, and "end" ends it at once.
    plug TVSIM001
    export TAVORIN_STANDIN="profile=en;units=1;unplug_ms=1500;replug_ms=600000"
    mkfifo "$run/input"
    start --station TVSIM001
    exec 3>"$run/input"
    poll 180 grep -qF '{"event":"box","caption":"Update done o.k.","text":"Update another device?","kind":"question"}' "$run/out.txt" ||
        { cp "$run/out.txt" "$run/events.txt"; fail "no box"; }
    echo yes >&3
    poll 20 grep -qF '{"event":"answer","caption":"Update done o.k.","answer":"yes"}' "$run/out.txt" ||
        { cp "$run/out.txt" "$run/events.txt"; fail "the box's answer"; }
    # It waits for the next unit now, which never comes.
    poll 20 grep -qF '"text":"Reconnect device please.' "$run/out.txt" ||
        { cp "$run/out.txt" "$run/events.txt"; fail "not waiting for the next unit"; }
    echo end >&3
    expect_exit 0 20
    exec 3>&-
    unit_updated TVSIM001 1 || fail "unit not updated"
    ;;

station_pulled)
    # The cable pulled in the middle of programming: the station's own driver
    # calls find it gone; it says so and ends with status 5.
    plug TVSIM001
    export TAVORIN_STANDIN="profile=en;unplug_ms=0"
    start --station TVSIM001 --unattended
    poll 120 grep -qE '"event":"progress","percent":(1[0-9]|[2-9][0-9])\}' "$run/out.txt" ||
        { cp "$run/out.txt" "$run/events.txt"; fail "programming did not get under way"; }
    plug
    expect_exit 5 90
    cp "$run/out.txt" "$run/events.txt"
    event '{"event":"append","text":"USB adapter pulled out"}' || fail "no line about the cable"
    unit_has TVSIM001 1 unit.commits=0 || fail "the unit was committed"
    ;;

bench_once)
    # Three adapters, one unit each: a row per station with its bar, every
    # unit updated, a row of the record each, exit status 0.
    start_display
    plug TVSIM001 TVSIM002 TVSIM003
    export TAVORIN_STANDIN="profile=en;units=1;unplug_ms=1500;replug_ms=600000"
    start --all --once --record "$(windows_path "$run/units.csv")"
    probe wait "$BENCH" 30000 || fail "the bench window did not appear"
    programming() {
        for n in 1 2 3; do
            row_matches $n "^TVSIM00$n	running	Programming, please wait \( *[2-9][0-9]%\)	[2-9][0-9]%	" ||
                return 1
        done
    }
    poll 120 programming || fail "three stations not programming: $(cat "$run/rows.txt")"
    screenshot bench_window
    wine "$run/read_bench.exe" status "$BENCH" >"$run/status.txt"
    grep -qx 'Updated 0   Up to date 0   Unsupported 0   Failed 0' "$run/status.txt" ||
        fail "status bar: $(cat "$run/status.txt")"
    expect_exit 0 180
    grep -qF 'TAVORIN bench ended: 3 stations, updated 3, up to date 0, unsupported 0, failed 0' \
        "$run/out.txt" || fail "closing line"
    [ "$(wc -l <"$run/units.csv")" = 4 ] || fail "record: $(cat "$run/units.csv")"
    head -n 1 "$run/units.csv" | grep -q '^time_utc,station,adapter_serial,outcome,' ||
        fail "record header"
    for n in 1 2 3; do
        grep -qE "^[0-9T:-]+Z,TVSIM00$n,TVSIM00$n,updated,\(00012:00345\) H:0A31 B:0235 S:013E," \
            "$run/units.csv" || fail "no row for TVSIM00$n: $(cat "$run/units.csv")"
        unit_updated TVSIM00$n 1 || fail "unit behind TVSIM00$n not updated"
    done
    ;;

bench_boxes)
    # Two stations with an operator: each asks about another device in a box
    # of its own, both up at once; one answered No is done while the other
    # still asks; Enter shows a station's ten lines; Exit ends the bench.
    start_display
    plug TVSIM001 TVSIM002
    export TAVORIN_STANDIN="profile=en;units=1;unplug_ms=1500;replug_ms=600000"
    start --all
    probe wait "$BENCH" 30000 || fail "the bench window did not appear"
    probe wait "TVSIM001: Update done o.k." 180000 || fail "no box for TVSIM001"
    probe wait "TVSIM002: Update done o.k." 60000 || fail "no box for TVSIM002"
    probe texts "TVSIM002: Update done o.k." >"$run/box.txt"
    printf 'Update another device?\n--\n' | cmp -s - "$run/box.txt" ||
        fail "box text: $(cat "$run/box.txt")"
    poll 10 row_matches 1 '^TVSIM001	waiting for an answer	' || fail "row 1: $(cat "$run/rows.txt")"
    screenshot bench_boxes
    # F6 takes the keyboard to a waiting box; Enter is its No.
    to_box "TVSIM001: Update done o.k."
    more_keys Return
    probe gone "TVSIM001: Update done o.k." 10000 || fail "TVSIM001's box stayed"
    poll 20 row_matches 1 '^TVSIM001	done	Station finished: its operator declined another device	' ||
        fail "row 1 after No: $(cat "$run/rows.txt")"
    probe wait "TVSIM002: Update done o.k." 1000 || fail "TVSIM002's box went with the other"
    row_matches 2 '^TVSIM002	waiting for an answer	' || fail "row 2: $(cat "$run/rows.txt")"
    # Down to the second station, Enter: its ten lines.
    keys "$BENCH" Down Return
    wine "$run/read_listbox.exe" "Station TVSIM002" 1003 10000 >"$run/lines.txt" ||
        fail "no lines for TVSIM002"
    grep -qx 'Update done o.k.' "$run/lines.txt" || fail "lines: $(cat "$run/lines.txt")"
    grep -qx 'ID (00012:00345) H:0A31 B:0235 S:013E' "$run/lines.txt" ||
        fail "lines: $(cat "$run/lines.txt")"
    keys "Station TVSIM002" Escape
    probe gone "Station TVSIM002" 10000 || fail "the lines stayed"
    # Its box, answered Yes: the station waits for its next unit.
    to_box "TVSIM002: Update done o.k."
    more_keys y
    probe gone "TVSIM002: Update done o.k." 10000 || fail "TVSIM002's box stayed"
    poll 20 row_matches 2 '^TVSIM002	running	Reconnect device please' ||
        fail "row 2 after Yes: $(cat "$run/rows.txt")"
    keys "$BENCH" alt+f x
    expect_exit 0 30
    grep -qF 'TAVORIN bench ended: 2 stations, updated 2, up to date 0, unsupported 0, failed 0' \
        "$run/out.txt" || fail "closing line"
    ;;

bench_plug_pull)
    # Adapters come and go while the bench runs unattended: a new one gets a
    # station; one pulled in the middle of its unit is shown pulled out, its
    # failed unit in the record, and starts again once plugged back in.
    start_display
    plug TVSIM001
    export TAVORIN_STANDIN="profile=en;units=1;unplug_ms=1500;replug_ms=600000"
    start --all --unattended --record "$(windows_path "$run/units.csv")"
    probe wait "$BENCH" 30000 || fail "the bench window did not appear"
    poll 30 row_matches 1 '^TVSIM001	running	' || fail "no station for TVSIM001"
    plug TVSIM001 TVSIM002
    poll 120 row_matches 2 '^TVSIM002	running	Programming, please wait \( *[1-9][0-9]%\)' ||
        fail "TVSIM002 not programming: $(cat "$run/rows.txt")"
    plug TVSIM001
    poll 90 row_matches 2 '^TVSIM002	adapter pulled out	' ||
        fail "TVSIM002 not pulled out: $(cat "$run/rows.txt")"
    row_matches 2 '	failed  \(00012:00345\)' || fail "TVSIM002's unit: $(cat "$run/rows.txt")"
    poll 120 row_matches 1 '^TVSIM001	running	.*	updated  \(00012:00345\) H:0A31 B:0235 S:013F  ZT650_EN ver. 01.09	1 \(1 updated\)$' ||
        fail "TVSIM001 not updated: $(cat "$run/rows.txt")"
    plug TVSIM001 TVSIM002
    poll 30 row_matches 2 '^TVSIM002	running	' || fail "TVSIM002 not started again: $(cat "$run/rows.txt")"
    [ "$(wc -l <"$run/rows.txt")" = 2 ] || fail "rows: $(cat "$run/rows.txt")"
    keys "$BENCH" alt+F4
    expect_exit 0 30
    grep -qE '^[0-9T:-]+Z,TVSIM002,TVSIM002,failed,' "$run/units.csv" ||
        fail "record: $(cat "$run/units.csv")"
    grep -qE '^[0-9T:-]+Z,TVSIM001,TVSIM001,updated,' "$run/units.csv" ||
        fail "record: $(cat "$run/units.csv")"
    unit_updated TVSIM001 1 || fail "unit behind TVSIM001 not updated"
    ;;

bench_unattended)
    # Three adapters, two units each, unattended: every unit ends up updated,
    # with a row each.
    start_display
    plug TVSIM001 TVSIM002 TVSIM003
    export TAVORIN_STANDIN="profile=en;units=2;unplug_ms=1500;replug_ms=2000"
    start --all --unattended --record "$(windows_path "$run/units.csv")"
    probe wait "$BENCH" 30000 || fail "the bench window did not appear"
    all_updated() {
        for n in 1 2 3; do
            unit_updated TVSIM00$n 1 && unit_updated TVSIM00$n 2 || return 1
        done
    }
    poll 400 all_updated 2>/dev/null || fail "not every unit updated: $(cat "$run/rows.txt")"
    poll 30 row_matches 3 '	2 \(2 updated\)$' || fail "rows: $(cat "$run/rows.txt")"
    keys "$BENCH" alt+F4
    expect_exit 0 30
    for n in 1 2 3; do
        [ "$(grep -cE "^[0-9T:-]+Z,TVSIM00$n,TVSIM00$n,updated," "$run/units.csv")" = 2 ] ||
            fail "rows of TVSIM00$n: $(cat "$run/units.csv")"
    done
    [ "$(wc -l <"$run/units.csv")" = 7 ] || fail "record: $(cat "$run/units.csv")"
    ;;

once_statuses)
    # One unit a station: the exit status says what became of the units.
    start_display
    for case in "current 3 up_to_date" "foreign 4 unsupported"; do
        set -- $case
        rm -f "$run/bench"/*.state "$run/units.csv"
        plug TVSIM001 TVSIM002
        export TAVORIN_STANDIN="profile=$1;units=1;unplug_ms=1500;replug_ms=600000"
        start --all --once --record "$(windows_path "$run/units.csv")"
        expect_exit "$2" 180
        [ "$(grep -cE "^[0-9T:-]+Z,TVSIM00[12],TVSIM00[12],$3," "$run/units.csv")" = 2 ] ||
            fail "$1: record: $(cat "$run/units.csv")"
    done
    ;;

bench_driver_missing)
    # Without the driver library the bench still opens, says so, and ends.
    start_display
    rm -f "$run/ftd2xx.dll"
    start --all
    probe wait "$BENCH" 30000 || fail "the bench window did not appear"
    has_problem() {
        wine "$run/read_bench.exe" status "$BENCH" >"$run/status.txt" 2>/dev/null &&
            grep -qx 'Driver library ftd2xx.dll not installed' "$run/status.txt"
    }
    poll 10 has_problem || fail "status bar: $(cat "$run/status.txt")"
    rows
    [ ! -s "$run/rows.txt" ] || fail "rows: $(cat "$run/rows.txt")"
    keys "$BENCH" alt+F4
    expect_exit 0 30
    grep -qF 'TAVORIN bench ended: 0 stations' "$run/out.txt" || fail "closing line"
    ;;

record_refused)
    # A record that cannot be written is refused at the start.
    mkdir -p "$run/folder.csv"
    start --all --record "$(windows_path "$run/folder.csv")"
    expect_exit 2 30
    grep -qF "tavorin: cannot keep the record of units: $(windows_path "$run/folder.csv"): cannot open the record" \
        "$run/err.txt" || fail "error: $(cat "$run/err.txt")"
    ;;

*)
    fail "unknown scenario"
    ;;
esac
echo "PASS (bench $scenario)"
