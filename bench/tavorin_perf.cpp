// tavorin_perf: one complete update of the "en" device against the simulator
// at the real line speed, with echo and without, timed against the floor of
// what actually crossed the line (bench/line_floor.h), with what it costs the
// host; then what the program costs while it waits for an adapter or for a
// device. What the figures mean: docs/performance.md.
//
// Two paths:
//  - in process: the core's worker_main on the real clock against the
//    simulated FT232R and ZT650 (sim_install_realtime), in a child process of
//    its own, the far end tapped to record every byte;
//  - through the tty backend: zt650-sim --pace real on a pseudo-terminal and
//    the real `tavorin --port PTY` as a user starts it (line mode, standard
//    input answering No), its byte record from zt650-sim --trace.
// Each run's CPU time, wake-ups and peak resident memory come from wait4, in a
// launcher process that starts every measured one (see "The launcher").
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "bench/line_floor.h"
#include "bench/update_run.h"
#include "bundle/bundle.h"
#include "platform/clock.h"
#include "sim/sim.h"
#include "sim/zt650.h"

#ifndef TAVORIN_PATH
#define TAVORIN_PATH "tavorin"
#endif
#ifndef ZT650_SIM_PATH
#define ZT650_SIM_PATH "zt650-sim"
#endif

// ---------------------------------------------------------------------------
// Options

struct Options {
    int runs;
    int idle_seconds;
    int reference_seconds;
    uint32_t unplug_after_ms; // the simulated operator, after the update
    const char* only;         // comma-separated case names, or null for all
    const char* keep_dir;     // where to keep the byte records, or null
    const char* tavorin;
    const char* zt650_sim;
};

static Options options = {3, 60, 10, 500, nullptr, nullptr, TAVORIN_PATH, ZT650_SIM_PATH};

static void usage(FILE* out) {
    fprintf(out, "usage: tavorin_perf [options]\n"
                 "  --runs N              runs of each update case (default 3)\n"
                 "  --idle-seconds S      length of each idle measurement (default 60)\n"
                 "  --reference-seconds S length of the bare 1 ms sleep loop (default 10)\n"
                 "  --only LIST           cases to run, comma-separated: inproc-echo,\n"
                 "                        inproc-noecho, pty-echo, pty-noecho, idle-adapter,\n"
                 "                        idle-device, reference, virtual\n"
                 "  --keep DIR            keep each run's byte record in DIR\n"
                 "  --tavorin PATH        the Linux program (default: the one built with this)\n"
                 "  --zt650-sim PATH      the device simulator (likewise)\n");
}

static bool parse_int(const char* text, int low, int* out) {
    if (!text)
        return false;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (*text == 0 || *end || v < low || v > 100000)
        return false;
    *out = int(v);
    return true;
}

static int parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takes_value = true;
        bool ok = true;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            exit(0);
        } else if (strcmp(a, "--runs") == 0) {
            ok = parse_int(v, 1, &options.runs);
        } else if (strcmp(a, "--idle-seconds") == 0) {
            ok = parse_int(v, 1, &options.idle_seconds);
        } else if (strcmp(a, "--reference-seconds") == 0) {
            ok = parse_int(v, 1, &options.reference_seconds);
        } else if (strcmp(a, "--only") == 0) {
            options.only = v;
            ok = v != nullptr;
        } else if (strcmp(a, "--keep") == 0) {
            options.keep_dir = v;
            ok = v != nullptr;
        } else if (strcmp(a, "--tavorin") == 0) {
            options.tavorin = v;
            ok = v != nullptr;
        } else if (strcmp(a, "--zt650-sim") == 0) {
            options.zt650_sim = v;
            ok = v != nullptr;
        } else {
            takes_value = false;
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "tavorin_perf: bad option %s%s%s\n", a, v && takes_value ? " " : "",
                    v && takes_value ? v : "");
            usage(stderr);
            return 2;
        }
        i++;
    }
    return 0;
}

