// zt650-sim: a simulated ZT650 on its bench, behind a pseudo-terminal, so that
// the Linux program talks to it through its real tty backend exactly as it
// talks to a ttyUSB device:
//
//     zt650-sim --profile en --pace fast --state-file /tmp/zt650.state &
//     tavorin --port /dev/pts/7          # the path zt650-sim printed first
//
// The first line on standard output is the path of the terminal to open.
//
// What a pseudo-terminal changes against a real cable:
//  - It cannot hold the program's write back, so the echo (when on) goes back
//    the moment the bytes are read. The device's reception is paced instead:
//    a byte counts as received one byte time (1/3840 s) after the one before,
//    counted from the moment the first byte of a run was read.
//  - It cannot carry a break. Bridge mode therefore also ends after 150 ms of
//    silence following the module's "R6"; the program's break is always
//    followed by a 200 ms pause.
//
// Pace. "real" paces the device's reception and its replies at the line rate.
// "fast" drops the per-byte pacing in both directions (a frame counts as
// received when it is read, a reply is written whole), but keeps the device's
// processing times (up to 2.5 s for the finish step), the operator's delays
// and the bridge silence on the real clock: every one of them is well inside
// the program's time-outs, and they are what the program's waits are
// measured against. A whole update then takes a few seconds instead of about
// a minute.
//
// The device is handed the program's bytes as soon as they are read, each
// with the instant it reaches the device; everything the device does
// carries its own instant, so its answers leave exactly when they would
// have, and the simulator does not wake for every byte of a long frame. With
// real pacing the state file may show a frame up to its time on the line
// (0.54 s for the longest) before its last byte would have arrived.
//
// Trace (--trace FILE): one line per byte on the line and per frame heard,
// times in microseconds since the start:
//     > T XX          byte XX reached the device (end of its stop bit)
//     < T XX          byte XX the device sent reaches the program's end
//     r T N           N bytes read from the program (the write that carried them)
//     f T CMD LEN KEY a request frame heard, complete at T
#include <cerrno>
#include <csignal>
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

// ---------------------------------------------------------------------------
// Options

struct Options {
    const char* profile;
    bool echo;
    bool real_pace;
    uint32_t unplug_after_ms; // 0: the operator never unplugs
    uint32_t replug_after_ms;
    const char* state_file;
    uint32_t units; // 0: run until told to stop
};

static Options options = {"en", true, true, 1000, 2000, nullptr, 0};
static FILE* trace = nullptr;
static Zt650Config config;

static void usage(FILE* out) {
    fprintf(out,
            "usage: zt650-sim [options]\n"
            "Serves a simulated ZT650 behind a pseudo-terminal; prints the terminal's path\n"
            "on the first line of standard output.\n"
            "  --profile NAME        en (default), cz, fr, current, newer, foreign,\n"
            "                        bridge, bridge-current\n"
            "  --echo, --no-echo     single-wire cable that echoes (default) or two-wire\n"
            "  --pace real|fast      line-rate pacing (default) or none; processing times,\n"
            "                        operator delays and the bridge silence always count\n"
            "  --unplug-after MS     operator unplugs a unit that heard only pings this\n"
            "                        long (default 1000; 0: never)\n"
            "  --replug-after MS     and plugs in the next unit this much later (default 2000)\n"
            "  --units N             exit once N units were updated and unplugged\n"
            "  --state-file PATH     key=value summary of the device, rewritten on change\n"
            "  --trace PATH          every byte on the line and every frame, with its instant\n"
            "Faults (frames counted from 1 per unit, pings not counted):\n"
            "  --lose-reply N        the N-th frame is carried out, its reply never sent\n"
            "  --corrupt-reply N     the reply to the N-th frame has a broken CRC\n"
            "  --noise N             noise bytes go out just before the reply to frame N\n"
            "  --refuse-commit       every commit is answered \"R0\"\n"
            "  --vanish-at-frame N   the unit is unplugged on receiving frame N\n"
            "                        (and stays away: no operator brings the next)\n");
}

static bool parse_number(const char* text, uint32_t* out) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno || *end || v > 0xFFFFFFFFul)
        return false;
    *out = uint32_t(v);
    return true;
}

