// A station of the production bench on Windows: `tavorin.exe --station
// SERIAL`, the update cycle without a window on the adapter with that serial
// number, telling every change as the event stream's JSON lines
// (stations/event_stream.h) on its standard output, exactly as the Linux
// station (`tavorin --events`) does: status lines, boxes and their answers,
// the programming percentage, each unit's outcome, and "alive" every five
// seconds while its worker is not stuck.
//
// Standard input, one line each: a box's answer ("y" or "yes", any case, is
// Yes; any other line No; any line acknowledges an error box), or "end",
// which ends the station at once (Windows has no SIGTERM; the bench asks a
// station to end so). The end of input is not an end: boxes then get their
// default answer (No, or OK), so a script may run a station with nothing on
// its input.
//
// Exit status: 0 when its operator declined another device or it was asked
// to end; with --once what became of the unit (0 updated, 1 failed, 3 up to
// date, 4 unsupported); STATION_ADAPTER_PULLED (5) when its own driver calls
// found its adapter gone: an open by its serial number failed and the
// driver's list no longer holds that serial number (pulled out, or taken by
// another program, whose adapters the list shows without one); the line
// "USB adapter pulled out" goes before that end.
#pragma once
#include "ui/win32/command_line.h"

[[noreturn]] void run_station_mode(const ProgramOptions& options);
