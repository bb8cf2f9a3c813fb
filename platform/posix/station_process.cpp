#include "platform/posix/station_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static void close_fd(int* fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

bool station_start(StationProcess* p, const std::string& program,
                   const std::vector<std::string>& args) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A station never outlives its supervisor: a supervisor killed
        // outright must not leave stations holding their ports.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // The supervisor's own handling of these is not the station's.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    if (pid < 0) {
        close(out[0]);
        close(in[1]);
        return false;
    }
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    p->pid = pid;
    p->events_fd = out[0];
    p->answers_fd = in[1];
    p->partial.clear();
    p->skipping = false;
    p->skipping = false;
    return true;
}

// Takes the whole lines out of the bytes read so far; a line that grows past
// the bound is handed out cut and the rest of it dropped.
static void take_lines(StationProcess* p, std::vector<std::string>* lines, int* cut) {
    size_t start = 0;
    for (;;) {
        size_t nl = p->partial.find('\n', start);
        if (p->skipping) {
            if (nl == std::string::npos) {
                start = p->partial.size();
                break;
            }
            p->skipping = false;
            start = nl + 1;
            continue;
        }
        size_t end = nl == std::string::npos ? p->partial.size() : nl;
        if (end - start > STATION_LINE_MOST) {
            lines->push_back(p->partial.substr(start, STATION_LINE_MOST));
            if (cut)
                (*cut)++;
            p->skipping = nl == std::string::npos;
            start = nl == std::string::npos ? p->partial.size() : nl + 1;
            continue;
        }
        if (nl == std::string::npos)
            break;
        lines->push_back(p->partial.substr(start, nl - start));
        start = nl + 1;
    }
    p->partial.erase(0, start);
}

bool station_read_lines(StationProcess* p, std::vector<std::string>* lines, int* cut) {
    if (p->events_fd < 0)
        return false;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(p->events_fd, buffer, sizeof buffer);
        if (n > 0) {
            p->partial.append(buffer, size_t(n));
            if (p->partial.size() > STATION_LINE_MOST)
                take_lines(p, lines, cut);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        bool open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        take_lines(p, lines, cut);
        if (!open) {
            // What was left without a line end is still worth showing.
            if (!p->partial.empty() && !p->skipping)
                lines->push_back(p->partial);
            p->partial.clear();
            p->skipping = false;
            close_fd(&p->events_fd);
        }
        return open;
    }
}

void station_write(StationProcess* p, const std::string& line) {
    if (p->answers_fd < 0)
        return;
    // A station that ended meanwhile takes no answer; nothing to do then.
    ssize_t n = write(p->answers_fd, line.data(), line.size());
    (void)n;
}

void station_stop(StationProcess* p, bool at_once) {
    if (p->pid > 0)
        kill(p->pid, at_once ? SIGKILL : SIGTERM);
}

bool station_has_ended(const StationProcess* p) {
    if (p->pid <= 0)
        return false;
    siginfo_t info = {};
    if (waitid(P_PID, id_t(p->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == p->pid;
}

bool station_reap(StationProcess* p, int* wait_status) {
    if (p->pid <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(p->pid, &status, WNOHANG);
    if (r != p->pid)
        return false;
    if (wait_status)
        *wait_status = status;
    p->pid = -1;
    close_fd(&p->events_fd);
    close_fd(&p->answers_fd);
    p->partial.clear();
    p->skipping = false;
    return true;
}