static int add_frame_fault(int kind, uint32_t nth) {
    Zt650Fault f = {};
    f.kind = kind;
    f.cmd = ZT650_ANY_CMD;
    f.nth = nth;
    if (kind == ZT650_FAULT_REPLY_CORRUPT)
        f.index = 0xFFFF; // the last byte: the CRC no longer matches
    if (kind == ZT650_FAULT_REPLY_NOISE) {
        static const uint8_t noise[] = {0x00, 0xFF, 0x35, 0xAC, 0x55, 0xAD, 0x13};
        memcpy(f.bytes, noise, sizeof noise);
        f.len = sizeof noise;
    }
    return zt650_add_fault(&config, f);
}

// Returns 0, or 2 after printing what is wrong.
static int parse_options(int argc, char** argv) {
    // The profile first: faults are added to the configuration it gives.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--profile") != 0)
            continue;
        if (i + 1 >= argc) {
            fprintf(stderr, "zt650-sim: --profile needs a name\n");
            return 2;
        }
        options.profile = argv[i + 1];
    }
    if (zt650_profile(options.profile, &config) != 0) {
        fprintf(stderr, "zt650-sim: unknown profile \"%s\"\n", options.profile);
        return 2;
    }
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint32_t n = 0;
        auto number = [&]() {
            if (!parse_number(value, &n)) {
                fprintf(stderr, "zt650-sim: %s needs a number\n", a);
                return false;
            }
            i++;
            return true;
        };
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            exit(0);
        } else if (strcmp(a, "--profile") == 0) {
            i++;
        } else if (strcmp(a, "--echo") == 0) {
            options.echo = true;
        } else if (strcmp(a, "--no-echo") == 0) {
            options.echo = false;
        } else if (strcmp(a, "--pace") == 0) {
            if (value && strcmp(value, "real") == 0)
                options.real_pace = true;
            else if (value && strcmp(value, "fast") == 0)
                options.real_pace = false;
            else {
                fprintf(stderr, "zt650-sim: --pace takes real or fast\n");
                return 2;
            }
            i++;
        } else if (strcmp(a, "--unplug-after") == 0) {
            if (!number())
                return 2;
            options.unplug_after_ms = n;
        } else if (strcmp(a, "--replug-after") == 0) {
            if (!number())
                return 2;
            options.replug_after_ms = n;
        } else if (strcmp(a, "--units") == 0) {
            if (!number())
                return 2;
            options.units = n;
        } else if (strcmp(a, "--state-file") == 0) {
            if (!value || !value[0] || strlen(value) > 4000) {
                fprintf(stderr, "zt650-sim: --state-file needs a path\n");
                return 2;
            }
            // Told now, not on every change later: the folder must exist and
            // be writable.
            char temp[4096];
            snprintf(temp, sizeof temp, "%s.tmp", value);
            FILE* probe = fopen(temp, "w");
            if (!probe) {
                fprintf(stderr, "zt650-sim: %s: %s\n", temp, strerror(errno));
                return 2;
            }
            fclose(probe);
            remove(temp);
            options.state_file = value;
            i++;
        } else if (strcmp(a, "--trace") == 0) {
            if (!value || !value[0]) {
                fprintf(stderr, "zt650-sim: --trace needs a path\n");
                return 2;
            }
            if (trace)
                fclose(trace);
            trace = fopen(value, "w");
            if (!trace) {
                fprintf(stderr, "zt650-sim: %s: %s\n", value, strerror(errno));
                return 2;
            }
            // Written as it happens, a line per byte: a large buffer keeps
            // that from costing a system call each.
            static char trace_buffer[1 << 20];
            setvbuf(trace, trace_buffer, _IOFBF, sizeof trace_buffer);
            i++;
        } else if (strcmp(a, "--lose-reply") == 0 || strcmp(a, "--corrupt-reply") == 0 ||
                   strcmp(a, "--noise") == 0 || strcmp(a, "--vanish-at-frame") == 0) {
            if (!number())
                return 2;
            int kind = strcmp(a, "--lose-reply") == 0      ? ZT650_FAULT_REPLY_LOST
                       : strcmp(a, "--corrupt-reply") == 0 ? ZT650_FAULT_REPLY_CORRUPT
                       : strcmp(a, "--noise") == 0         ? ZT650_FAULT_REPLY_NOISE
                                                           : ZT650_FAULT_VANISH_FRAME;
            if (n == 0 || add_frame_fault(kind, n) != 0) {
                fprintf(stderr, "zt650-sim: %s: frame numbers start at 1, at most %d faults\n", a,
                        ZT650_MAX_FAULTS);
                return 2;
            }
        } else if (strcmp(a, "--refuse-commit") == 0) {
            Zt650Fault f = {};
            f.kind = ZT650_FAULT_REPLACE;
            f.cmd = ZT650_COMMIT;
            f.nth = 1;
            f.repeat = 0xFFFFFFFFu;
            if (zt650_add_fault(&config, f) != 0) {
                fprintf(stderr, "zt650-sim: too many faults\n");
                return 2;
            }
        } else {
            fprintf(stderr, "zt650-sim: unknown option %s\n", a);
            usage(stderr);
            return 2;
        }
    }
    config.operator_on = options.unplug_after_ms > 0;
    config.unplug_after_ms = options.unplug_after_ms;
    config.replug_after_ms = options.replug_after_ms;
    config.bridge_ends_on_silence = true;
    return 0;
}

