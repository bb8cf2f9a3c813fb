// The floor of a run, from the line record: by its rules on a made-up record,
// and against the design itself on the virtual clock, where the program
// costs no time and so must reach the floor, up to the millisecond steps in
// which it polls and counts time.
#include <gtest/gtest.h>

#include <vector>

#include "bench/line_floor.h"
#include "bench/update_run.h"
#include "sim/line_frames.h"

namespace {

constexpr double T = 1e6 / 3840.0; // one byte on the line, in us

// Builds a record: runs of bytes sent back to back.
struct Record {
    std::vector<LineEvent> events;

    // A run whose first byte starts at `start_us`; returns when its last ends.
    double run(double start_us, uint8_t kind, const std::vector<uint8_t>& bytes) {
        for (size_t k = 0; k < bytes.size(); k++)
            events.push_back({uint64_t(start_us + double(k + 1) * T), kind, bytes[k]});
        return start_us + double(bytes.size()) * T;
    }
    double to_device(double start_us, const std::vector<uint8_t>& b) {
        return run(start_us, LINE_TO_DEVICE, b);
    }
    double from_device(double start_us, const std::vector<uint8_t>& b) {
        return run(start_us, LINE_FROM_DEVICE, b);
    }
};

const std::vector<uint8_t> PING(SIM_PING, SIM_PING + sizeof SIM_PING);
const std::vector<uint8_t> PING_ANSWER(SIM_PING_ANSWER, SIM_PING_ANSWER + sizeof SIM_PING_ANSWER);

// A request frame of `total` bytes (header, data, two bytes standing for the
// CRC: the floor does not check it).
std::vector<uint8_t> request(uint8_t key, uint8_t cmd, uint32_t total) {
    uint32_t n = total - 7;
    std::vector<uint8_t> f = {0x35, key, cmd, uint8_t(n & 0xFF), uint8_t(n >> 8)};
    f.resize(total, 0x5A);
    return f;
}

// A reply of `total` bytes whose last byte is `last`.
std::vector<uint8_t> reply(uint8_t key, uint32_t total, uint8_t last) {
    std::vector<uint8_t> r = {0xAD, key, uint8_t(total - 5)};
    r.resize(total, 0x47);
    r.back() = last;
    return r;
}

TEST(LineFloor, AddsWhatTheDesignPrescribesForWhatCrossedTheLine) {
    Record rec;
    double t = 1000;
    // A device search: four pings, each answered 1 ms after its last byte.
    for (int i = 0; i < 4; i++) {
        double end = rec.to_device(t, PING);
        rec.from_device(end + 1000, PING_ANSWER);
        t += 6000;
    }
    // The identity request, answered after 2 ms with 22 bytes.
    double end = rec.to_device(t, request(0x11, 0x10, 40));
    end = rec.from_device(end + 2000, reply(0x11, 22, 0x40));
    // The bridge request, unanswered.
    t = end + 20000;
    end = rec.to_device(t, request(0x22, 0x1B, 40));
    // A 2078-byte write, answered after 15 ms with 7 bytes ending in the
    // event character.
    t = end + 1520000;
    end = rec.to_device(t, request(0x33, 0x21, 2078));
    end = rec.from_device(end + 15000, reply(0x33, 7, 13));
    // The silence check: one answered ping, then three that are not.
    t = end + 120000;
    end = rec.to_device(t, PING);
    rec.from_device(end + 1000, PING_ANSWER);
    for (int i = 0; i < 3; i++) {
        t += 120000;
        rec.to_device(t, PING);
    }

    LineFloor f;
    line_floor(rec.events, LineEnd{true, false, 2, 1}, &f);
    EXPECT_EQ(f.anomalies, 0) << f.anomaly;
    EXPECT_EQ(f.frames, 3);
    EXPECT_EQ(f.answered, 2);
    EXPECT_EQ(f.unanswered, 1);
    EXPECT_EQ(f.pings_search, 4);
    EXPECT_EQ(f.pings_tail, 4);
    EXPECT_EQ(f.tail_rounds, 2);
    // Bytes of the answered exchanges; a pseudo-terminal's time-out starts at once.
    EXPECT_NEAR(f.line_us, (40 + 22 + 2078 + 7) * T, 1);
    EXPECT_NEAR(f.device_us, 2000 + 15000, 1);
    double waits = 4 * 6000.0     // search pings
                   + 2 * 20000.0  // after each answered exchange
                   + 1520000.0    // the unanswered bridge request
                   + 2 * 100000.0 // silence rounds
                   + 4 * 20000.0  // their pings
                   + 2 * 20000.0  // break pulses
                   + 200000.0;    // the pause
    EXPECT_NEAR(f.waits_us, waits, 1);

    // Through an FT232R with echo the bridge request's time-out starts when
    // its echo is in: 40 bytes later, plus the latency timer.
    LineFloor a;
    line_floor(rec.events, LineEnd{true, true, 2, 1}, &a);
    EXPECT_NEAR(a.line_us, f.line_us + 40 * T, 1);
    EXPECT_EQ(a.waits_us, f.waits_us);
    EXPECT_GT(a.latency_us, 0);
    // At most one latency period per reply and per unanswered echo.
    EXPECT_LE(a.latency_us, 3 * 4000.0);
}

TEST(LineFloor, ReplyWaitsForTheLatencyTimerUnlessTheEventCharacterEndsIt) {
    struct Case {
        uint8_t last;
        double wait_us;
    };
    // The reply's first byte ends at 115260 us: the timer, counting 4 ms
    // periods from 0, hands the first bytes over at 116000; the rest wait
    // for 120000. The event character hands them over on arrival.
    double last_end = 115000 + 7 * T;
    for (const Case& c : {Case{0x40, 120000 - last_end}, Case{13, 0}}) {
        Record rec;
        std::vector<uint8_t> frame = request(0x44, 0x21, 384);
        double end = rec.to_device(100000 - double(frame.size()) * T, frame);
        rec.from_device(end + 15000, reply(0x44, 7, c.last));
        LineFloor f;
        line_floor(rec.events, LineEnd{false, true, 0, 0}, &f);
        EXPECT_EQ(f.answered, 1);
        EXPECT_NEAR(f.latency_us, c.wait_us, 2) << int(c.last);
    }
}

// On the virtual clock the program takes no time of its own: its run must
// never beat the floor, and exceeds it only by the millisecond steps of its
// polling and of its tick counter, at most 2 ms per exchange or ping.
TEST(LineFloor, TheDesignReachesTheFloorOnTheVirtualClock) {
    for (bool echo : {true, false}) {
        std::vector<LineEvent> events(400000);
        LineTap tap = {events.data(), uint32_t(events.size()), 0};
        uint64_t elapsed = 0;
        char why[200] = "";
        ASSERT_EQ(update_in_process(echo, false, 500, &tap, &elapsed, why, sizeof why), 0) << why;
        events.resize(tap.count);
        LineFloor f;
        line_floor(events, LineEnd{echo, true, 0, UPDATE_PAUSES}, &f);
        EXPECT_EQ(f.anomalies, 0) << f.anomaly;
        EXPECT_EQ(f.breaks, 2);
        EXPECT_EQ(f.failed_identity, echo ? 0 : 3);
        EXPECT_EQ(f.unanswered, 3);
        int steps = f.frames + f.pings_search + f.pings_resync + f.pings_tail;
        EXPECT_GE(double(elapsed), f.with_latency_us()) << (echo ? "echo" : "no echo");
        EXPECT_LE(double(elapsed), f.with_latency_us() + steps * 2000.0)
            << (echo ? "echo" : "no echo");
    }
}

} // namespace
