// The command line of the Linux program.
#pragma once
#include <cstdio>

#include "adapter/ft232r_finder.h"

struct TerminalOptions {
    const char* port;    // --port PATH: use this serial device; null: search for the FT232R
    bool simulate;       // --simulate[=PROFILE]: update a built-in simulated device
    const char* profile; // the simulated device's profile
    const char* summary; // --summary FILE: print the counts of a record of units
    bool list;           // --list: print the FT232R adapters found and exit
    SerialFilter serial; // --serial PREFIX (repeatable): only adapters whose serial starts so
    bool help;           // --help
    bool version;        // --version
    bool about;          // --about: print the About box's text
    char error[200];     // why the command line was refused
};

constexpr int OPTIONS_OK = 0;
constexpr int OPTIONS_BAD = 2;

// Fills `opt` from the arguments; OPTIONS_BAD with `opt.error` set when they
// are not understood.
int parse_options(int argc, char** argv, TerminalOptions* opt);

void print_usage(FILE* out);

// Copies text into out (cap bytes, always terminated, cut short if need be)
// with control characters written as \xNN, for messages that repeat what
// the user typed.
void make_printable(const char* text, char* out, size_t cap);
