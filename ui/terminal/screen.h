// The full-screen front end (ncurses), for a terminal: a title bar, the ten
// status lines, a key line, and the About and message boxes drawn over them.
// Every ncurses call is made on the UI thread; the worker only wakes it.
#pragma once

// Takes over the terminal. False when it cannot: an unknown terminal type, or
// one that cannot place the cursor (TERM=dumb).
bool screen_open();

// Fills the hooks, starts the worker and runs the keys and the drawing until
// the program ends; never returns. Exit status 0 after Exit (F10, q, Ctrl+C
// or the worker's Exit), 128 + the signal's number after SIGINT, SIGTERM or
// SIGHUP sent to the process (Ctrl+C typed on the screen is a key, not a
// signal); 129, as for SIGHUP, when the terminal hangs up.
[[noreturn]] void run_screen();