static bool wanted(const char* name) {
    if (!options.only)
        return true;
    size_t n = strlen(name);
    for (const char* p = options.only; *p;) {
        const char* comma = strchr(p, ',');
        size_t len = comma ? size_t(comma - p) : strlen(p);
        if (len == n && strncmp(p, name, n) == 0)
            return true;
        if (!comma)
            break;
        p = comma + 1;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Processes

static double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

static double cpu_of(const rusage& ru) {
    return double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6 +
           double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
}

// Starts argv with the given standard streams (-1: /dev/null).
static pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int null_fd = open("/dev/null", O_RDWR);
    dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
}

// Reads fd into text until it ends (true) or the deadline passes (false).
// `also`: a second descriptor whose bytes are read and thrown away.
static bool read_until_end(int fd, std::string* text, double deadline, int also = -1) {
    for (;;) {
        double left = deadline - now_s();
        if (left <= 0)
            return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {also, POLLIN, 0}};
        int n = poll(fds, also >= 0 ? 2 : 1, int(left * 1000) + 1);
        if (n < 0 && errno != EINTR)
            return false;
        char buffer[4096];
        if (also >= 0 && (fds[1].revents & POLLIN)) {
            ssize_t got = read(also, buffer, sizeof buffer);
            (void)got;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                return true;
            if (text->size() < (1u << 20))
                text->append(buffer, size_t(got));
        }
    }
}

// Waits for a child, killing it if it has not ended by the deadline. Sleeps
// until the child ends (a pidfd becomes readable then), so that the time
// taken is the child's own and not the waiting's.
static int reap(pid_t pid, rusage* ru, double deadline) {
    int status = 0;
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        pid_t r = wait4(pid, &status, WNOHANG, ru);
        if (r == pid || r < 0) {
            if (fd >= 0)
                close(fd);
            return r == pid ? status : -1;
        }
        double left = deadline - now_s();
        if (left <= 0) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, ru);
            if (fd >= 0)
                close(fd);
            return -1;
        }
        pollfd p = {fd, POLLIN, 0};
        if (fd < 0 || poll(&p, 1, int(left * 1000) + 1) < 0)
            usleep(1000);
    }
}

static std::string make_temp_dir() {
    char pattern[] = "/tmp/tavorin-perf-XXXXXX";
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

// ---------------------------------------------------------------------------
// The launcher
//
// Every measured process is started by a launcher forked while the benchmark
// is still small. A child starts out with its parent's peak resident memory
// and keeps it through exec: started by the benchmark itself, which grows as
// it collects line records, a program would report the benchmark's peak
// instead of its own.

// The in-process run writes its byte record here, shared with the benchmark.
static const uint32_t TAP_CAPACITY = 400000;

struct TapRecord {
    int ok;
    char why[200];
    uint32_t count;
    LineEvent events[TAP_CAPACITY];
};

static TapRecord* tap_record = nullptr;

enum : int { JOB_EXEC = 1, JOB_IN_PROCESS = 2, JOB_SLEEP_LOOP = 3 };

struct JobRequest {
    int kind;
    int echo;        // JOB_IN_PROCESS
    char args[4096]; // JOB_EXEC: each argument ended by a NUL, then an empty one
};

struct JobResult {
    int status;    // as wait4 gives it
    double wall_s; // from the fork to the end of the wait
    rusage ru;
};

static int launcher = -1; // the benchmark's end of the launcher's socket

// One update in process on the real clock, recorded into tap_record.
[[noreturn]] static void in_process_job(bool echo) {
    TapRecord* r = tap_record;
    LineTap tap = {r->events, TAP_CAPACITY, 0};
    uint64_t elapsed = 0;
    r->ok = update_in_process(echo, true, options.unplug_after_ms, &tap, &elapsed, r->why,
                              sizeof r->why) == 0;
    r->count = tap.count < TAP_CAPACITY ? tap.count : TAP_CAPACITY;
    _exit(0);
}

// The cost of waking up every millisecond and doing nothing else, on this
// machine: what the design's 1 ms polling costs at the least.
[[noreturn]] static void sleep_loop_job() {
    clock_table = real_clock;
    uint32_t start = tick_ms();
    while (ms_between(start, tick_ms()) < uint32_t(options.reference_seconds) * 1000u)
        sleep_ms(1);
    _exit(0);
}

[[noreturn]] static void launcher_loop(int sock) {
    for (;;) {
        JobRequest req = {};
        int fds[3] = {-1, -1, -1};
        iovec iov = {&req, sizeof req};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) <= 0)
            _exit(0);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                memcpy(fds, CMSG_DATA(c), sizeof fds);
        req.args[sizeof req.args - 1] = 0;
        double t0 = now_s();
        pid_t pid = fork();
        if (pid == 0) {
            if (req.kind == JOB_IN_PROCESS)
                in_process_job(req.echo != 0);
            if (req.kind == JOB_SLEEP_LOOP)
                sleep_loop_job();
            for (int i = 0; i < 3; i++)
                dup2(fds[i], i);
            std::vector<char*> argv;
            for (char* a = req.args; *a; a += strlen(a) + 1)
                argv.push_back(a);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        ssize_t sent = send(sock, &pid, sizeof pid, 0);
        JobResult res = {};
        res.status = -1;
        if (pid > 0)
            wait4(pid, &res.status, 0, &res.ru);
        res.wall_s = now_s() - t0;
        sent = send(sock, &res, sizeof res, 0);
        (void)sent;
    }
}

