#!/bin/sh
# End-to-end tests of tavorin.exe under Wine on a virtual X display (Xvfb).
#
# Usage: e2e.sh SCENARIO EXE STANDIN_DLL HELPER_DIR BUILD_DIR
#   SCENARIO     update_en | about | arrows | unsupported | close_while_programming |
#                driver_missing
#   EXE          tavorin.exe
#   STANDIN_DLL  the stand-in ftd2xx.dll (simulated adapter and ZT650)
#   HELPER_DIR   where read_listbox.exe and window_probe.exe are
#   BUILD_DIR    the build tree: wineprefix/ (made by wine_prefix.sh),
#                e2e/SCENARIO/ (the run's folder), artifacts/ (screenshots)
#
# Each run gets its own folder holding a copy of the program (and the
# stand-in driver when the scenario wants one), so Windows finds exactly the
# driver meant for it. The program's status lines are read from the file
# named by TAVORIN_LOG_FILE, the device's state from TAVORIN_STANDIN_STATE;
# its windows are read with the helpers, keys are sent with xdotool. Every
# wait polls with a time limit.
set -eu

scenario=$1
exe=$2
standin=$3
helpers=$4
build=$5

run=$build/e2e/$scenario
artifacts=$build/artifacts
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

TITLE="  TAVORIN"
xvfb_pid=""
program_pid=""

fail() {
    echo "FAIL ($scenario): $*" >&2
    if [ -f "$run/log.txt" ]; then
        echo "--- status log events:" >&2
        grep -v '^live' "$run/log.txt" | tail -n 30 >&2 || true
    fi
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
        sleep 0.1
    done
}

