// The station view (ncurses), for a terminal: one panel per station (its
// name and adapter serial, its current line with a bar while programming,
// its last unit and its count), a footer with the totals and units per hour.
// A digit selects a station and shows its ten lines as the single-station
// screen does, with its box, which y, n or Enter answers; Esc goes back. q,
// F10 or Ctrl+C is Exit.
#pragma once
#include "stations/supervisor.h"

// Takes over the terminal; false when it cannot (unknown or dumb terminal).
bool station_view_open();
void station_view_close();

StationsFrontEnd station_view_front_end();
