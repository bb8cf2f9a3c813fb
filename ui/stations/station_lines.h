// The bench in line mode (standard output not a terminal): every line a
// station shows, prefixed with the station's name in brackets (both made
// printable: a name is a port's path and may hold any byte). A box is
// written whole; each line read from standard input answers one waiting box,
// the first station's first ("y" or "yes" is Yes, anything else No; an error
// box takes any line), and end of input answers every box with its default.
// Lines typed ahead wait for the boxes they are meant for.
#pragma once
#include "stations/supervisor.h"

StationsFrontEnd station_lines_front_end();
