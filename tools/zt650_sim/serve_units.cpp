// How a unit meets its terminal. A pseudo-terminal is not a cable:
//  - It cannot hold the program's write back, so the echo (when on) goes back
//    the moment the bytes are read. The device's reception is paced instead:
//    a byte counts as received one byte time (1/3840 s) after the one before,
//    counted from the moment the first byte of a run was read.
//  - It cannot carry a break. Bridge mode therefore also ends after 150 ms of
//    silence following the module's "R6"; the program's break is always
//    followed by a 200 ms pause.
//
// The device is handed the program's bytes as soon as they are read, each
// with the instant it reaches the device; everything the device does
// carries its own instant, so its answers leave exactly when they would
// have, and the loop does not wake for every byte of a long frame. With
// real pacing the state file may show a frame up to its time on the line
// (0.54 s for the longest) before its last byte would have arrived.
#include "tools/zt650_sim/serve_units.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include "sim/far_end.h"
#include "sim/zt650.h"
#include "tools/zt650_sim/state_file.h"

// ---------------------------------------------------------------------------
// Time, on the simulator's own line: microseconds since start, the same for
// every unit.

static uint64_t clock_start_us = 0;

static uint64_t monotonic_us() {
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

static uint64_t now_us() {
    return monotonic_us() - clock_start_us;
}

// ---------------------------------------------------------------------------
// The line in both directions. Bytes wait in a queue with the moment they
// reach the other end.

static const uint32_t QUEUE_SIZE = 1u << 16;

struct ByteQueue {
    uint8_t bytes[QUEUE_SIZE];
    uint64_t at_us[QUEUE_SIZE];
    uint32_t head, count;
    uint64_t line_free_us; // the end of the last byte queued at the line rate
    uint64_t last_at_us;
};

static bool queue_push(ByteQueue* q, uint8_t byte, uint64_t at_us) {
    if (q->count == QUEUE_SIZE)
        return false;
    if (at_us < q->last_at_us)
        at_us = q->last_at_us; // a queue never goes back in time
    uint32_t tail = (q->head + q->count) % QUEUE_SIZE;
    q->bytes[tail] = byte;
    q->at_us[tail] = at_us;
    q->count++;
    q->last_at_us = at_us;
    return true;
}

static uint64_t queue_next_at(const ByteQueue* q) {
    return q->count ? q->at_us[q->head] : SIM_NEVER;
}

static void queue_pop(ByteQueue* q) {
    q->head = (q->head + 1) % QUEUE_SIZE;
    q->count--;
}

// ---------------------------------------------------------------------------
// One unit: its bench, its terminal and its files.

struct ServedUnit {
    uint32_t number; // 1-based, the order of the paths printed
    int master_fd, keep_fd;
    ByteQueue to_device;  // what the program wrote, arriving at the device
    ByteQueue to_program; // what the device sends, due at the program
    Zt650Bench bench;
    SimFarEnd far_end;
    SimSink sink;

    // Bytes on their way to the program that the terminal has not taken
    // yet: a busy program may leave its input full for a moment, and
    // nothing it is owed may be lost then. Once nobody holds the other side
    // (the program has closed the port), bytes are dropped, as on a cable
    // whose adapter is closed.
    uint8_t pending_out[65536];
    uint32_t pending_len;
    uint64_t hung_up_until_us; // nobody holds the terminal: not polled until then

    FILE* trace;
    uint32_t frames_traced;
    char state_path[SIM_PATH_SIZE];
    uint32_t units_updated;
    StateFingerprint shown;
    bool was_plugged;
    bool finished; // --exit-after reached: the bench rests as it is
};

static const SimOptions* opts = nullptr;

// The device's bytes towards the program, as the far end's sink.
static uint64_t send_to_program(void* ctx, const uint8_t* bytes, uint32_t count,
                                uint64_t not_before_us) {
    ServedUnit* u = static_cast<ServedUnit*>(ctx);
    ByteQueue* q = &u->to_program;
    uint64_t start = not_before_us > q->line_free_us ? not_before_us : q->line_free_us;
    for (uint32_t k = 0; k < count; k++) {
        uint64_t at = opts->real_pace ? sim_byte_end_us(start, k) : not_before_us;
        queue_push(q, bytes[k], at);
        if (u->trace)
            fprintf(u->trace, "< %llu %02X\n", (unsigned long long)at, bytes[k]);
    }
    if (count)
        q->line_free_us = sim_byte_end_us(start, count - 1);
    return q->line_free_us > start ? q->line_free_us : start;
}

static void flush_out(ServedUnit* u) {
    while (u->pending_len > 0) {
        ssize_t n = write(u->master_fd, u->pending_out, u->pending_len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EIO) {
            u->pending_len = 0;
            return;
        }
        if (n < 0 && errno != EAGAIN)
            perror("zt650-sim: write");
        if (n <= 0)
            return;
        memmove(u->pending_out, u->pending_out + n, u->pending_len - uint32_t(n));
        u->pending_len -= uint32_t(n);
    }
}

static void send_out(ServedUnit* u, const uint8_t* bytes, uint32_t count) {
    uint32_t room = uint32_t(sizeof u->pending_out) - u->pending_len;
    if (count > room)
        count = room;
    memcpy(u->pending_out + u->pending_len, bytes, count);
    u->pending_len += count;
    flush_out(u);
}

// Hands the terminal what is due by `now`.
static void write_due(ServedUnit* u, uint64_t now) {
    uint8_t chunk[4096];
    uint32_t n = 0;
    ByteQueue* q = &u->to_program;
    while (q->count && queue_next_at(q) <= now && n < sizeof chunk) {
        chunk[n++] = q->bytes[q->head];
        queue_pop(q);
    }
    if (n)
        send_out(u, chunk, n);
}

// Bytes the program wrote, read from the terminal at `now`.
static void bytes_read(ServedUnit* u, const uint8_t* bytes, uint32_t count, uint64_t now) {
    if (u->finished)
        return;
    if (u->trace)
        fprintf(u->trace, "r %llu %u\n", (unsigned long long)now, count);
    // The cable's echo comes back as the bytes leave the adapter.
    if (opts->echo)
        send_out(u, bytes, count);
    ByteQueue* q = &u->to_device;
    uint64_t start = now > q->line_free_us ? now : q->line_free_us;
    for (uint32_t k = 0; k < count; k++)
        queue_push(q, bytes[k], opts->real_pace ? sim_byte_end_us(start, k) : now);
    if (count)
        q->line_free_us = opts->real_pace ? sim_byte_end_us(start, count - 1) : now;
}

// Writes the frames the device has heard since the last call to the trace.
static void trace_frames(ServedUnit* u) {
    const Zt650Bench& b = u->bench;
    uint32_t logged = b.frame_log_count < ZT650_FRAME_LOG ? b.frame_log_count : ZT650_FRAME_LOG;
    for (; u->frames_traced < logged; u->frames_traced++) {
        const Zt650FrameRecord& f = b.frame_log[u->frames_traced];
        fprintf(u->trace, "f %llu %02X %u %02X\n", (unsigned long long)f.at_us, f.cmd, f.length,
                f.key);
    }
}

// Hands the device every byte and timer that is due by `now`, in time order.
static void run_device(ServedUnit* u, uint64_t now) {
    SimFarEnd& fe = u->far_end;
    for (int guard = 0; guard < 1000000; guard++) {
        uint64_t t_byte = queue_next_at(&u->to_device);
        uint64_t t_event = fe.next_event(fe.ctx);
        if (t_byte > now && t_event > now)
            return;
        if (t_event <= t_byte) {
            fe.advance(fe.ctx, t_event);
        } else {
            uint8_t byte = u->to_device.bytes[u->to_device.head];
            queue_pop(&u->to_device);
            if (u->trace)
                fprintf(u->trace, "> %llu %02X\n", (unsigned long long)t_byte, byte);
            fe.receive(fe.ctx, byte, t_byte);
            if (u->trace)
                trace_frames(u);
        }
    }
}

static void write_state(ServedUnit* u) {
    if (u->state_path[0])
        write_state_file(u->state_path, opts->profile, u->bench, u->units_updated);
}

// Everything due for one unit by now: its device, its bytes to the program,
// the operator's count and its state file.
static void serve_due(ServedUnit* u) {
    if (u->finished)
        return;
    uint64_t now = now_us();
    // Bytes still on their way are heard at their own instants now (see the
    // top of this file); timers run up to the present.
    uint64_t heard_until = u->to_device.count ? u->to_device.last_at_us : 0;
    run_device(u, heard_until > now ? heard_until : now);
    write_due(u, now);

    // The operator has just taken a unit away: count it if it was updated.
    const Zt650Bench& b = u->bench;
    bool taken_away = u->was_plugged && !b.plugged;
    if (taken_away && b.unit.commits > 0)
        u->units_updated++;
    u->was_plugged = b.plugged;
    StateFingerprint current = state_fingerprint(b, u->units_updated);
    if (!same_state(current, u->shown)) {
        write_state(u);
        u->shown = current;
    }
    if (taken_away && opts->exit_after > 0 && u->units_updated >= opts->exit_after)
        u->finished = true;
}

// The earliest moment the unit has something to do; SIM_NEVER for none.
static uint64_t next_due(const ServedUnit* u) {
    if (u->finished)
        return SIM_NEVER;
    uint64_t wake = queue_next_at(&u->to_device);
    uint64_t t = u->far_end.next_event(u->far_end.ctx);
    if (t < wake)
        wake = t;
    t = queue_next_at(&u->to_program);
    return t < wake ? t : wake;
}

static bool open_pty(ServedUnit* u) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        perror("zt650-sim: pseudo-terminal");
        return false;
    }
    const char* name = ptsname(fd);
    if (!name) {
        perror("zt650-sim: ptsname");
        return false;
    }
    // Hold the terminal open ourselves: without any opener the master would
    // report a hang-up each time the program closes its port, and the
    // terminal's settings would be lost between the program's opens.
    u->keep_fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (u->keep_fd < 0) {
        perror("zt650-sim: open terminal");
        return false;
    }
    // Raw both ways: no echo, no line editing, no translation of any byte.
    termios t = {};
    const int both[2] = {fd, u->keep_fd};
    for (int f : both) {
        if (tcgetattr(f, &t) == 0) {
            cfmakeraw(&t);
            cfsetspeed(&t, B38400);
            tcsetattr(f, TCSANOW, &t);
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    u->master_fd = fd;
    printf("%s\n", name);
    return true;
}

static bool start_unit(ServedUnit* u, uint32_t number) {
    u->number = number;
    u->master_fd = u->keep_fd = -1;
    if (opts->state_file)
        unit_file_path(opts->state_file, number, opts->units, u->state_path, sizeof u->state_path);
    if (opts->trace_file) {
        char path[SIM_PATH_SIZE];
        unit_file_path(opts->trace_file, number, opts->units, path, sizeof path);
        u->trace = fopen(path, "w");
        if (!u->trace) {
            fprintf(stderr, "zt650-sim: %s: %s\n", path, strerror(errno));
            return false;
        }
        // Written as it happens, a line per byte: a large buffer keeps that
        // from costing a system call each.
        setvbuf(u->trace, nullptr, _IOFBF, 1 << 20);
    }
    if (!open_pty(u))
        return false;
    zt650_bench_init(&u->bench, &opts->config);
    u->far_end = zt650_far_end(&u->bench);
    u->sink = {u, send_to_program};
    u->far_end.attach(u->far_end.ctx, &u->sink);
    write_state(u);
    u->shown = state_fingerprint(u->bench, 0);
    u->was_plugged = u->bench.plugged;
    return true;
}

static void end_unit(ServedUnit* u) {
    write_state(u);
    if (u->trace)
        fclose(u->trace);
    if (u->master_fd >= 0)
        close(u->master_fd);
    if (u->keep_fd >= 0)
        close(u->keep_fd);
}

int serve_units(const SimOptions& options, const sigset_t* unblocked,
                volatile sig_atomic_t* stop_requested) {
    opts = &options;
    uint32_t count = options.units;
    // Large (the flash of two devices and the line queues each): on the heap.
    ServedUnit* units = static_cast<ServedUnit*>(calloc(count, sizeof(ServedUnit)));
    if (!units) {
        fprintf(stderr, "zt650-sim: out of memory for %u units\n", count);
        return 1;
    }
    clock_start_us = monotonic_us();
    bool started = true;
    uint32_t opened = 0;
    for (; opened < count && started; opened++)
        started = start_unit(&units[opened], opened + 1);
    fflush(stdout);
    if (!started) {
        for (uint32_t i = 0; i < opened; i++)
            end_unit(&units[i]);
        free(units);
        return 1;
    }

    // Line-rate pacing wants its wake-ups on time, not up to the default
    // 50 us late.
    if (options.real_pace)
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    pollfd* fds = static_cast<pollfd*>(calloc(count, sizeof(pollfd)));
    ServedUnit** polled = static_cast<ServedUnit**>(calloc(count, sizeof(ServedUnit*)));
    while (!*stop_requested && fds && polled) {
        bool all_finished = true;
        for (uint32_t i = 0; i < count; i++) {
            serve_due(&units[i]);
            all_finished = all_finished && units[i].finished;
        }
        if (options.exit_after > 0 && all_finished)
            break;

        // Sleep until the next byte or timer of any unit is due, or a
        // program writes.
        uint64_t wake = SIM_NEVER;
        for (uint32_t i = 0; i < count; i++) {
            uint64_t t = next_due(&units[i]);
            wake = t < wake ? t : wake;
        }
        uint64_t now = now_us();
        nfds_t n = 0;
        for (uint32_t i = 0; i < count; i++) {
            ServedUnit* u = &units[i];
            if (u->hung_up_until_us > now) {
                wake = u->hung_up_until_us < wake ? u->hung_up_until_us : wake;
                continue;
            }
            fds[n] = {u->master_fd, short(POLLIN | (u->pending_len ? POLLOUT : 0)), 0};
            polled[n++] = u;
        }
        uint64_t wait_us = wake > now ? wake - now : 0;
        if (wait_us > 100000)
            wait_us = 100000;
        timespec timeout = {time_t(wait_us / 1000000u), long(wait_us % 1000000u) * 1000L};
        int ready = ppoll(fds, n, &timeout, unblocked);
        for (nfds_t k = 0; ready > 0 && k < n; k++) {
            ServedUnit* u = polled[k];
            short ev = fds[k].revents;
            if (ev & POLLOUT)
                flush_out(u);
            if (ev & POLLIN) {
                uint8_t buffer[8192];
                ssize_t got = read(u->master_fd, buffer, sizeof buffer);
                if (got > 0)
                    bytes_read(u, buffer, uint32_t(got), now_us());
            } else if (ev & (POLLHUP | POLLERR)) {
                // Nobody holds the terminal: nothing to do for it until
                // someone opens it; the other units carry on meanwhile.
                u->hung_up_until_us = now_us() + 10000;
            }
        }
    }

    for (uint32_t i = 0; i < count; i++)
        end_unit(&units[i]);
    free(polled);
    free(fds);
    free(units);
    return 0;
}