static bool start_launcher() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        launcher_loop(sv[1]);
    }
    close(sv[1]);
    launcher = sv[0];
    return pid > 0;
}

// Starts a job with the given standard streams (-1: /dev/null); its process
// id, or -1.
static pid_t launch(int kind, bool echo, const std::vector<std::string>& args = {}, int in_fd = -1,
                    int out_fd = -1, int err_fd = -1) {
    JobRequest req = {};
    req.kind = kind;
    req.echo = echo;
    size_t used = 0;
    for (const std::string& a : args) {
        if (used + a.size() + 2 > sizeof req.args)
            return -1;
        memcpy(req.args + used, a.c_str(), a.size() + 1);
        used += a.size() + 1;
    }
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int fds[3] = {in_fd >= 0 ? in_fd : null_fd, out_fd >= 0 ? out_fd : null_fd,
                  err_fd >= 0 ? err_fd : null_fd};
    iovec iov = {&req, sizeof req};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fds);
    memcpy(CMSG_DATA(c), fds, sizeof fds);
    pid_t pid = -1;
    if (sendmsg(launcher, &msg, 0) != ssize_t(sizeof req) ||
        recv(launcher, &pid, sizeof pid, 0) != ssize_t(sizeof pid))
        pid = -1;
    close(null_fd);
    return pid;
}

// Waits for a job's end, killing it if the deadline passes first. False when
// the launcher did not answer.
static bool job_result(pid_t pid, double deadline, JobResult* out) {
    *out = {};
    out->status = -1;
    if (pid <= 0)
        return false;
    pollfd p = {launcher, POLLIN, 0};
    double left = deadline - now_s();
    if (left <= 0 || poll(&p, 1, int(left * 1000) + 1) <= 0)
        kill(pid, SIGKILL);
    return recv(launcher, out, sizeof *out, 0) == ssize_t(sizeof *out);
}

// ---------------------------------------------------------------------------
// What the carried EN image leaves in a device

static uint8_t image_data[ZT650_FLASH_SIZE];
static uint32_t image_size = 0;

static void load_image() {
    image_size = zt650_image_data(bundle_carried.slots[0].image, image_data, sizeof image_data);
}

// ---------------------------------------------------------------------------
// One update run

struct UpdateCase {
    const char* name;
    const char* label;
    bool pty;
    bool echo;
};

