// tavorin --list: the FT232R adapters on this machine, and whether each can
// be opened.
#pragma once
#include <cstdio>

#include "adapter/ft232r_finder.h"

// Prints the adapters that `filter` keeps (null: all) as a small table to
// `out`: device, USB serial number, USB port, and "yes" or why not. Says so
// when there are none.
void print_adapter_list(FILE* out, const SerialFilter* filter);
