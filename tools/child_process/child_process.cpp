#include "tools/child_process/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Where a child's standard streams go.
struct ChildStreams {
    bool with_stdin; // standard input a pipe the test writes to, else /dev/null
    int out;         // standard output onto this descriptor; -1: a pipe the test reads
    const char* tty; // all three on this terminal, in a session of its own; null: none
};

static int spawn(ChildProcess* c, const std::vector<std::string>& argv, const ChildStreams& how) {
    *c = {};
    c->pid = -1;
    c->in_fd = c->out_fd = c->err_fd = -1;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (!how.tty && ((how.with_stdin && pipe2(in, O_CLOEXEC) != 0) ||
                     (how.out < 0 && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0))
        return -1;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Built before the fork: the child only makes system calls.
    static char term[] = "TERM=xterm";
    std::vector<char*> env;
    for (char** e = environ; *e; e++) {
        if (!how.tty || strncmp(*e, "TERM=", 5) != 0)
            env.push_back(*e);
    }
    if (how.tty)
        env.push_back(term);
    env.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (how.tty) {
            // O_NOCTTY: the new session gets no controlling terminal.
            setsid();
            int fd = open(how.tty, O_RDWR | O_NOCTTY);
            if (fd < 0)
                _exit(127);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
        } else {
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(how.with_stdin ? in[0] : null_fd, 0);
            dup2(how.out >= 0 ? how.out : out[1], 1);
            dup2(err[1], 2);
        }
        // The test runner may have signals blocked or ignored; the child
        // starts with the defaults, as from a shell.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    c->pid = pid;
    if (how.tty)
        return 0;
    if (how.with_stdin) {
        close(in[0]);
        c->in_fd = in[1];
    }
    if (how.out < 0) {
        close(out[1]);
        c->out_fd = out[0];
        fcntl(c->out_fd, F_SETFL, O_NONBLOCK);
    }
    close(err[1]);
    c->err_fd = err[0];
    fcntl(c->err_fd, F_SETFL, O_NONBLOCK);
    return 0;
}

int child_start(ChildProcess* c, const std::vector<std::string>& argv, bool with_stdin) {
    return spawn(c, argv, {with_stdin, -1, nullptr});
}

int child_start_writing_to(ChildProcess* c, const std::vector<std::string>& argv, int out) {
    return spawn(c, argv, {false, out, nullptr});
}

int child_start_on_terminal(ChildProcess* c, const std::vector<std::string>& argv,
                            const std::string& tty_path) {
    return spawn(c, argv, {false, -1, tty_path.c_str()});
}

long long child_cpu_ms_now(const ChildProcess* c) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(c->pid));
    FILE* f = fopen(path, "r");
    if (!f)
        return -1;
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    // After the command's name, which may hold anything: state is field 3,
    // utime and stime are fields 14 and 15.
    const char* p = strrchr(text, ')');
    unsigned long long utime = 0, stime = 0;
    if (!p || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                     &stime) != 2)
        return -1;
    long ticks = sysconf(_SC_CLK_TCK);
    return static_cast<long long>((utime + stime) * 1000 / static_cast<unsigned long long>(ticks));
}

// Reads what is there from fd into text; false at the end of the stream.
static bool drain(int fd, std::string* text) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text->append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EINTR;
    }
}

// Waits up to timeout_ms for output on either stream and collects it; a
// stream that has ended is closed.
static void collect(ChildProcess* c, int timeout_ms) {
    int* fds_of[2] = {&c->out_fd, &c->err_fd};
    std::string* text_of[2] = {&c->out_buffer, &c->err_text};
    struct pollfd fds[2];
    int which[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; i++) {
        if (*fds_of[i] < 0)
            continue;
        fds[count] = {*fds_of[i], POLLIN, 0};
        which[count++] = i;
    }
    if (count == 0)
        return;
    poll(fds, count, timeout_ms);
    for (nfds_t k = 0; k < count; k++) {
        int i = which[k];
        if (fds[k].revents && !drain(*fds_of[i], text_of[i])) {
            close(*fds_of[i]);
            *fds_of[i] = -1;
        }
    }
}

bool child_read_line(ChildProcess* c, std::string* line, int timeout_ms) {
    long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        size_t end = c->out_buffer.find('\n');
        if (end != std::string::npos) {
            *line = c->out_buffer.substr(0, end);
            c->out_buffer.erase(0, end + 1);
            return true;
        }
        long long left = deadline - monotonic_ms();
        if (left <= 0 || c->out_fd < 0)
            return false;
        collect(c, static_cast<int>(left));
    }
}

void child_write(ChildProcess* c, const std::string& text) {
    if (c->in_fd < 0)
        return;
    ssize_t n = write(c->in_fd, text.data(), text.size());
    (void)n;
}

void child_close_stdin(ChildProcess* c) {
    if (c->in_fd >= 0)
        close(c->in_fd);
    c->in_fd = -1;
}

static bool reap(ChildProcess* c, int options) {
    if (c->exited)
        return true;
    int wstatus = 0;
    pid_t r = wait4(c->pid, &wstatus, options, &c->usage);
    if (r != c->pid)
        return false;
    c->exited = true;
    c->status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    const rusage& u = c->usage;
    c->cpu_ms = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL +
                (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
    return true;
}

bool child_wait(ChildProcess* c, int timeout_ms) {
    long long deadline = monotonic_ms() + timeout_ms;
    while (!reap(c, WNOHANG)) {
        if (monotonic_ms() >= deadline)
            return false;
        if (c->out_fd >= 0 || c->err_fd >= 0)
            collect(c, 20);
        else
            usleep(20000);
    }
    if (c->err_fd >= 0)
        drain(c->err_fd, &c->err_text);
    return true;
}

void child_stop(ChildProcess* c) {
    if (c->pid > 0 && !c->exited) {
        kill(c->pid, SIGKILL);
        reap(c, 0);
    }
    for (int* fd : {&c->in_fd, &c->out_fd, &c->err_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

int run_program(const std::vector<std::string>& argv, std::string* out, std::string* err,
                int timeout_ms) {
    ChildProcess c;
    if (child_start(&c, argv, false) != 0)
        return -1;
    long long deadline = monotonic_ms() + timeout_ms;
    while (c.out_fd >= 0 && monotonic_ms() < deadline)
        collect(&c, 50);
    bool ended = child_wait(&c, static_cast<int>(deadline - monotonic_ms()));
    if (c.err_fd >= 0)
        drain(c.err_fd, &c.err_text);
    *out = c.out_buffer;
    *err = c.err_text;
    int status = ended ? c.status : -1;
    child_stop(&c);
    return status;
}
