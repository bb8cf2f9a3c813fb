// The production bench: N stations updating N units at once against
// zt650-sim --units N at the real line pace, and N stations waiting.
//
// The program's processes are a supervisor and one station child per port.
// The supervisor reaps its children, and the rusage that wait4 gives for a
// process holds its own usage and that of every child it reaped: the
// supervisor's end therefore gives the CPU time and context switches of all
// N + 1 processes. Peak resident memory is per process, so it is sampled from
// /proc (VmHWM) every half second, for the supervisor and each child.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "bench/launcher.h"
#include "bench/perf_options.h"
#include "bench/perf_runs.h"
#include "bundle/bundle.h"
#include "sim/zt650.h"
#include "stations/unit_record.h"
#include "tools/child_process/child_process.h"

static std::string make_temp_dir() {
    char pattern[] = "/tmp/tavorin-stations-XXXXXX";
    return mkdtemp(pattern) ? std::string(pattern) : std::string();
}

static void remove_dir(const std::string& dir) {
    glob_t g = {};
    std::string pattern = dir + "/*";
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; i++)
            unlink(g.gl_pathv[i]);
    globfree(&g);
    rmdir(dir.c_str());
}

// VmHWM of a process in KiB, or 0.
static long peak_rss_kb(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0)
            kb = strtol(line + 6, nullptr, 10);
    fclose(f);
    return kb;
}

static std::vector<pid_t> children_of(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", int(pid), int(pid));
    std::vector<pid_t> out;
    FILE* f = fopen(path, "r");
    if (!f)
        return out;
    int child = 0;
    while (fscanf(f, "%d", &child) == 1)
        out.push_back(pid_t(child));
    fclose(f);
    return out;
}

// Processor time (s) and context switches of a process so far, from /proc.
static void add_proc_usage(pid_t pid, double* cpu_s, long* switches) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = fopen(path, "r");
    if (f) {
        char line[1024];
        if (fgets(line, sizeof line, f)) {
            // After the command's closing parenthesis: state is field 3,
            // utime and stime fields 14 and 15.
            const char* p = strrchr(line, ')');
            unsigned long utime = 0, stime = 0;
            if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                            &stime) == 2)
                *cpu_s += double(utime + stime) / double(sysconf(_SC_CLK_TCK));
        }
        fclose(f);
    }
    // Context switches are counted per thread; a station runs its worker on
    // a thread of its own.
    glob_t g = {};
    snprintf(path, sizeof path, "/proc/%d/task/*/status", int(pid));
    if (glob(path, 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) {
            FILE* t = fopen(g.gl_pathv[i], "r");
            if (!t)
                continue;
            char line[256];
            while (fgets(line, sizeof line, t))
                if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0)
                    *switches += strtol(line + 24, nullptr, 10);
                else if (strncmp(line, "nonvoluntary_ctxt_switches:", 27) == 0)
                    *switches += strtol(line + 27, nullptr, 10);
            fclose(t);
        }
    }
    globfree(&g);
}

// The supervisor's and its stations' usage so far.
static void program_usage(pid_t supervisor, double* cpu_s, long* switches) {
    *cpu_s = 0;
    *switches = 0;
    add_proc_usage(supervisor, cpu_s, switches);
    for (pid_t child : children_of(supervisor))
        add_proc_usage(child, cpu_s, switches);
}

static void sample_rss(pid_t supervisor, StationsRun* out) {
    long kb = peak_rss_kb(supervisor);
    if (kb > out->supervisor_rss_kb)
        out->supervisor_rss_kb = kb;
    for (pid_t child : children_of(supervisor)) {
        kb = peak_rss_kb(child);
        if (kb > out->station_rss_kb)
            out->station_rss_kb = kb;
    }
}