static const UpdateCase UPDATE_CASES[] = {
    {"inproc-echo", "in process, echo", false, true},
    {"inproc-noecho", "in process, no echo", false, false},
    {"pty-echo", "tty backend on a pty, echo", true, true},
    {"pty-noecho", "tty backend on a pty, no echo", true, false},
};
static const int CASE_COUNT = int(sizeof UPDATE_CASES / sizeof UPDATE_CASES[0]);

struct UpdateRun {
    bool ok;
    char why[200];
    double wall_s, cpu_s, floor_s, ratio;
    long rss_kb, wakes;
    double sim_cpu_s; // zt650-sim's own, on the pty path
    LineFloor floor;
};

static void run_in_process(const UpdateCase& c, UpdateRun* out) {
    memset(tap_record, 0, offsetof(TapRecord, events));
    JobResult res;
    job_result(launch(JOB_IN_PROCESS, c.echo), now_s() + 300, &res);
    out->wall_s = res.wall_s;
    out->cpu_s = cpu_of(res.ru);
    out->rss_kb = res.ru.ru_maxrss;
    out->wakes = res.ru.ru_nvcsw;
    if (res.status != 0 || !tap_record->ok) {
        snprintf(out->why, sizeof out->why, "%s",
                 tap_record->why[0] ? tap_record->why : "the run did not finish");
        return;
    }
    std::vector<LineEvent> events(tap_record->events, tap_record->events + tap_record->count);
    line_floor(events, LineEnd{c.echo, true, 0, UPDATE_PAUSES}, &out->floor);
    // An FT232R is on the line: its latency timer is physically there.
    out->floor_s = out->floor.with_latency_us() / 1e6;
    out->ok = true;
}

// The same update on the virtual clock, where the program costs no time at
// all and polls in whole milliseconds: how close the design itself comes to
// the floor.
static void run_virtual(bool echo) {
    std::vector<LineEvent> events(TAP_CAPACITY);
    LineTap tap = {events.data(), TAP_CAPACITY, 0};
    uint64_t elapsed = 0;
    char why[200] = "";
    if (update_in_process(echo, false, options.unplug_after_ms, &tap, &elapsed, why, sizeof why) !=
        0) {
        printf("  %-14s FAILED: %s\n", echo ? "echo" : "no echo", why);
        return;
    }
    events.resize(tap.count);
    LineFloor f;
    line_floor(events, LineEnd{echo, true, 0, UPDATE_PAUSES}, &f);
    printf("  %-14s simulated %7.3f s  floor %7.3f s  ratio %.5f\n", echo ? "echo" : "no echo",
           double(elapsed) / 1e6, f.with_latency_us() / 1e6, double(elapsed) / f.with_latency_us());
}

// zt650-sim's state file as key=value pairs; the value of one key.
static std::string state_value(const std::string& path, const char* key) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    char line[256];
    std::string value;
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, n) == 0 && line[n] == '=') {
            value = line + n + 1;
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
                value.pop_back();
        }
    }
    fclose(f);
    return value;
}

