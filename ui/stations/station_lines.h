// The bench in line mode (standard output not a terminal): every line a
// station shows, prefixed with the station's name in brackets. A box is
// written whole; a line read from standard input answers the oldest box
// that waits, the first station's first ("y" or "yes" is Yes, anything else No; an error box takes
// any line), and end of input answers every box with its default.
#pragma once
#include "stations/supervisor.h"

StationsFrontEnd station_lines_front_end();