// Reads the program's output until it ends or `until` passes (false then),
// sampling memory meanwhile; `masters`: pseudo-terminal masters whose bytes
// are read and thrown away.
static bool watch(pid_t pid, int out_fd, std::string* text, double until,
                  const std::vector<int>& masters, StationsRun* out) {
    std::vector<pollfd> fds;
    fds.push_back({out_fd, POLLIN, 0});
    for (int m : masters)
        fds.push_back({m, POLLIN, 0});
    double next_sample = now_s() + 0.2;
    for (;;) {
        double now = now_s();
        if (now >= until)
            return false;
        if (now >= next_sample) {
            sample_rss(pid, out);
            next_sample = now + 0.5;
        }
        double left = std::min(until, next_sample) - now;
        int n = poll(fds.data(), nfds_t(fds.size()), int(left * 1000) + 1);
        if (n < 0 && errno != EINTR)
            return false;
        char buffer[4096];
        for (size_t i = 1; i < fds.size(); i++)
            if (fds[i].revents & POLLIN) {
                ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                (void)got;
            }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = read(out_fd, buffer, sizeof buffer);
            if (got <= 0)
                return true;
            if (text->size() < (1u << 22))
                text->append(buffer, size_t(got));
        }
    }
}

// One CSV record's fields (RFC 4180: quoted fields may hold commas, quotes
// doubled, and line breaks, which the program's rows never hold).
static std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> f(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                f.back() += '"';
                i++;
            } else if (c == '"') {
                quoted = false;
            } else {
                f.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            f.emplace_back();
        } else if (c != '\r') {
            f.back() += c;
        }
    }
    return f;
}

static std::vector<std::vector<std::string>> read_record(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return rows;
    char line[2048];
    bool header = true;
    while (fgets(line, sizeof line, f)) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (header) {
            header = false;
            continue;
        }
        rows.push_back(csv_fields(text));
    }
    fclose(f);
    return rows;
}

static void check_units(const std::string& dir, const std::vector<std::string>& ptys,
                        StationsRun* out) {
    static uint8_t image[ZT650_FLASH_SIZE];
    uint32_t size = zt650_image_data(bundle_carried.slots[0].image, image, sizeof image);
    char crc[16];
    snprintf(crc, sizeof crc, "0x%08X", sim_crc32(0, image, size));
    const BundleSlot& slot = bundle_carried.slots[0];
    char image_text[64];
    snprintf(image_text, sizeof image_text, "%s ver. %02X.%02X", slot.name, slot.version[1],
             slot.version[0]);
    std::vector<std::vector<std::string>> rows = read_record(dir + "/units.csv");
    int n = int(ptys.size());
    if (int(rows.size()) != n) {
        snprintf(out->why, sizeof out->why, "the record holds %d rows for %d units",
                 int(rows.size()), n);
        return;
    }
    for (int i = 0; i < n; i++) {
        StationUnit& u = out->units[i];
        std::string state = dir + "/state." + std::to_string(i + 1);
        std::string version = state_value(state, "unit.s_version");
        if (version != "0x013F" || state_value(state, "unit.image_committed") != "1" ||
            state_value(state, "unit.image_crc32") != crc) {
            snprintf(out->why, sizeof out->why, "unit %d does not hold the committed image", i + 1);
            return;
        }
        const std::vector<std::string>* row = nullptr;
        int naming = 0;
        for (const std::vector<std::string>& r : rows)
            if (r.size() == RECORD_COLUMNS && r[1] == ptys[i]) {
                row = &r;
                naming++;
            }
        if (naming != 1)
            row = nullptr;
        if (!row) {
            snprintf(out->why, sizeof out->why, "no single record row names %s", ptys[i].c_str());
            return;
        }
        // The unit's own identity, as the log shows it.
        char who[64];
        snprintf(who, sizeof who, "(%05u:%05u) H:%s B:%s",
                 unsigned(strtoul(state_value(state, "unit.id_a").c_str(), nullptr, 10)),
                 unsigned(strtoul(state_value(state, "unit.id_b").c_str(), nullptr, 10)),
                 state_value(state, "unit.h_code").substr(2).c_str(),
                 state_value(state, "unit.b_code").substr(2).c_str());
        const std::vector<std::string>& r = *row;
        if (r[3] != "updated" || r[4].rfind(who, 0) != 0 || r[5].rfind(who, 0) != 0 ||
            r[6] != image_text) {
            snprintf(out->why, sizeof out->why,
                     "unit %d's row (%s, \"%s\", %s) is not its unit's (%s, %s)", i + 1,
                     r[3].c_str(), r[5].c_str(), r[6].c_str(), who, image_text);
            return;
        }
        // The identity after is read back after the commit: the unit's new
        // version.
        std::string s_after = "S:" + version.substr(2);
        if (r[5].find(s_after) == std::string::npos) {
            snprintf(out->why, sizeof out->why, "unit %d's identity after (\"%s\") is not %s",
                     i + 1, r[5].c_str(), s_after.c_str());
            return;
        }
        u.duration_s = strtod((*row)[10].c_str(), nullptr);
    }
    out->ok = true;
}

