// Helpers for the tty tests: pseudo-terminal pairs, temporary trees, and
// waiting (with generous limits) for bytes to show up.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "adapter/d2xx.h"

// Generous: the machine may pause a process for 100 ms now and then.
constexpr int WAIT_LIMIT_MS = 3000;

inline uint64_t test_now_ms() {
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

inline void pause_ms(int ms) {
    timespec ts = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// A pseudo-terminal opened by the test: the test holds the master, the code
// under test opens the slave by its path.
struct PtyPair {
    int master = -1;
    std::string slave;

    PtyPair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slave = ptsname(master);
        termios t = {};
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPair() { close_master(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    void close_master() {
        if (master >= 0)
            close(master);
        master = -1;
    }

    // Reads until `count` bytes came or the limit passed.
    std::vector<uint8_t> read_bytes(size_t count, int limit_ms = WAIT_LIMIT_MS) const {
        std::vector<uint8_t> got;
        uint64_t start = test_now_ms();
        while (got.size() < count && test_now_ms() - start < uint64_t(limit_ms)) {
            pollfd pfd = {master, POLLIN, 0};
            if (poll(&pfd, 1, 20) > 0 && (pfd.revents & POLLIN)) {
                uint8_t buffer[4096];
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n > 0)
                    got.insert(got.end(), buffer, buffer + n);
            }
        }
        return got;
    }

    // Whatever is waiting now, after a short pause for stragglers.
    std::vector<uint8_t> drain(int settle_ms = 50) const {
        pause_ms(settle_ms);
        std::vector<uint8_t> got;
        uint8_t buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0)
            got.insert(got.end(), buffer, buffer + n);
        return got;
    }
};

// A temporary directory, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/tty_tests.XXXXXX";
        if (mkdtemp(name))
            path = name;
    }
    ~TempDir() {
        if (!path.empty()) {
            std::string cmd = "rm -rf '" + path + "'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", path.c_str());
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline bool make_dirs(const std::string& path) {
    std::string cmd = "mkdir -p '" + path + "'";
    return system(cmd.c_str()) == 0;
}

inline bool write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    fputs(text.c_str(), f);
    return fclose(f) == 0;
}

inline std::string read_file(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    fclose(f);
    return text;
}

// Polls FT_GetStatus until at least `count` bytes wait or the limit passed;
// returns the last count seen.
inline FT_DWORD wait_rx(FT_HANDLE h, FT_DWORD count, int limit_ms = WAIT_LIMIT_MS) {
    uint64_t start = test_now_ms();
    FT_DWORD rx = 0, tx = 0, ev = 0;
    for (;;) {
        d2xx.FT_GetStatus(h, &rx, &tx, &ev);
        if (rx >= count || test_now_ms() - start >= uint64_t(limit_ms))
            return rx;
        pause_ms(2);
    }
}