// ---------------------------------------------------------------------------
// Time, on the simulator's own line: microseconds since start.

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

static ByteQueue to_device;  // what the program wrote, arriving at the device
static ByteQueue to_program; // what the device sends, due at the master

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

static int master_fd = -1;
static Zt650Bench bench;
static SimFarEnd far_end;

// The device's bytes towards the program, as the far end's sink.
static uint64_t send_to_program(void*, const uint8_t* bytes, uint32_t count,
                                uint64_t not_before_us) {
    ByteQueue* q = &to_program;
    uint64_t start = not_before_us > q->line_free_us ? not_before_us : q->line_free_us;
    for (uint32_t k = 0; k < count; k++) {
        uint64_t at = options.real_pace ? sim_byte_end_us(start, k) : not_before_us;
        queue_push(q, bytes[k], at);
        if (trace)
            fprintf(trace, "< %llu %02X\n", (unsigned long long)at, bytes[k]);
    }
    if (count)
        q->line_free_us = sim_byte_end_us(start, count - 1);
    return q->line_free_us > start ? q->line_free_us : start;
}

static const SimSink sink = {nullptr, send_to_program};

// Bytes on their way to the program that the terminal has not taken yet: a
// busy program may leave its input full for a moment, and nothing it is owed
// may be lost then. Once nobody holds the other side (the program has closed
// the port), bytes are dropped, as on a cable whose adapter is closed.
static uint8_t pending_out[65536];
static uint32_t pending_len = 0;

static void flush_out() {
    while (pending_len > 0) {
        ssize_t n = write(master_fd, pending_out, pending_len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EIO) {
            pending_len = 0;
            return;
        }
        if (n < 0 && errno != EAGAIN)
            perror("zt650-sim: write");
        if (n <= 0)
            return;
        memmove(pending_out, pending_out + n, pending_len - uint32_t(n));
        pending_len -= uint32_t(n);
    }
}

static void send_out(const uint8_t* bytes, uint32_t count) {
    uint32_t room = uint32_t(sizeof pending_out) - pending_len;
    if (count > room)
        count = room;
    memcpy(pending_out + pending_len, bytes, count);
    pending_len += count;
    flush_out();
}

// Hands the master what is due by `now`.
static void write_due(uint64_t now) {
    uint8_t chunk[4096];
    uint32_t n = 0;
    while (to_program.count && queue_next_at(&to_program) <= now && n < sizeof chunk) {
        chunk[n++] = to_program.bytes[to_program.head];
        queue_pop(&to_program);
    }
    if (n)
        send_out(chunk, n);
}

// Bytes the program wrote, read from the master at `now`.
static void bytes_read(const uint8_t* bytes, uint32_t count, uint64_t now) {
    if (trace)
        fprintf(trace, "r %llu %u\n", (unsigned long long)now, count);
    // The cable's echo comes back as the bytes leave the adapter.
    if (options.echo)
        send_out(bytes, count);
    ByteQueue* q = &to_device;
    uint64_t start = now > q->line_free_us ? now : q->line_free_us;
    for (uint32_t k = 0; k < count; k++)
        queue_push(q, bytes[k], options.real_pace ? sim_byte_end_us(start, k) : now);
    if (count)
        q->line_free_us = options.real_pace ? sim_byte_end_us(start, count - 1) : now;
}

// Writes the frames the device has heard since the last call to the trace.
static uint32_t frames_traced = 0;

static void trace_frames() {
    uint32_t logged =
        bench.frame_log_count < ZT650_FRAME_LOG ? bench.frame_log_count : ZT650_FRAME_LOG;
    for (; frames_traced < logged; frames_traced++) {
        const Zt650FrameRecord& f = bench.frame_log[frames_traced];
        fprintf(trace, "f %llu %02X %u %02X\n", (unsigned long long)f.at_us, f.cmd, f.length,
                f.key);
    }
}

