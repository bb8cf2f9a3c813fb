// zt650-sim: simulated ZT650 units on their bench, each behind a
// pseudo-terminal, so that the Linux program talks to them through its real
// tty backend exactly as it talks to ttyUSB devices:
//
//     zt650-sim --profile en --pace fast --state-file /tmp/zt650.state &
//     tavorin --port /dev/pts/7          # the path zt650-sim printed first
//
// Standard output gives the terminals to open, one a line. With --units N
// there are N of them, each with its own bench and state file (PATH.1 ...
// PATH.N), all served by one loop (serve_units.cpp).
//
// Pace. "real" paces the device's reception and its replies at the line rate.
// "fast" drops the per-byte pacing in both directions (a frame counts as
// received when it is read, a reply is written whole), but keeps the device's
// processing times (up to 2.5 s for the finish step), the operator's delays
// and the bridge silence on the real clock: every one of them is well inside
// the program's time-outs, and they are what the program's waits are
// measured against. A whole update then takes a few seconds instead of about
// a minute.
//
// Trace (--trace FILE): one line per byte on the line and per frame heard,
// times in microseconds since the start:
//     > T XX          byte XX reached the device (end of its stop bit)
//     < T XX          byte XX the device sent reaches the program's end
//     r T N           N bytes read from the program (the write that carried them)
//     f T CMD LEN KEY a request frame heard, complete at T
#include <csignal>

#include "tools/zt650_sim/serve_units.h"
#include "tools/zt650_sim/sim_options.h"

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int) {
    stop_requested = 1;
}

int main(int argc, char** argv) {
    static SimOptions options;
    SimOptionsResult parsed = parse_sim_options(argc, argv, &options);
    if (parsed == SIM_OPTIONS_HELP_SHOWN)
        return 0;
    if (parsed != SIM_OPTIONS_RUN)
        return 2;

    // SIGINT and SIGTERM arrive only while the loop sleeps, so that a stop
    // never cuts a state file short.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals, unblocked;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, &unblocked);
    sigdelset(&unblocked, SIGINT);
    sigdelset(&unblocked, SIGTERM);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    return serve_units(options, &unblocked, &stop_requested);
}