// Each unit's time against its floor, both from its trace: from the first
// byte it heard (the search's first ping) to the last byte on its line (the
// silence check's last answered ping). The first break pulse comes before
// that span and is left out of the floor; the second and its pause are in.
static void time_units(const std::string& dir, bool echo, StationsRun* out) {
    for (size_t i = 0; i < out->units.size(); i++) {
        StationUnit& u = out->units[i];
        std::vector<LineEvent> events;
        std::string trace = dir + "/trace." + std::to_string(i + 1);
        if (read_sim_trace(trace.c_str(), &events) != 0 || events.empty()) {
            snprintf(out->why, sizeof out->why, "no trace for unit %d", int(i + 1));
            out->ok = false;
            return;
        }
        uint64_t first = events.front().t_us, last = first;
        for (const LineEvent& e : events) {
            first = std::min(first, e.t_us);
            last = std::max(last, e.t_us);
        }
        line_floor(events, LineEnd{echo, false, 1, 1}, &u.floor);
        u.wall_s = double(last - first) / 1e6;
        u.floor_s = u.floor.without_latency_us() / 1e6;
        u.ratio = u.floor_s > 0 ? u.wall_s / u.floor_s : 0;
    }
}

void run_stations_update(int n, StationsRun* out) {
    std::string dir = make_temp_dir();
    if (dir.empty()) {
        snprintf(out->why, sizeof out->why, "no temporary directory");
        return;
    }
    ChildProcess sim;
    std::vector<std::string> ptys;
    bool started =
        child_start(&sim,
                    {perf_options.zt650_sim, "--units", std::to_string(n), "--profile", "en",
                     "--pace", "real", "--echo", "--unplug-after",
                     std::to_string(perf_options.unplug_after_ms), "--replug-after", "3600000",
                     "--state-file", dir + "/state", "--trace", dir + "/trace"},
                    false) == 0;
    for (int i = 0; started && i < n; i++) {
        std::string pty;
        started = child_read_line(&sim, &pty, 10000) && pty.rfind("/dev/", 0) == 0;
        ptys.push_back(pty);
    }
    if (!started) {
        child_stop(&sim);
        snprintf(out->why, sizeof out->why, "zt650-sim offered no terminals: %s",
                 sim.err_text.c_str());
        remove_dir(dir);
        return;
    }

    std::vector<std::string> args = {perf_options.tavorin};
    for (const std::string& pty : ptys) {
        args.push_back("--port");
        args.push_back(pty);
    }
    args.push_back("--once");
    args.push_back("--record");
    args.push_back(dir + "/units.csv");
    int prog_out[2];
    if (pipe2(prog_out, O_CLOEXEC) != 0) {
        child_stop(&sim);
        remove_dir(dir);
        snprintf(out->why, sizeof out->why, "no pipe");
        return;
    }
    double t0 = now_s();
    pid_t pid = launch(JOB_EXEC, false, args, -1, prog_out[1], prog_out[1]);
    close(prog_out[1]);
    std::string text;
    bool ended = watch(pid, prog_out[0], &text, t0 + 300, {}, out);
    JobResult res;
    job_result(pid, ended ? t0 + 310 : 0, &res);
    close(prog_out[0]);
    out->wall_s = res.wall_s;
    out->cpu_s = cpu_of(res.ru);
    out->wakes = res.ru.ru_nvcsw + res.ru.ru_nivcsw;
    kill(sim.pid, SIGTERM);
    if (child_wait(&sim, 10000))
        out->sim_cpu_s = cpu_of(sim.usage);
    child_stop(&sim);

    out->units.assign(size_t(n), StationUnit{});
    if (!WIFEXITED(res.status) || WEXITSTATUS(res.status) != 0) {
        snprintf(out->why, sizeof out->why, "tavorin ended with status %d", res.status);
    } else {
        check_units(dir, ptys, out);
        if (out->ok)
            time_units(dir, true, out);
    }
    if (perf_options.keep_dir) {
        for (int i = 1; i <= n; i++) {
            std::string from = dir + "/trace." + std::to_string(i);
            std::string to =
                std::string(perf_options.keep_dir) + "/stations-" + std::to_string(i) + ".trace";
            rename(from.c_str(), to.c_str());
        }
        std::string kept = std::string(perf_options.keep_dir) + "/stations-units.csv";
        rename((dir + "/units.csv").c_str(), kept.c_str());
    }
    remove_dir(dir);
}

