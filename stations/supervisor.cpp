#include "stations/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/record_file.h"

// A station that died is started again after this long, longer each time it
// dies again soon, so a port that cannot be used does not spin.
static constexpr uint64_t RESTART_FIRST_MS = 1000;
static constexpr uint64_t RESTART_MOST_MS = 30000;
// Stations asked to end get this long to finish or abandon their frame.
static constexpr uint64_t END_GRACE_MS = 5000;
static constexpr int REDRAW_MS = 500;

static int signal_pipe[2] = {-1, -1};
static volatile sig_atomic_t ending_signal = 0;

static void on_signal(int sig) {
    ending_signal = sig;
    int saved = errno;
    char byte = 1;
    ssize_t n = write(signal_pipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

static void on_child(int) {
    int saved = errno;
    char byte = 1;
    ssize_t n = write(signal_pipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

static void catch_signals() {
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        signal_pipe[0] = signal_pipe[1] = -1;
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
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

int once_exit_status(const std::vector<UnitOutcome>& outcomes) {
    bool failed = false, unsupported = false, up_to_date = false;
    for (UnitOutcome o : outcomes) {
        failed |= o == UnitOutcome::failed;
        unsupported |= o == UnitOutcome::unsupported;
        up_to_date |= o == UnitOutcome::up_to_date;
    }
    if (failed)
        return EXIT_ONCE_FAILED;
    if (unsupported)
        return EXIT_ONCE_UNSUPPORTED;
    if (up_to_date)
        return EXIT_ONCE_UP_TO_DATE;
    return 0;
}

std::vector<std::string> station_arguments(const StationsOptions& options, const Station& s) {
    std::vector<std::string> args = {"tavorin", "--events"};
    if (s.port.empty())
        args.push_back("--simulate=" + options.profile);
    else
        args.insert(args.end(), {"--port", s.port});
    if (options.unattended)
        args.push_back("--unattended");
    if (options.once)
        args.push_back("--once");
    return args;
}

namespace {

struct Bench {
    const StationsOptions& options;
    const StationsFrontEnd& front_end;
    std::vector<Station> stations;
    Ft232rMonitor* monitor = nullptr;
    uint64_t started_ms = now_ms();
    bool ending = false;
    uint64_t end_deadline_ms = 0;
    bool input_closed = false;
};

// The answer a box gets when nobody can give one: No, or OK.
const char* default_answer(const Station& s) {
    return s.box.box_kind == BOX_QUESTION ? "no" : "ok";
}

void note(Bench* b, int i, const std::string& text) {
    if (b->front_end.note)
        b->front_end.note(b->stations, i, text);
}

void start(Bench* b, int i) {
    Station& s = b->stations[i];
    s.heard_at_ms = now_ms();
    s.restart_at_ms = 0;
    if (!station_start(&s.process, b->options.program, station_arguments(b->options, s)))
        note(b, i, std::string("cannot start the station: ") + strerror(errno));
}

// A station that has said nothing for too long is stuck: it is ended
// outright, and started again once it has been reaped.
void end_stuck(Bench* b, int i) {
    Station& s = b->stations[i];
    uint64_t limit = uint64_t(b->options.station_timeout_s) * 1000u;
    if (s.process.pid <= 0 || now_ms() - s.heard_at_ms < limit)
        return;
    note(b, i, "Station not responding; ending it");
    station_stop(&s.process, true);
    s.heard_at_ms = now_ms();
}

void add_station(Bench* b, const std::string& name, const std::string& port,
                 const std::string& serial) {
    for (Station& s : b->stations) {
        if (!s.port.empty() && s.port == port && s.removed) {
            // The same adapter back again: its station takes up its counts.
            s.removed = false;
            s.finished = false;
            s.adapter_serial = serial;
            if (s.process.pid > 0) {
                // Plugged back in before its old process has ended: the new
                // one starts once the old is reaped, not beside it on the port.
                s.restart_at_ms = now_ms();
                return;
            }
            start(b, int(&s - b->stations.data()));
            return;
        }
    }
    Station s;
    s.name = name;
    s.port = port;
    s.adapter_serial = serial;
    b->stations.push_back(s);
    start(b, int(b->stations.size()) - 1);
}

void record_outcome(Bench* b, int i, const StationEvent& event) {
    if (b->options.record_path.empty())
        return;
    Station& s = b->stations[i];
    UnitRecord row = record_from_outcome(event, time(nullptr), s.name, s.adapter_serial);
    std::string error;
    if (record_append(b->options.record_path, row, &error) != RECORD_OK)
        note(b, i, "record not written: " + error);
}

void take_lines(Bench* b, int i) {
    std::vector<std::string> lines;
    station_read_lines(&b->stations[i].process, &lines);
    if (!lines.empty())
        b->stations[i].heard_at_ms = now_ms();
    for (const std::string& line : lines) {
        StationEvent event;
        std::string reason;
        if (decode_station_event(line, &event, &reason) != DECODE_OK) {
            // Not an event: what the station said on its error output.
            event = StationEvent{};
            event.kind = STATION_EVENT_APPEND;
            event.text = line;
        }
        Station& s = b->stations[i];
        if (station_apply(&s, event)) {
            record_outcome(b, i, event);
            if (b->options.once)
                s.finished = true;
        }
        b->front_end.event(b->stations, i, event);
        if (event.kind == STATION_EVENT_BOX && b->input_closed)
            station_answer(&b->stations[i].process, default_answer(b->stations[i]));
    }
}

// A station's process ended: started again unless it was done or gone.
void reap(Bench* b, int i) {
    Station& s = b->stations[i];
    // What it wrote just before it ended is read before its pipe is closed:
    // often its unit's outcome.
    if (!station_has_ended(&s.process))
        return;
    take_lines(b, i);
    int status = 0;
    if (!station_reap(&s.process, &status))
        return;
    s.box_pending = false;
    if (b->ending || s.removed)
        return;
    // Its adapter came back while it was ending: the new process is due now.
    if (s.restart_at_ms)
        return;
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) != 127;
    if (b->options.once && s.has_outcome) {
        s.finished = true;
        return;
    }
    uint64_t delay = RESTART_FIRST_MS << (s.restarts < 5 ? s.restarts : 5);
    if (delay > RESTART_MOST_MS)
        delay = RESTART_MOST_MS;
    s.restart_at_ms = now_ms() + delay;
    s.restarts++;
    char text[160];
    if (WIFSIGNALED(status))
        snprintf(text, sizeof text, "Station ended by signal %d; starting it again",
                 WTERMSIG(status));
    else
        snprintf(text, sizeof text, "Station ended with status %d; starting it again",
                 clean ? WEXITSTATUS(status) : 127);
    note(b, i, text);
}

void begin_end(Bench* b) {
    if (b->ending)
        return;
    b->ending = true;
    b->end_deadline_ms = now_ms() + END_GRACE_MS;
    for (Station& s : b->stations)
        station_stop(&s.process, false);
}

void follow_adapters(Bench* b) {
    TtyDevice d;
    for (;;) {
        AdapterChange change = ft232r_monitor_read(b->monitor, &d);
        if (change == AdapterChange::none)
            return;
        if (change == AdapterChange::added) {
            add_station(b, d.dev_path, d.dev_path, d.serial);
        } else if (change == AdapterChange::removed) {
            for (size_t i = 0; i < b->stations.size(); i++) {
                Station& s = b->stations[i];
                if (s.port == d.dev_path && !s.removed) {
                    s.removed = true;
                    station_stop(&s.process, false);
                    note(b, int(i), "Adapter pulled out");
                }
            }
        } else if (change == AdapterChange::missed) {
            TtyDevice present[MAX_TTY_DEVICES];
            int n = ft232r_monitor_present(b->monitor, present, MAX_TTY_DEVICES);
            for (int k = 0; k < n; k++) {
                bool known = false;
                for (const Station& s : b->stations)
                    known |= s.port == present[k].dev_path && !s.removed;
                if (!known)
                    add_station(b, present[k].dev_path, present[k].dev_path, present[k].serial);
            }
        }
    }
}

BenchTotals totals_of(const Bench& b) {
    BenchTotals t;
    int units = 0;
    for (const Station& s : b.stations) {
        for (int k = 0; k < UNIT_OUTCOME_COUNT; k++) {
            t.counts[k] += s.counts[k];
            units += s.counts[k];
        }
    }
    double hours = double(now_ms() - b.started_ms) / 3600000.0;
    t.units_per_hour = hours > 0 ? units / hours : 0;
    return t;
}

bool all_finished(const Bench& b) {
    if (b.stations.empty())
        return false;
    for (const Station& s : b.stations) {
        if (!s.finished && !s.removed)
            return false;
    }
    return true;
}

bool any_running(const Bench& b) {
    for (const Station& s : b.stations) {
        if (s.process.pid > 0)
            return true;
    }
    return false;
}

} // namespace

int run_stations(const StationsOptions& options, const StationsFrontEnd& front_end) {
    catch_signals();
    Bench b{options, front_end, {}, nullptr};
    for (const std::string& port : options.ports) {
        TtyDevice d;
        add_station(&b, port, port, usb_serial_tty_of(port.c_str(), &d) ? d.serial : "");
    }
    for (int k = 0; k < options.simulated; k++)
        add_station(&b, "sim" + std::to_string(k + 1), "", "");
    if (options.all) {
        b.monitor = ft232r_monitor_open(&options.filter);
        TtyDevice present[MAX_TTY_DEVICES];
        int n = b.monitor ? ft232r_monitor_present(b.monitor, present, MAX_TTY_DEVICES)
                          : ft232r_find(&options.filter, present, MAX_TTY_DEVICES);
        for (int k = 0; k < n; k++)
            add_station(&b, present[k].dev_path, present[k].dev_path, present[k].serial);
    }

    for (;;) {
        if (b.ending && (!any_running(b) || now_ms() >= b.end_deadline_ms))
            break;
        if (!b.ending && options.once && all_finished(b) && !any_running(b))
            break;

        std::vector<pollfd> fds;
        fds.push_back({signal_pipe[0], POLLIN, 0});
        fds.push_back({b.ending || b.input_closed ? -1 : front_end.input_fd, POLLIN, 0});
        fds.push_back({b.monitor ? ft232r_monitor_fd(b.monitor) : -1, POLLIN, 0});
        for (const Station& s : b.stations)
            fds.push_back({s.process.events_fd, POLLIN, 0});
        int timeout = front_end.draw ? REDRAW_MS : 1000;
        uint64_t now = now_ms();
        for (const Station& s : b.stations) {
            if (s.process.pid < 0 && s.restart_at_ms && !s.removed && !s.finished) {
                uint64_t left = s.restart_at_ms > now ? s.restart_at_ms - now : 0;
                if (left < uint64_t(timeout))
                    timeout = int(left);
            }
        }
        if (b.ending)
            timeout = 100;
        poll(fds.data(), nfds_t(fds.size()), timeout);

        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(signal_pipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (ending_signal)
            begin_end(&b);
        if (fds[1].revents) {
            FrontEndRequest request;
            front_end.input(b.stations, &request);
            if (request.answer_station >= 0 && request.answer_station < int(b.stations.size())) {
                Station& s = b.stations[request.answer_station];
                if (s.box_pending)
                    station_answer(&s.process, request.answer);
            }
            if (request.exit)
                begin_end(&b);
            if (request.input_closed) {
                b.input_closed = true;
                for (Station& s : b.stations) {
                    if (s.box_pending)
                        station_answer(&s.process, default_answer(s));
                }
            }
        }
        if (fds[2].revents)
            follow_adapters(&b);
        size_t known = fds.size() - 3;
        for (size_t i = 0; i < known && i < b.stations.size(); i++) {
            if (fds[3 + i].revents)
                take_lines(&b, int(i));
        }
        for (size_t i = 0; i < b.stations.size(); i++) {
            if (!b.ending)
                end_stuck(&b, int(i));
            reap(&b, int(i));
        }
        now = now_ms();
        for (size_t i = 0; i < b.stations.size() && !b.ending; i++) {
            Station& s = b.stations[i];
            if (s.process.pid < 0 && s.restart_at_ms && now >= s.restart_at_ms && !s.removed &&
                !s.finished) {
                s.restart_at_ms = 0;
                start(&b, int(i));
            }
        }
        if (front_end.draw)
            front_end.draw(b.stations, totals_of(b));
    }

    // Stations that did not end in their time are ended outright.
    for (Station& s : b.stations)
        station_stop(&s.process, true);
    for (Station& s : b.stations) {
        if (s.process.pid > 0) {
            int status;
            waitpid(s.process.pid, &status, 0);
            s.process.pid = -1;
        }
    }
    if (b.monitor)
        ft232r_monitor_close(b.monitor);
    if (ending_signal || !options.once)
        return 0;
    std::vector<UnitOutcome> outcomes;
    for (const Station& s : b.stations) {
        if (s.has_outcome)
            outcomes.push_back(s.last.outcome);
    }
    return once_exit_status(outcomes);
}
