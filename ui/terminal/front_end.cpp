#include "ui/terminal/front_end.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "adapter/d2xx_tty.h"
#include "worker/update_cycle.h"

std::atomic<bool> exit_requested{false};
volatile sig_atomic_t caught_signal = 0;

static int wake_pipe[2] = {-1, -1};

static void on_signal(int sig) {
    caught_signal = sig;
    wake_ui();
}

int front_end_start() {
    if (pipe(wake_pipe) != 0)
        return -1;
    for (int fd : wake_pipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // SIGPIPE is raised on the thread that wrote, the worker, and only
    // noted there: its write fails with EPIPE and the UI thread ends the
    // program with 128 + SIGPIPE, as the default action would, but with the
    // port released.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(sig, &action, nullptr);
    return 0;
}

void wake_ui() {
    int saved = errno;
    char byte = 1;
    // A full pipe already holds a wake-up; losing this one is harmless.
    ssize_t n = write(wake_pipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

WakeReason wait_for_wake(int fd, int timeout_ms) {
    struct pollfd fds[2] = {{wake_pipe[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int n = poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
    if (n <= 0)
        return WAKE_NO_INPUT;
    if (fds[0].revents & POLLIN) {
        char drain[64];
        while (read(wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    if (fd < 0)
        return WAKE_NO_INPUT;
    // A hung-up terminal reports this on every poll, at once: it is not a key.
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))
        return WAKE_HANG_UP;
    return (fds[1].revents & POLLIN) ? WAKE_INPUT : WAKE_NO_INPUT;
}

void end_program(int status) {
    d2xx_tty_release_ports();
    _exit(status);
}

static void* worker_thread(void*) {
    worker_main();
    return nullptr;
}

int start_worker() {
    // The thread inherits the mask in force when it is created: block the
    // signals here so that only the UI thread is interrupted by them (and
    // ncurses sees SIGWINCH on the thread that reads the keys).
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH})
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    pthread_t worker;
    int r = pthread_create(&worker, nullptr, worker_thread, nullptr);
    if (r == 0)
        pthread_detach(worker);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return r;
}

void request_exit() {
    exit_requested = true;
    wake_ui();
}

void one_line(const char* text, char* out, size_t out_size) {
    size_t o = 0;
    for (size_t i = 0; text[i] && o + 1 < out_size; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && text[i + 1] == '\n')
            i++;
        out[o++] = c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    out[o] = 0;
}
