// Line mode, for when there is no terminal to draw on (standard output a pipe,
// a file, a service's journal): every change of the status log is written as
// one line.
//
//   append, live  the line's text, on a line of its own ("\r\n" inside a text
//                 becomes a space), so a percentage running up shows as one
//                 line per step
//   clear         nothing: each cycle begins with its first line anyway
//   message box   "=== CAPTION ===", then the text's lines as they are broken
//                 by "\r\n"; a Yes/No question adds "[y/N]" and reads one line
//                 from standard input: "y" or "yes" (any case) is Yes, anything
//                 else or end of input is No; the answer is written back as
//                 "Answer: Yes" or "Answer: No"
//
// Every line is flushed as soon as it is written.
//
// With `events` (--events) every change is instead one JSON object a line
// (stations/event_stream.h): log changes, boxes and their answers, and an
// outcome after every cycle in which a device answered its identity request.
#pragma once

// Fills the hooks, starts the worker and waits for the end of the program;
// never returns. Exit status 0 after Exit, 128 + the signal's number after
// SIGINT, SIGTERM or SIGHUP, or SIGPIPE when the reader of standard output
// has gone. A signal ends the program even while standard output is stalled.
// With --once (worker_settings.one_unit) the status after the unit is 0
// updated, 1 failed, 4 unsupported, 3 up to date. Unattended, SIGTERM and
// SIGINT end the program with 0.
[[noreturn]] void run_line_mode(bool events);