static void run_on_pty(const UpdateCase& c, int run, UpdateRun* out) {
    std::string dir = make_temp_dir();
    if (dir.empty()) {
        snprintf(out->why, sizeof out->why, "no temporary directory");
        return;
    }
    std::string trace = dir + "/trace", state = dir + "/state", sim_err = dir + "/zt650-sim.err";
    int sim_out[2];
    if (pipe2(sim_out, O_CLOEXEC) != 0) {
        snprintf(out->why, sizeof out->why, "no pipe");
        return;
    }
    int err_fd = open(sim_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char unplug[16];
    snprintf(unplug, sizeof unplug, "%u", options.unplug_after_ms);
    pid_t sim = spawn({options.zt650_sim, "--profile", "en", "--pace", "real",
                       c.echo ? "--echo" : "--no-echo", "--unplug-after", unplug, "--replug-after",
                       "3600000", "--state-file", state, "--trace", trace},
                      -1, sim_out[1], err_fd);
    close(sim_out[1]);
    if (err_fd >= 0)
        close(err_fd);
    std::string first;
    double deadline = now_s() + 10;
    while (first.find('\n') == std::string::npos && now_s() < deadline) {
        pollfd p = {sim_out[0], POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buffer[256];
            ssize_t n = read(sim_out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            first.append(buffer, size_t(n));
        }
    }
    std::string pty = first.substr(0, first.find('\n'));
    if (pty.rfind("/dev/", 0) != 0) {
        snprintf(out->why, sizeof out->why, "zt650-sim offered no terminal (see %s)",
                 sim_err.c_str());
        kill(sim, SIGKILL);
        rusage ignored;
        reap(sim, &ignored, now_s() + 5);
        close(sim_out[0]);
        return;
    }

    // The program as a user starts it, its answer to the closing question
    // already typed.
    int in[2], prog_out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(prog_out, O_CLOEXEC) != 0) {
        snprintf(out->why, sizeof out->why, "no pipe");
        return;
    }
    ssize_t typed = write(in[1], "n\n", 2);
    (void)typed;
    close(in[1]);
    double t0 = now_s();
    pid_t pid =
        launch(JOB_EXEC, false, {options.tavorin, "--port", pty}, in[0], prog_out[1], prog_out[1]);
    close(in[0]);
    close(prog_out[1]);
    std::string text;
    bool ended = read_until_end(prog_out[0], &text, t0 + 300);
    JobResult res;
    job_result(pid, ended ? t0 + 310 : 0, &res);
    int status = res.status;
    close(prog_out[0]);
    out->wall_s = res.wall_s;
    out->cpu_s = cpu_of(res.ru);
    out->rss_kb = res.ru.ru_maxrss;
    out->wakes = res.ru.ru_nvcsw;

    kill(sim, SIGTERM);
    rusage sim_ru = {};
    reap(sim, &sim_ru, now_s() + 10);
    close(sim_out[0]);
    out->sim_cpu_s = cpu_of(sim_ru);

    char crc[16];
    snprintf(crc, sizeof crc, "0x%08X", sim_crc32(0, image_data, image_size));
    if (status != 0 || text.find("Update done o.k.") == std::string::npos ||
        text.find("Answer: No") == std::string::npos)
        snprintf(out->why, sizeof out->why, "tavorin ended with status %d before the update",
                 status);
    else if (state_value(state, "unit.s_version") != "0x013F" ||
             state_value(state, "unit.image_committed") != "1" ||
             state_value(state, "unit.image_crc32") != crc)
        snprintf(out->why, sizeof out->why, "the device does not hold the committed image");
    else
        out->ok = true;

    std::vector<LineEvent> events;
    if (out->ok && read_sim_trace(trace.c_str(), &events) != 0) {
        snprintf(out->why, sizeof out->why, "no trace");
        out->ok = false;
    }
    if (out->ok) {
        line_floor(events, LineEnd{c.echo, false, 2, 1}, &out->floor);
        // Nothing holds bytes back on a pseudo-terminal: no latency timer.
        out->floor_s = out->floor.without_latency_us() / 1e6;
    }
    if (options.keep_dir) {
        std::string kept =
            std::string(options.keep_dir) + "/" + c.name + "-" + std::to_string(run) + ".trace";
        if (rename(trace.c_str(), kept.c_str()) != 0)
            fprintf(stderr, "tavorin_perf: cannot keep %s: %s\n", kept.c_str(), strerror(errno));
    }
    remove_dir(dir);
}

static void keep_in_process_record(const UpdateCase& c, int run) {
    if (!options.keep_dir)
        return;
    std::string path =
        std::string(options.keep_dir) + "/" + c.name + "-" + std::to_string(run) + ".trace";
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return;
    for (uint32_t i = 0; i < tap_record->count; i++) {
        const LineEvent& e = tap_record->events[i];
        static const char marks[] = "><BE";
        fprintf(f, "%c %llu %02X\n", marks[e.kind & 3], (unsigned long long)e.t_us, e.byte);
    }
    fclose(f);
}

// ---------------------------------------------------------------------------
// Idle

struct IdleRun {
    bool ok;
    char why[200];
    double wall_s, cpu_s;
    long rss_kb, wakes;
};

// Runs tavorin with `args` for the given time, feeding nothing; `master`: a
// pseudo-terminal master whose output is read and thrown away meanwhile.
static void run_idle(const std::vector<std::string>& args, int master, const char* expected,
                     IdleRun* out) {
    int prog_out[2];
    if (pipe2(prog_out, O_CLOEXEC) != 0) {
        snprintf(out->why, sizeof out->why, "no pipe");
        return;
    }
    double t0 = now_s();
    pid_t pid = launch(JOB_EXEC, false, args, -1, prog_out[1], prog_out[1]);
    close(prog_out[1]);
    std::string text;
    read_until_end(prog_out[0], &text, t0 + options.idle_seconds, master);
    if (pid > 0)
        kill(pid, SIGTERM);
    read_until_end(prog_out[0], &text, now_s() + 5, master);
    JobResult res;
    job_result(pid, now_s() + 5, &res);
    close(prog_out[0]);
    out->wall_s = res.wall_s;
    out->cpu_s = cpu_of(res.ru);
    out->rss_kb = res.ru.ru_maxrss;
    out->wakes = res.ru.ru_nvcsw;
    if (text.find(expected) == std::string::npos)
        snprintf(out->why, sizeof out->why, "tavorin did not show \"%s\"", expected);
    else
        out->ok = true;
}

static void idle_adapter(IdleRun* out) {
    glob_t g = {};
    if (glob("/sys/class/tty/ttyUSB*", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        fprintf(stderr, "tavorin_perf: a ttyUSB device is present; the program may find it\n");
    globfree(&g);
    run_idle({options.tavorin}, -1, "Insert USB adapter please.", out);
}

static void idle_device(IdleRun* out) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !ptsname(master)) {
        snprintf(out->why, sizeof out->why, "no pseudo-terminal");
        return;
    }
    std::string slave = ptsname(master);
    // Held open here, so that the program's closing and reopening never
    // hangs the terminal up.
    int hold = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t = {};
    if (hold >= 0 && tcgetattr(hold, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(hold, TCSANOW, &t);
    }
    run_idle({options.tavorin, "--port", slave}, master, "Device searching...", out);
    close(hold);
    close(master);
}

static void reference_loop(IdleRun* out) {
    JobResult res;
    job_result(launch(JOB_SLEEP_LOOP, false), now_s() + options.reference_seconds + 30, &res);
    out->wall_s = res.wall_s;
    out->cpu_s = cpu_of(res.ru);
    out->rss_kb = res.ru.ru_maxrss;
    out->wakes = res.ru.ru_nvcsw;
    out->ok = res.status == 0;
}

// ---------------------------------------------------------------------------
// Report

static double percent(double part, double whole) {
    return whole > 0 ? 100.0 * part / whole : 0;
}

static void print_run(const UpdateCase& c, int run, const UpdateRun& r) {
    if (!r.ok) {
        printf("  %-14s run %d: FAILED: %s\n", c.name, run, r.why);
        return;
    }
    printf("  %-14s run %d: wall %7.3f s  floor %7.3f s  ratio %.4f  CPU %.3f s (%.2f %%)  "
           "wake-ups %ld  peak RSS %ld KiB",
           c.name, run, r.wall_s, r.floor_s, r.ratio, r.cpu_s, percent(r.cpu_s, r.wall_s), r.wakes,
           r.rss_kb);
    if (c.pty)
        printf("  [zt650-sim CPU %.3f s]", r.sim_cpu_s);
    printf("\n");
    fflush(stdout);
}

static void print_floor(const UpdateCase& c, const UpdateRun& r) {
    const LineFloor& f = r.floor;
    printf("  %s: line %.3f s + device %.3f s + waits %.3f s = %.3f s; latency timer %.3f s; "
           "with it %.3f s%s\n",
           c.name, f.line_us / 1e6, f.device_us / 1e6, f.waits_us / 1e6,
           f.without_latency_us() / 1e6, f.latency_us / 1e6, f.with_latency_us() / 1e6,
           c.pty ? " (would be, through an FT232R)" : "");
    printf("    %llu bytes to the device, %llu from it; %d frames: %d answered, %d unanswered, "
           "%d identity attempts waiting for an echo; pings: %d searching, %d resynchronising, "
           "%d in %d silence rounds; %d breaks\n",
           (unsigned long long)f.bytes_to_device, (unsigned long long)f.bytes_from_device, f.frames,
           f.answered, f.unanswered, f.failed_identity, f.pings_search, f.pings_resync,
           f.pings_tail, f.tail_rounds, f.breaks);
    if (f.anomalies)
        printf("    NOTE: %d things a clean run does not hold, first: %s\n", f.anomalies,
               f.anomaly);
}

static void print_idle(const char* name, const IdleRun& r) {
    if (!r.ok) {
        printf("  %-14s FAILED: %s\n", name, r.why);
        return;
    }
    printf("  %-14s %6.1f s: CPU %.3f s = %.3f %% of wall, wake-ups %ld (%.1f us each), peak RSS "
           "%ld KiB\n",
           name, r.wall_s, r.cpu_s, percent(r.cpu_s, r.wall_s), r.wakes,
           r.wakes ? r.cpu_s / double(r.wakes) * 1e6 : 0.0, r.rss_kb);
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (parse_options(argc, argv) != 0)
        return 2;
    signal(SIGPIPE, SIG_IGN);
    // The shared record and the launcher come first, while the benchmark is
    // small (see "The launcher").
    void* shared =
        mmap(nullptr, sizeof(TapRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    tap_record = shared == MAP_FAILED ? nullptr : static_cast<TapRecord*>(shared);
    if (!tap_record || !start_launcher()) {
        fprintf(stderr, "tavorin_perf: cannot set up\n");
        return 1;
    }
    load_image();
    if (options.keep_dir)
        mkdir(options.keep_dir, 0755);

    bool failed = false;
    IdleRun reference = {};
    if (wanted("reference")) {
        printf("Reference: a bare loop of 1 ms sleeps for %d s\n", options.reference_seconds);
        reference_loop(&reference);
        print_idle("sleep loop", reference);
    }
    if (wanted("virtual")) {
        printf("\nThe update on the virtual clock (the program costing no time of its own)\n");
        run_virtual(true);
        run_virtual(false);
    }
    double per_wake =
        reference.ok && reference.wakes ? reference.cpu_s / double(reference.wakes) : 0;

    // Update runs, the cases taking turns so that a slow spell of the
    // machine does not fall on one case only.
    std::vector<UpdateRun> runs[CASE_COUNT];
    bool any_update = false;
    for (const UpdateCase& c : UPDATE_CASES)
        any_update = any_update || wanted(c.name);
    if (any_update)
        printf("\nOne complete update of the en device at 38400 baud, %d run(s) per case\n",
               options.runs);
    for (int run = 1; run <= options.runs; run++) {
        for (int k = 0; k < CASE_COUNT; k++) {
            const UpdateCase& c = UPDATE_CASES[k];
            if (!wanted(c.name))
                continue;
            UpdateRun r = {};
            if (c.pty) {
                run_on_pty(c, run, &r);
            } else {
                run_in_process(c, &r);
                keep_in_process_record(c, run);
            }
            if (r.ok)
                r.ratio = r.floor_s > 0 ? r.wall_s / r.floor_s : 0;
            failed = failed || !r.ok;
            print_run(c, run, r);
            runs[k].push_back(r);
        }
    }

    if (any_update) {
        printf("\nSummary (median / worst of the runs; the ratio is wall over the floor that "
               "applies: with the latency timer in process, without on a pty)\n");
        printf("  %-30s %15s %17s %17s %9s\n", "case", "wall s", "wall/floor", "CPU % of wall",
               "peak RSS");
        for (int k = 0; k < CASE_COUNT; k++) {
            std::vector<UpdateRun> ok;
            for (const UpdateRun& r : runs[k])
                if (r.ok)
                    ok.push_back(r);
            if (ok.empty())
                continue;
            auto median_of = [&](auto key) {
                std::vector<double> v;
                for (const UpdateRun& r : ok)
                    v.push_back(key(r));
                std::sort(v.begin(), v.end());
                size_t n = v.size();
                return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
            };
            auto worst_of = [&](auto key) {
                double w = 0;
                for (const UpdateRun& r : ok)
                    w = std::max(w, key(r));
                return w;
            };
            auto wall = [](const UpdateRun& r) { return r.wall_s; };
            auto ratio = [](const UpdateRun& r) { return r.ratio; };
            auto cpu = [](const UpdateRun& r) { return percent(r.cpu_s, r.wall_s); };
            auto rss = [](const UpdateRun& r) { return double(r.rss_kb); };
            printf("  %-30s %7.3f %7.3f  %8.4f %8.4f  %8.2f %8.2f  %5.0f KiB\n",
                   UPDATE_CASES[k].label, median_of(wall), worst_of(wall), median_of(ratio),
                   worst_of(ratio), median_of(cpu), worst_of(cpu), worst_of(rss));
        }
        printf("\nFloors of the last run of each case\n");
        for (int k = 0; k < CASE_COUNT; k++)
            if (!runs[k].empty() && runs[k].back().ok)
                print_floor(UPDATE_CASES[k], runs[k].back());
        if (per_wake > 0) {
            printf("\nWake-ups: the loop of bare 1 ms sleeps above costs %.1f us of CPU each on "
                   "this machine.\n",
                   per_wake * 1e6);
            for (int k = 0; k < CASE_COUNT; k++) {
                if (runs[k].empty() || !runs[k].back().ok)
                    continue;
                const UpdateRun& r = runs[k].back();
                double waking = double(r.wakes) * per_wake;
                printf("  %-14s %ld wake-ups would cost %.3f s (%.2f %% of wall) at that rate; the "
                       "run took %.3f s (%.2f %%)\n",
                       UPDATE_CASES[k].name, r.wakes, waking, percent(waking, r.wall_s), r.cpu_s,
                       percent(r.cpu_s, r.wall_s));
            }
        }
    }

    static const struct {
        const char* name;
        const char* label;
        void (*run)(IdleRun*);
    } IDLE_CASES[] = {{"idle-adapter", "for an adapter", idle_adapter},
                      {"idle-device", "for a device", idle_device}};
    bool any_idle = false;
    for (const auto& c : IDLE_CASES)
        any_idle = any_idle || wanted(c.name);
    if (any_idle)
        printf("\nIdle: the program waiting, %d s a run, %d run(s) per case\n",
               options.idle_seconds, options.runs);
    std::vector<double> idle_percent[2];
    for (int run = 1; run <= options.runs; run++) {
        for (int k = 0; k < 2; k++) {
            if (!wanted(IDLE_CASES[k].name))
                continue;
            IdleRun r = {};
            IDLE_CASES[k].run(&r);
            failed = failed || !r.ok;
            print_idle(IDLE_CASES[k].label, r);
            if (r.ok)
                idle_percent[k].push_back(percent(r.cpu_s, r.wall_s));
        }
    }
    for (int k = 0; k < 2; k++) {
        std::vector<double>& v = idle_percent[k];
        if (v.empty())
            continue;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        printf("  %-14s CPU %% of wall: median %.3f, worst %.3f\n", IDLE_CASES[k].label, median,
               v.back());
    }
    return failed ? 1 : 0;
}