cleanup() {
    if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
        kill "$program_pid" 2>/dev/null || true
    fi
    # Let this prefix's Wine processes end before their display goes.
    timeout 30 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null || true
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

start_display() {
    # A Wine server left over from an earlier test may still be bound to an
    # earlier display.
    timeout 30 wineserver -w 2>/dev/null || true
    rm -f "$run/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$run/display" 2>"$run/xvfb.log" &
    xvfb_pid=$!
    poll 20 test -s "$run/display" || fail "Xvfb did not start"
    DISPLAY=:$(head -n 1 "$run/display")
    export DISPLAY
}

# start_program with_driver|without_driver [stand-in settings]
start_program() {
    cp "$exe" "$run/tavorin.exe"
    rm -f "$run/ftd2xx.dll"
    if [ "$1" = with_driver ]; then
        cp "$standin" "$run/ftd2xx.dll"
    fi
    export TAVORIN_LOG_FILE="$run/log.txt" TAVORIN_STANDIN_STATE="$run/state.txt"
    export TAVORIN_STANDIN="${2:-}"
    (cd "$run" && exec wine tavorin.exe) &
    program_pid=$!
    probe wait "$TITLE" 30000 || fail "the main window did not appear"
}

# Waits for the program to end; fails unless its exit status is $1.
expect_exit() {
    poll 30 program_ended || fail "the program did not end"
    set +e
    wait "$program_pid"
    status=$?
    set -e
    program_pid=""
    [ "$status" = "$1" ] || fail "exit status $status, expected $1"
}

program_ended() { ! kill -0 "$program_pid" 2>/dev/null; }

probe() { wine "$run/window_probe.exe" "$@"; }

x_window() { xdotool search --name "^$1\$" 2>/dev/null | head -n 1; }

# keys "CAPTION" KEY...: gives the window with that caption the keyboard and
# types the keys.
keys() {
    caption=$1
    shift
    poll 10 test -n "$(x_window "$caption")" || fail "no X window \"$caption\""
    w=$(x_window "$caption")
    timeout 10 xdotool windowfocus --sync "$w" 2>/dev/null || true
    xdotool key --clearmodifiers "$@" 2>/dev/null
}

logged() { grep -qxF -- "$1" "$run/log.txt" 2>/dev/null; }
log_matches() { grep -qE -- "$1" "$run/log.txt" 2>/dev/null; }
state_is() { grep -qxF -- "$1" "$run/state.txt" 2>/dev/null; }

# The appended status lines, in order, must include the given ones in this order.
expect_log_order() {
    grep '^append ' "$run/log.txt" | sed 's/^append //' >"$run/appended.txt"
    line=0
    for want in "$@"; do
        found=$(tail -n +$((line + 1)) "$run/appended.txt" | grep -nxF -- "$want" | head -n 1 |
            cut -d: -f1)
        [ -n "$found" ] || fail "status line \"$want\" missing or out of order"
        line=$((line + found))
    done
}

# screenshot NAME [GEOMETRY]: the whole display, or the part WxH+X+Y of it.
screenshot() {
    mkdir -p "$artifacts"
    if [ -n "${2:-}" ]; then
        import -window root -crop "$2" "$artifacts/$1.png" || fail "no screenshot $1"
    else
        import -window root "$artifacts/$1.png" || fail "no screenshot $1"
    fi
}

# Sets left, top, right and bottom from the main window's rectangle.
read_rect() {
    probe rect "$TITLE" >"$run/rect.txt" || fail "no main window"
    read -r left top right bottom <"$run/rect.txt"
}

window_geometry() {
    read_rect
    echo "$((right - left))x$((bottom - top))+$left+$top"
}

same_text() {
    printf '%s' "$1" >"$run/expected.txt"
    cmp -s "$run/expected.txt" "$2"
}

mkdir -p "$run"
rm -f "$run"/*.txt
cp "$helpers/window_probe.exe" "$helpers/read_listbox.exe" "$run/"
start_display

case $scenario in
update_en)
    # A whole update of a ZT650 EN unit through the stand-in driver; the
    # operator pulls the unit 1.5 s after it went quiet.
    start_program with_driver "profile=en;echo=1;unplug_ms=1500;replug_ms=600000"
    poll 120 log_matches '^live Programming, please wait \( *[3-9][0-9]%\)$' ||
        fail "programming did not get under way"
    screenshot main_window_programming "$(window_geometry)"
    probe wait "Update done o.k." 180000 || fail "no \"Update done o.k.\" box"
    probe texts "Update done o.k." >"$run/box.txt"
    same_text "Update another device?
--
" "$run/box.txt" || fail "box text: $(cat "$run/box.txt")"
    screenshot update_done
    expect_log_order "USB adapter o.k." "Device searching..." "Device detected." \
        "ID (00012:00345) H:0A31 B:0235 S:013E" "ZT650_EN ver. 01.09" "" \
        "Update done o.k." "Disconnect device please."
    # The unit holds the new version, with exactly the EN image committed.
    state_is "unit_s_version=013F" || fail "unit not at 013F: $(cat "$run/state.txt")"
    state_is "unit_flash=ZT650_EN" || fail "unit flash: $(cat "$run/state.txt")"
    state_is "unit_commits=1" || fail "unit commits: $(cat "$run/state.txt")"
    # Enter takes the default button, No: the program ends.
    keys "Update done o.k." Return
    expect_exit 0
    ;;

about)
    # No adapter plugged in: the program waits for it while the About box is used.
    start_program with_driver "profile=en;adapter_ms=600000"
    poll 30 logged "append Insert USB adapter please." || fail "no adapter prompt"
    keys "$TITLE" alt+slash
    wine "$run/read_listbox.exe" "About TAVORIN" 1000 10000 >"$run/list.txt" ||
        fail "About box did not open on Alt+/"
    same_text "ZT650_EN ver. 01.09
ZT650_CZ ver. 01.09
ZT650_FR ver. 01.09
" "$run/list.txt" || fail "About list: $(cat "$run/list.txt")"
    screenshot about_box
    keys "About TAVORIN" Return
    probe gone "About TAVORIN" 10000 || fail "About box did not close on Enter"
    # The other accelerator, then the menu.
    keys "$TITLE" alt+question
    probe wait "About TAVORIN" 10000 || fail "About box did not open on Alt+?"
    keys "About TAVORIN" Escape
    probe gone "About TAVORIN" 10000 || fail "About box did not close on Escape"
    keys "$TITLE" alt+h a
    probe wait "About TAVORIN" 10000 || fail "About box did not open from Help, About"
    keys "About TAVORIN" Return
    probe gone "About TAVORIN" 10000 || fail "About box did not close"
    # File, Exit.
    keys "$TITLE" alt+f x
    expect_exit 0
    ;;

arrows)
    start_program without_driver
    read_rect
    keys "$TITLE" Left Left Left Left Left Left Left Left Left Left
    moved() { [ "$(probe rect "$TITLE")" = "$((left - 10)) $top $((right - 10)) $bottom" ]; }
    poll 10 moved || fail "window at $(probe rect "$TITLE"), expected ten pixels left of $left $top"
    keys "$TITLE" Down Down Up Right
    moved_back() { [ "$(probe rect "$TITLE")" = "$((left - 9)) $((top + 1)) $((right - 9)) $((bottom + 1))" ]; }
    poll 10 moved_back || fail "Down, Down, Up, Right: window at $(probe rect "$TITLE")"
    keys "$TITLE" alt+F4
    expect_exit 0
    ;;

unsupported)
    # Another product on the line: no image fits.
    start_program with_driver "profile=foreign;unplug_ms=1500;replug_ms=600000"
    probe wait "Unsupported device" 60000 || fail "no \"Unsupported device\" box"
    probe texts "Unsupported device" >"$run/box.txt"
    # The box's text has carriage returns before its line feeds.
    printf 'Firmware for your device is not included.\r\nYour device: (64000:00001) H:0B10 B:0235 S:0101\r\n\r\nSupported devices:\r\nZT650_EN (H:0A31), ZT650_CZ (H:0A32), ZT650_FR (H:0A33)\n--\n' >"$run/expected.txt"
    cmp -s "$run/expected.txt" "$run/box.txt" || fail "box text: $(od -c "$run/box.txt" | head -n 20)"
    screenshot unsupported_device
    keys "Unsupported device" Return
    poll 30 logged "append Update error. Try again please." || fail "no error line after the box"
    state_is "unit_s_version=0101" || fail "the foreign unit was changed: $(cat "$run/state.txt")"
    state_is "unit_commits=0" || fail "the foreign unit was committed"
    # Closing the main window ends the program while the worker still runs.
    keys "$TITLE" alt+F4
    expect_exit 0
    ;;

close_while_programming)
    # Closing the main window mid-update ends the process at once, although
    # the worker is in the middle of a write.
    start_program with_driver "profile=en;unplug_ms=0"
    poll 120 log_matches '^live Programming, please wait \( *[1-9][0-9]?%\)$' ||
        fail "programming did not get under way"
    keys "$TITLE" alt+F4
    expect_exit 0
    state_is "unit_commits=0" || fail "the unit was committed: $(cat "$run/state.txt")"
    ;;

driver_missing)
    start_program without_driver
    # The line stands alone, and comes back when the adapter lines are
    # refreshed (every five seconds), never with the device-list error.
    shown_twice() {
        [ "$(grep -cxF "append Driver library ftd2xx.dll not installed" "$run/log.txt")" -ge 2 ]
    }
    poll 30 shown_twice || fail "no line about the missing driver library"
    screenshot driver_missing "$(window_geometry)"
    if grep '^append ' "$run/log.txt" | grep -vqxF "append Driver library ftd2xx.dll not installed"; then
        fail "other status lines: $(grep '^append ' "$run/log.txt" | sort -u)"
    fi
    keys "$TITLE" alt+f x
    expect_exit 0
    ;;

*)
    fail "unknown scenario"
    ;;
esac
echo "PASS ($scenario)"