void run_stations_idle(int n, StationsRun* out) {
    std::vector<int> masters;
    std::vector<SilentTerminal> ports(static_cast<size_t>(n));
    std::vector<std::string> args = {perf_options.tavorin};
    for (SilentTerminal& port : ports) {
        if (!silent_terminal_open(&port)) {
            snprintf(out->why, sizeof out->why, "no pseudo-terminal");
            break;
        }
        masters.push_back(port.master);
        args.push_back("--port");
        args.push_back(port.path);
    }
    std::string dir = make_temp_dir();
    int prog_out[2];
    if (int(masters.size()) == n && !dir.empty() && pipe2(prog_out, O_CLOEXEC) == 0) {
        args.push_back("--unattended");
        args.push_back("--record");
        args.push_back(dir + "/units.csv");
        double t0 = now_s();
        pid_t pid = launch(JOB_EXEC, false, args, -1, prog_out[1], prog_out[1]);
        close(prog_out[1]);
        std::string text;
        // The steady state, without the start-up of N + 1 processes: from
        // /proc, between a few seconds in and the end.
        const double settle_s = perf_options.idle_seconds > 10 ? 5 : 2;
        watch(pid, prog_out[0], &text, t0 + settle_s, masters, out);
        double cpu0 = 0, cpu1 = 0;
        long sw0 = 0, sw1 = 0;
        program_usage(pid, &cpu0, &sw0);
        double s0 = now_s();
        watch(pid, prog_out[0], &text, t0 + settle_s + perf_options.idle_seconds, masters, out);
        program_usage(pid, &cpu1, &sw1);
        out->steady_s = now_s() - s0;
        out->steady_cpu_s = cpu1 - cpu0;
        out->steady_wakes = sw1 - sw0;
        if (pid > 0)
            kill(pid, SIGTERM);
        watch(pid, prog_out[0], &text, now_s() + 10, masters, out);
        JobResult res;
        job_result(pid, now_s() + 5, &res);
        close(prog_out[0]);
        out->wall_s = res.wall_s;
        out->cpu_s = cpu_of(res.ru);
        out->wakes = res.ru.ru_nvcsw + res.ru.ru_nivcsw;
        size_t searching = 0;
        for (size_t at = 0; (at = text.find("Device searching...", at)) != std::string::npos; at++)
            searching++;
        if (!WIFEXITED(res.status) || WEXITSTATUS(res.status) != 0)
            snprintf(out->why, sizeof out->why, "tavorin ended with status %d", res.status);
        else if (searching < size_t(n))
            snprintf(out->why, sizeof out->why, "only %d stations searched", int(searching));
        else
            out->ok = true;
    }
    for (SilentTerminal& port : ports)
        silent_terminal_close(&port);
    if (!dir.empty())
        remove_dir(dir);
}