// Hands the device every byte and timer that is due by `now`, in time order.
static void run_device(uint64_t now) {
    for (int guard = 0; guard < 1000000; guard++) {
        uint64_t t_byte = queue_next_at(&to_device);
        uint64_t t_event = far_end.next_event(far_end.ctx);
        if (t_byte > now && t_event > now)
            return;
        if (t_event <= t_byte) {
            far_end.advance(far_end.ctx, t_event);
        } else {
            uint8_t byte = to_device.bytes[to_device.head];
            queue_pop(&to_device);
            if (trace)
                fprintf(trace, "> %llu %02X\n", (unsigned long long)t_byte, byte);
            far_end.receive(far_end.ctx, byte, t_byte);
            if (trace)
                trace_frames();
        }
    }
}

// ---------------------------------------------------------------------------
// State file

static uint32_t units_updated = 0;

static const char* session_name(int session) {
    switch (session) {
    case ZT650_SESSION_OPEN:
        return "open";
    case ZT650_SESSION_FINISHED:
        return "finished";
    default:
        return "none";
    }
}

static void write_core(FILE* f, const char* who, const Zt650Core* c) {
    const Zt650Identity& id = c->ident;
    fprintf(f, "%s.h_code=0x%04X\n%s.b_code=0x%04X\n%s.s_version=0x%04X\n", who, id.h_code, who,
            id.b_code, who, id.s_version);
    fprintf(f, "%s.id_a=%u\n%s.id_b=%u\n", who, id.id_a, who, id.id_b);
    // The flash holds a finished and committed image while the last session
    // was committed; a new begin erases it.
    bool holds_image = c->committed && c->active_size > 0;
    uint32_t size = holds_image ? c->active_size : 0;
    fprintf(f, "%s.image_committed=%d\n%s.image_size=%u\n%s.image_crc32=0x%08X\n", who,
            holds_image ? 1 : 0, who, size, who,
            holds_image ? sim_crc32(0, c->flash, c->active_size) : 0u);
    fprintf(f, "%s.commits=%u\n%s.session=%s\n", who, c->commits, who, session_name(c->session));
    static const struct {
        const char* name;
        uint8_t cmd;
    } commands[] = {{"identify", ZT650_IDENTIFY}, {"bridge", ZT650_BRIDGE},
                    {"begin", ZT650_BEGIN},       {"write", ZT650_WRITE},
                    {"finish", ZT650_FINISH},     {"commit", ZT650_COMMIT},
                    {"check", ZT650_CHECK}};
    uint32_t known = 0;
    for (const auto& cmd : commands) {
        fprintf(f, "%s.frames.%s=%u\n", who, cmd.name, c->frames_by_cmd[cmd.cmd]);
        known += c->frames_by_cmd[cmd.cmd];
    }
    fprintf(f, "%s.frames.other=%u\n%s.frames=%u\n", who, c->frames - known, who, c->frames);
    fprintf(f, "%s.pings=%u\n%s.refusals=%u\n", who, c->pings, who, c->refusals);
}

static void write_state() {
    if (!options.state_file)
        return;
    char temp[4096];
    snprintf(temp, sizeof temp, "%s.tmp", options.state_file);
    FILE* f = fopen(temp, "w");
    if (!f) {
        perror("zt650-sim: state file");
        return;
    }
    fprintf(f, "profile=%s\nplugged=%d\nunits=%u\nunits_updated=%u\nbridged=%d\n", options.profile,
            bench.plugged ? 1 : 0, bench.units, units_updated, bench.bridged ? 1 : 0);
    fprintf(f, "bridge_entries=%u\nbridge_exits=%u\n", bench.bridge_entries, bench.bridge_exits);
    write_core(f, "unit", &bench.unit);
    if (bench.config.has_module)
        write_core(f, "module", &bench.module);
    bool ok = fflush(f) == 0;
    ok = fclose(f) == 0 && ok;
    // Readers see the old file or the new one, never half of one.
    if (!ok || rename(temp, options.state_file) != 0)
        perror("zt650-sim: state file");
}

// What the state file shows, reduced to the values that change with it
// (pings are left out: they change nothing on the device).
struct Fingerprint {
    bool plugged, bridged;
    uint32_t units, units_updated;
    uint32_t frames[2], commits[2], sessions[2], versions[2], refusals[2];
};

