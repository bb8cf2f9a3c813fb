// The station view (ncurses), for a terminal: one panel per station (its
// name and adapter serial, its current line with a bar while programming,
// its last unit and its count), or one row per station when the panels do
// not fit, scrolled so that the chosen station stays in sight; a footer
// with the totals and units per hour. Up, Down, Tab and Shift+Tab choose a
// station, Enter (or its digit, 1 to 9) shows its ten lines as the
// single-station screen does, with its box, which y, n or Enter answers;
// Esc goes back. q, F10 or Ctrl+C is Exit.
#pragma once
#include "stations/supervisor.h"

// Takes over the terminal; false when it cannot (unknown or dumb terminal).
bool station_view_open();
void station_view_close();

StationsFrontEnd station_view_front_end();
