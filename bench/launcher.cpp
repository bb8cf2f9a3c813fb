/*
 * Runs each measured job in a child of a separate launcher process, which the benchmark talks to
 * over a sequenced-packet socket pair. launch sends one JobRequest with the job's three standard
 * streams attached as SCM_RIGHTS descriptors. The launcher forks, answers first with the child's
 * process id, then waits for it and answers again with a JobResult holding status, wall time and
 * usage. The launcher handles one job at a time, so each launch needs its job_result before the
 * next launch. The remaining helpers read output under a deadline, pick a key out of a state file
 * and open a raw pseudo-terminal.
 */
#include "bench/launcher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "bench/perf_options.h"
#include "bench/update_run.h"
#include "platform/clock.h"

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// User plus system time: 1 s 500000 us user and 0 s 250000 us system give 1.75.
double cpu_of(const rusage& ru) {
    return double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6 +
           double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6;
}

// Reads fd into text until it ends (true) or the deadline passes (false).
// `also`: a second descriptor whose bytes are read and thrown away.
bool read_until_end(int fd, std::string* text, double deadline, int also) {
    for (;;) {
        double left = deadline - now_s();
        if (left <= 0)
            return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {also, POLLIN, 0}};
        // The extra millisecond keeps a remainder under 1 ms from becoming a zero time-out, so the
        // loop waits instead of spinning; the second descriptor is polled only when one was given.
        int n = poll(fds, also >= 0 ? 2 : 1, int(left * 1000) + 1);
        // On EINTR the revents are still zero, so the loop simply polls again with the time that
        // is left.
        if (n < 0 && errno != EINTR)
            return false;
        char buffer[4096];
        if (also >= 0 && (fds[1].revents & POLLIN)) {
            ssize_t got = read(also, buffer, sizeof buffer);
            (void)got;
        }
        // A hang-up or error counts too: the read then returns 0 or less, which ends the stream
        // with true.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                return true;
            // Past about 1 MiB the bytes are still read but dropped, so the stream keeps draining.
            if (text->size() < (1u << 20))
                text->append(buffer, size_t(got));
        }
    }
}

// The in-process run writes its byte record here, shared with the benchmark.

TapRecord* tap_record = nullptr;

struct JobRequest {
    int kind;
    int echo;        // JOB_IN_PROCESS
    char args[4096]; // JOB_EXEC: each argument ended by a NUL, then an empty one
};

static int launcher = -1; // the benchmark's end of the launcher's socket

// One update in process on the real clock, recorded into tap_record.
[[noreturn]] static void in_process_job(bool echo) {
    // tap_record must already point at memory shared with the benchmark, or the record stays in
    // this child.
    TapRecord* r = tap_record;
    LineTap tap = {r->events, TAP_CAPACITY, 0};
    uint64_t elapsed = 0;
    r->ok = update_in_process(echo, true, perf_options.unplug_after_ms, &tap, &elapsed, r->why,
                              sizeof r->why) == 0;
    // Clamped so the reader of the record never goes past events.
    r->count = tap.count < TAP_CAPACITY ? tap.count : TAP_CAPACITY;
    // _exit skips atexit handlers and stdio flushing inherited from the launcher.
    _exit(0);
}

// The cost of waking up every millisecond and doing nothing else, on this
// machine: what the design's 1 ms polling costs at the least.
[[noreturn]] static void sleep_loop_job() {
    clock_table = real_clock;
    uint32_t start = tick_ms();
    while (ms_between(start, tick_ms()) < uint32_t(perf_options.reference_seconds) * 1000u)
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
        // MSG_CMSG_CLOEXEC closes the received descriptors at exec, except the copies dup2 places
        // on 0 to 2; a closed peer (0) ends the launcher.
        if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) <= 0)
            _exit(0);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                memcpy(fds, CMSG_DATA(c), sizeof fds);
        // Forces a terminator so the argument walk below stays inside the buffer.
        req.args[sizeof req.args - 1] = 0;
        // Taken before the fork, so wall_s includes the fork itself.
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
            // Reached only when execv returns, i.e. the program could not be started.
            _exit(127);
        }
        // The launcher keeps no copy of the job's streams.
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        // The id goes out before the wait so launch can return while the job runs; a failed fork
        // sends -1 and leaves status at -1.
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

bool start_launcher() {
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
pid_t launch(int kind, bool echo, const std::vector<std::string>& args, int in_fd, int out_fd,
             int err_fd) {
    JobRequest req = {};
    req.kind = kind;
    req.echo = echo;
    size_t used = 0;
    for (const std::string& a : args) {
        // The 2 leaves room for this argument's NUL and the closing empty one: used 4000 and 94
        // characters give 4096, which fits, leaving byte 4095 zero.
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
    // The recv blocks until the launcher has forked.
    if (sendmsg(launcher, &msg, 0) != ssize_t(sizeof req) ||
        recv(launcher, &pid, sizeof pid, 0) != ssize_t(sizeof pid))
        pid = -1;
    // The launcher received its own copies, so this one can go.
    close(null_fd);
    return pid;
}

// Waits for a job's end, killing it if the deadline passes first. False when
// the launcher did not answer.
bool job_result(pid_t pid, double deadline, JobResult* out) {
    *out = {};
    out->status = -1;
    if (pid <= 0)
        return false;
    pollfd p = {launcher, POLLIN, 0};
    double left = deadline - now_s();
    // After the kill the launcher's wait4 returns and it still sends the result, which the recv
    // below blocks for.
    if (left <= 0 || poll(&p, 1, int(left * 1000) + 1) <= 0)
        kill(pid, SIGKILL);
    return recv(launcher, out, sizeof *out, 0) == ssize_t(sizeof *out);
}

// The last matching line wins; a line longer than 255 characters is read in pieces, and a piece
// can match on its own.
std::string state_value(const std::string& path, const char* key) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    char line[256];
    std::string value;
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f)) {
        // The key must be followed directly by '=', so key "ab" does not match "abc=1".
        if (strncmp(line, key, n) == 0 && line[n] == '=') {
            value = line + n + 1;
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
                value.pop_back();
        }
    }
    fclose(f);
    return value;
}

bool silent_terminal_open(SilentTerminal* t) {
    t->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t->master < 0 || grantpt(t->master) != 0 || unlockpt(t->master) != 0 || !ptsname(t->master))
        return false;
    t->path = ptsname(t->master);
    // Failing to open or set up the far side still returns true, with hold left at -1.
    t->hold = open(t->path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios attr = {};
    if (t->hold >= 0 && tcgetattr(t->hold, &attr) == 0) {
        cfmakeraw(&attr);
        tcsetattr(t->hold, TCSANOW, &attr);
    }
    return true;
}

void silent_terminal_close(SilentTerminal* t) {
    if (t->hold >= 0)
        close(t->hold);
    if (t->master >= 0)
        close(t->master);
    // Reset so a second close call closes nothing.
    t->hold = t->master = -1;
}