static Fingerprint fingerprint() {
    Fingerprint p = {};
    p.plugged = bench.plugged;
    p.bridged = bench.bridged;
    p.units = bench.units;
    p.units_updated = units_updated;
    const Zt650Core* cores[2] = {&bench.unit, &bench.module};
    for (int i = 0; i < 2; i++) {
        p.frames[i] = cores[i]->frames;
        p.commits[i] = cores[i]->commits;
        p.sessions[i] = uint32_t(cores[i]->session);
        p.versions[i] = cores[i]->ident.s_version;
        p.refusals[i] = cores[i]->refusals;
    }
    return p;
}

static bool same(const Fingerprint& a, const Fingerprint& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// ---------------------------------------------------------------------------
// Main loop

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int) {
    stop_requested = 1;
}

static int open_pty(int* keep_fd) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        perror("zt650-sim: pseudo-terminal");
        return -1;
    }
    const char* name = ptsname(fd);
    if (!name) {
        perror("zt650-sim: ptsname");
        return -1;
    }
    // Hold the terminal open ourselves: without any opener the master would
    // report a hang-up each time the program closes its port, and the
    // terminal's settings would be lost between the program's opens.
    *keep_fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*keep_fd < 0) {
        perror("zt650-sim: open terminal");
        return -1;
    }
    // Raw both ways: no echo, no line editing, no translation of any byte.
    termios t = {};
    const int both[2] = {fd, *keep_fd};
    for (int f : both) {
        if (tcgetattr(f, &t) == 0) {
            cfmakeraw(&t);
            cfsetspeed(&t, B38400);
            tcsetattr(f, TCSANOW, &t);
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    printf("%s\n", name);
    fflush(stdout);
    return fd;
}

int main(int argc, char** argv) {
    int r = parse_options(argc, argv);
    if (r != 0)
        return r;

    signal(SIGPIPE, SIG_IGN);
    sigset_t stop_signals, unblocked;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, &unblocked);
    sigdelset(&unblocked, SIGINT);
    sigdelset(&unblocked, SIGTERM);
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int keep_fd = -1;
    master_fd = open_pty(&keep_fd);
    if (master_fd < 0)
        return 1;

    // Line-rate pacing wants its wake-ups on time, not up to the default
    // 50 us late.
    if (options.real_pace)
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    clock_start_us = monotonic_us();
    zt650_bench_init(&bench, &config);
    far_end = zt650_far_end(&bench);
    far_end.attach(far_end.ctx, &sink);

    write_state();
    Fingerprint shown = fingerprint();
    bool was_plugged = bench.plugged;

    while (!stop_requested) {
        uint64_t now = now_us();
        // Bytes still on their way are heard at their own instants now (see
        // the top of this file); timers run up to the present.
        uint64_t heard_until = to_device.count ? to_device.last_at_us : 0;
        run_device(heard_until > now ? heard_until : now);
        write_due(now);

        // The operator has just taken a unit away: count it if it was updated.
        if (was_plugged && !bench.plugged && bench.unit.commits > 0)
            units_updated++;
        bool finished =
            was_plugged && !bench.plugged && options.units > 0 && units_updated >= options.units;
        was_plugged = bench.plugged;
        Fingerprint current = fingerprint();
        if (!same(current, shown)) {
            write_state();
            shown = current;
        }
        if (finished)
            break;

        // Sleep until the next byte or timer is due, or the program writes.
        uint64_t wake = queue_next_at(&to_device);
        uint64_t t = far_end.next_event(far_end.ctx);
        if (t < wake)
            wake = t;
        t = queue_next_at(&to_program);
        if (t < wake)
            wake = t;
        now = now_us();
        uint64_t wait_us = wake > now ? wake - now : 0;
        if (wait_us > 100000)
            wait_us = 100000;
        timespec timeout = {time_t(wait_us / 1000000u), long(wait_us % 1000000u) * 1000L};
        pollfd pfd = {master_fd, short(POLLIN | (pending_len ? POLLOUT : 0)), 0};
        int ready = ppoll(&pfd, 1, &timeout, &unblocked);
        if (ready > 0 && (pfd.revents & POLLOUT))
            flush_out();
        if (ready > 0 && (pfd.revents & POLLIN)) {
            uint8_t buffer[8192];
            ssize_t n = read(master_fd, buffer, sizeof buffer);
            if (n > 0)
                bytes_read(buffer, uint32_t(n), now_us());
        } else if (ready > 0 && (pfd.revents & (POLLHUP | POLLERR))) {
            // Nobody holds the terminal: nothing to do until someone opens it.
            timespec pause = {0, 10 * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }

    write_state();
    if (trace)
        fclose(trace);
    close(master_fd);
    close(keep_fd);
    return 0;
}
