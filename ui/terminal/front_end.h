// What the two front ends (full screen and line mode) share: the pipe that
// wakes the UI thread, the signals that end the program, the worker thread.
#pragma once
#include <atomic>
#include <csignal>
#include <cstddef>

// Exit statuses.
constexpr int EXIT_DONE = 0;          // the user chose Exit or declined another device
constexpr int EXIT_START_FAILED = 1;  // the worker or the simulator could not be started
constexpr int EXIT_BAD_USAGE = 2;     // bad command line or --port path
constexpr int EXIT_SIGNAL_BASE = 128; // plus the signal number (SIGINT 130, SIGTERM 143)
// With --once, what became of the unit (0: updated).
constexpr int EXIT_ONE_UNIT_FAILED = 1;
constexpr int EXIT_ONE_UNIT_UP_TO_DATE = 3;
constexpr int EXIT_ONE_UNIT_UNSUPPORTED = 4;

// Set by post_exit: the worker has ended the program.
extern std::atomic<bool> exit_requested;
// The last of SIGINT, SIGTERM, SIGHUP, SIGPIPE that arrived; 0 while none.
extern volatile sig_atomic_t caught_signal;

// Opens the wake pipe and installs the handlers of SIGINT, SIGTERM, SIGHUP and
// SIGPIPE, which only note the signal and wake the UI thread (SIGPIPE: the
// reader of standard output has gone). 0 on success.
int front_end_start();

// Wakes the UI thread; safe from any thread and from a signal handler.
void wake_ui();

// What ended a wait_for_wake.
enum WakeReason {
    WAKE_NO_INPUT, // woken, or the time ran out
    WAKE_INPUT,    // `fd` has input
    WAKE_HANG_UP,  // `fd` is hung up or failed: no input will ever come
};

// Waits until the UI thread is woken or `fd` (if >= 0) has input, at most
// `timeout_ms`.
WakeReason wait_for_wake(int fd, int timeout_ms);

// Ends the process with `status`: releases the port first (another process
// may keep the tty open after this one), then _exit, which leaves the worker
// wherever it is without running destructors under its feet. Every way out
// after the start of the front end goes through here.
[[noreturn]] void end_program(int status);

// Starts `worker_main` on its own thread, which never sees the signals the UI
// thread handles. 0 on success.
int start_worker();

// The post_exit hook of both front ends.
void request_exit();

// Copies `text` into `out` as one printable line: each "\r\n" (and any other
// control character) becomes one space.
void one_line(const char* text, char* out, size_t out_size);
