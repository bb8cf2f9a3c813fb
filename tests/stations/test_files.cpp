#include "test_files.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

TempFolder::TempFolder() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/tavorin-stations-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

static int remove_entry(const char* p, const struct stat*, int, struct FTW*) {
    return remove(p);
}

TempFolder::~TempFolder() {
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    close(fd);
    return text;
}

void write_file(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path);
    if (write(fd, text.data(), text.size()) != ssize_t(text.size())) {
        close(fd);
        throw std::runtime_error("cannot write " + path);
    }
    close(fd);
}

int run_program(const std::string& program, const std::string& arg1, const std::string& arg2,
                std::string* out, std::string* err, long* max_rss_kib) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        std::string a0 = program, a1 = arg1, a2 = arg2;
        char* argv[] = {a0.data(), a1.empty() ? nullptr : a1.data(),
                        a2.empty() ? nullptr : a2.data(), nullptr};
        execv(a0.c_str(), argv);
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* into[2] = {out, err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, 20000) <= 0)
            break;
        for (int k = 0; k < 2; k++) {
            if (fds[k].fd < 0 || !fds[k].revents)
                continue;
            char buffer[4096];
            ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[k]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[k].fd);
                fds[k].fd = -1;
                open_count--;
            }
        }
    }
    // Still writing after the time limit: it is stuck, and fails its test.
    if (open_count > 0 && pid > 0)
        kill(pid, SIGKILL);
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    struct rusage usage = {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return -1;
    if (max_rss_kib)
        *max_rss_kib = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

SummaryRun summarize_file(const std::string& path) {
    SummaryRun r{};
    r.units = -1;
    r.status = run_program(TAVORIN_PATH, "--summary", path, &r.out, &r.err, &r.max_rss_kib);
    sscanf(r.out.c_str(), "Units: %ld", &r.units);
    size_t skipped = r.out.find("\nSkipped: ");
    if (skipped != std::string::npos)
        sscanf(r.out.c_str() + skipped, "\nSkipped: %ld malformed, %ld torn", &r.malformed,
               &r.torn);
    return r;
}
