#include "platform/posix/bench_loop.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adapter/ft232r_finder.h"
#include "platform/posix/record_file.h"
#include "platform/posix/station_process.h"

static constexpr int REDRAW_MS = 500;
static constexpr int IDLE_WAKE_MS = 1000;
// Where no udev daemon tells of cables, they are looked for this often.
static constexpr uint64_t RESCAN_EVERY_MS = 1000;

static int signal_pipe[2] = {-1, -1};
static volatile sig_atomic_t ending_signal = 0;

static void wake_loop() {
    int saved = errno;
    char byte = 1;
    ssize_t n = write(signal_pipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

static void on_signal(int sig) {
    ending_signal = sig;
    wake_loop();
}

static void on_child(int) {
    wake_loop();
}

static void catch_signals() {
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        signal_pipe[0] = signal_pipe[1] = -1;
    // Not restarted: a write to an output nobody reads any more gives up
    // when a signal comes, so the signal ends the bench.
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
    // A station that ends wakes the loop, so it is reaped at once.
    struct sigaction child = {};
    child.sa_handler = on_child;
    sigemptyset(&child.sa_mask);
    child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &child, nullptr);
    // A station that ended while its answer was being written.
    signal(SIGPIPE, SIG_IGN);
}

static uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

namespace {

struct Host {
    std::string program;
    std::string record_path;
    std::vector<StationProcess> processes; // one a station, by the station's index
};

StationProcess& process_of(Host* h, int index) {
    if (size_t(index) >= h->processes.size())
        h->processes.resize(size_t(index) + 1);
    return h->processes[size_t(index)];
}

bool host_start(void* context, int index, const std::vector<std::string>& args,
                std::string* error) {
    Host* h = static_cast<Host*>(context);
    if (station_start(&process_of(h, index), h->program, args))
        return true;
    *error = strerror(errno);
    return false;
}

void host_write(void* context, int index, const std::string& line) {
    station_write(&process_of(static_cast<Host*>(context), index), line);
}

void host_end(void* context, int index, bool at_once) {
    station_stop(&process_of(static_cast<Host*>(context), index), at_once);
}

bool host_record(void* context, const UnitRecord& row, std::string* error) {
    return record_append(static_cast<Host*>(context)->record_path, row, error) == RECORD_OK;
}

std::string how_it_ended(int status) {
    if (WIFSIGNALED(status))
        return "by signal " + std::to_string(WTERMSIG(status));
    return "with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

void take_lines(Bench* b, Host* h, int i) {
    std::vector<std::string> lines;
    int cut = 0;
    station_read_lines(&process_of(h, i), &lines, &cut);
    uint64_t now = now_ms();
    for (int k = 0; k < cut; k++)
        bench_station_line_cut(b, i);
    for (const std::string& line : lines)
        bench_station_line(b, i, line, now);
}

// A station's process that ended: what it wrote last is read before its pipe
// is closed (often its unit's outcome), then the supervisor hears of its end.
void reap_ended(Bench* b, Host* h) {
    for (size_t i = 0; i < b->stations.size(); i++) {
        StationProcess& p = process_of(h, int(i));
        if (!station_has_ended(&p))
            continue;
        take_lines(b, h, int(i));
        int status = 0;
        if (station_reap(&p, &status))
            bench_station_ended(b, int(i), WIFEXITED(status) && WEXITSTATUS(status) == 0,
                                how_it_ended(status), now_ms());
    }
}

void follow_adapters(Bench* b, Ft232rMonitor* monitor) {
    TtyDevice d;
    for (;;) {
        AdapterChange change = ft232r_monitor_read(monitor, &d);
        if (change == AdapterChange::none)
            return;
        if (change == AdapterChange::added)
            bench_add_station(b, d.dev_path, d.dev_path, d.serial, now_ms());
        else if (change == AdapterChange::removed)
            bench_adapter_gone(b, d.dev_path, now_ms());
    }
}

// The stations' processes that are left when the loop ends (none, unless
// the bench was ended by a failure of its own): ended and reaped.
void end_every_station(Host* h) {
    for (StationProcess& p : h->processes)
        station_stop(&p, true);
    for (StationProcess& p : h->processes) {
        if (p.pid > 0) {
            int status;
            waitpid(p.pid, &status, 0);
            station_reap(&p, nullptr);
        }
    }
}

} // namespace

BenchRun run_bench(const StationsOptions& options, const StationsFrontEnd& front_end) {
    catch_signals();
    Host host;
    host.program = options.program;
    host.record_path = options.record_path;
    Bench b;
    bench_begin(&b, options, front_end, {&host, host_start, host_write, host_end, host_record},
                now_ms());

    for (const std::string& port : options.ports) {
        TtyDevice d;
        bench_add_station(&b, port, port, usb_serial_tty_of(port.c_str(), &d) ? d.serial : "",
                          now_ms());
    }
    for (int k = 0; k < options.simulated; k++)
        bench_add_station(&b, "sim" + std::to_string(k + 1), "", "", now_ms());
    Ft232rMonitor* monitor = nullptr;
    uint64_t rescan_at = 0;
    if (options.all) {
        monitor = ft232r_monitor_open(&options.filter);
        TtyDevice present[MAX_TTY_DEVICES];
        int n = monitor ? ft232r_monitor_present(monitor, present, MAX_TTY_DEVICES)
                        : ft232r_find(&options.filter, present, MAX_TTY_DEVICES);
        for (int k = 0; k < n; k++)
            bench_add_station(&b, present[k].dev_path, present[k].dev_path, present[k].serial,
                              now_ms());
        rescan_at = now_ms() + RESCAN_EVERY_MS;
    }

    while (!bench_over(b)) {
        bool rescanning = monitor && !ft232r_monitor_has_events(monitor);
        bool read_input = front_end.input_fd >= 0 && !b.ending &&
                          (!front_end.input_answers_only || bench_wants_answer(b));
        std::vector<pollfd> fds;
        fds.push_back({signal_pipe[0], POLLIN, 0});
        fds.push_back({read_input ? front_end.input_fd : -1, POLLIN, 0});
        fds.push_back({monitor ? ft232r_monitor_fd(monitor) : -1, POLLIN, 0});
        for (size_t i = 0; i < b.stations.size(); i++)
            fds.push_back({process_of(&host, int(i)).events_fd, POLLIN, 0});

        uint64_t now = now_ms();
        uint64_t due = bench_next_due_ms(b);
        if (rescanning && rescan_at < due)
            due = rescan_at;
        int timeout = front_end.draw ? REDRAW_MS : IDLE_WAKE_MS;
        if (b.ending)
            timeout = 100;
        if (due <= now)
            timeout = 0;
        else if (due - now < uint64_t(timeout))
            timeout = int(due - now);
        poll(fds.data(), nfds_t(fds.size()), timeout);

        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(signal_pipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (ending_signal)
            bench_end_by_signal(&b, now_ms());
        if (fds[1].revents) {
            FrontEndRequest request;
            front_end.input(b.stations, &request);
            bench_request(&b, request, now_ms());
        }
        if (monitor && rescanning && now_ms() >= rescan_at) {
            ft232r_monitor_rescan(monitor);
            rescan_at = now_ms() + RESCAN_EVERY_MS;
        }
        if (monitor)
            follow_adapters(&b, monitor);
        size_t watched = fds.size() - 3;
        for (size_t i = 0; i < watched && i < b.stations.size(); i++) {
            if (fds[3 + i].revents)
                take_lines(&b, &host, int(i));
        }
        reap_ended(&b, &host);
        bench_tick(&b, now_ms());
        if (front_end.draw)
            front_end.draw(b.stations, bench_totals(b, now_ms()));
    }

    end_every_station(&host);
    if (monitor)
        ft232r_monitor_close(monitor);
    BenchRun run;
    run.status = bench_exit_status(b);
    run.totals = bench_totals(b, now_ms());
    run.stations = int(b.stations.size());
    return run;
}
