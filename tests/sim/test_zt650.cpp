// The simulated ZT650 behind the line: receiver, commands, replies, flash,
// bridge mode, the operator and faults, driven through the D2XX table.
#include "sim_host.h"

#include <cstring>

#include "bundle/bundle.h"

namespace {

// A small image for a given device, with its request frames.
struct Image {
    uint16_t h_code, b_code, s_version;
    Bytes data;
};

Image make_image(uint16_t h_code, uint32_t size, uint16_t s_version = 0x013F) {
    Image im{h_code, 0x0235, s_version, Bytes(size)};
    uint32_t x = 0x12345678u ^ h_code;
    for (uint8_t& b : im.data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return im;
}

uint8_t next_key() {
    static uint8_t key = 0x40;
    key = uint8_t(key + 7);
    return key == 0x3A ? uint8_t(key + 1) : key;
}

void put16(Bytes& d, size_t at, uint32_t v) {
    d[at] = uint8_t(v);
    d[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& d, size_t at, uint32_t v) {
    put16(d, at, v & 0xFFFF);
    put16(d, at + 2, v >> 16);
}

Bytes begin_frame(const Image& im, uint32_t crc_xor = 0, uint16_t h_code = 0, uint16_t b_code = 0) {
    Bytes d(163, 0);
    put16(d, 0, h_code ? h_code : im.h_code);
    put16(d, 2, b_code ? b_code : im.b_code);
    put16(d, 4, im.s_version);
    put32(d, 6, uint32_t(im.data.size()));
    put32(d, 10, sim_crc32(0, im.data.data(), uint32_t(im.data.size())) ^ crc_xor);
    put16(d, 14, 2048);
    return request(next_key(), 0x20, d);
}

Bytes write_frame(const Image& im, uint32_t address, uint32_t count) {
    Bytes d(23 + count, 0);
    put32(d, 0, address);
    put16(d, 4, count);
    for (size_t i = 0; i < 16; i++)
        d[6 + i] = uint8_t(0xA0 + i);
    for (uint32_t i = 0; i < count; i++)
        d[23 + i] = address + i < im.data.size() ? im.data[address + i] : 0;
    return request(next_key(), 0x21, d);
}

Bytes finish_frame() {
    return request(next_key(), 0x22, Bytes(163, 0));
}
Bytes commit_frame() {
    return request(next_key(), 0x23, Bytes(163, 0));
}
Bytes bridge_frame() {
    return request(next_key(), 0x1B, Bytes(33, 0));
}

struct Step {
    Bytes frame;
    std::string reply; // "" when the device must stay silent
};

std::string refused(uint8_t code) {
    return std::string("R0") + char(code);
}

std::vector<Step> write_steps(const Image& im, uint32_t skip_last = 0) {
    std::vector<Step> steps;
    uint32_t size = uint32_t(im.data.size());
    uint32_t blocks = (size + 2047) / 2048 - skip_last;
    for (uint32_t b = 0; b < blocks; b++) {
        uint32_t count = size - b * 2048 < 2048 ? size - b * 2048 : 2048;
        steps.push_back({write_frame(im, b * 2048, count), "R8"});
    }
    return steps;
}

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string identity_payload(const Zt650Identity& id) {
    uint8_t p[17] = {'R',
                     '1',
                     'H',
                     uint8_t(id.h_code),
                     uint8_t(id.h_code >> 8),
                     'B',
                     uint8_t(id.b_code),
                     uint8_t(id.b_code >> 8),
                     'S',
                     uint8_t(id.s_version),
                     uint8_t(id.s_version >> 8),
                     'a',
                     uint8_t(id.id_a),
                     uint8_t(id.id_a >> 8),
                     'b',
                     uint8_t(id.id_b),
                     uint8_t(id.id_b >> 8)};
    return std::string(reinterpret_cast<char*>(p), 17);
}

uint16_t reported_h_code(const std::string& payload) {
    return payload.size() == 17 ? uint16_t(uint8_t(payload[3]) | uint8_t(payload[4]) << 8) : 0;
}

struct Zt650Test : ::testing::Test {
    FT_HANDLE h = nullptr;
    void start(const char* profile, bool echo = false, void (*adjust)(Zt650Config*) = nullptr) {
        ASSERT_EQ(sim_setup(profile, echo), 0);
        if (adjust) {
            adjust(&zt650_bench.config);
        }
        h = host_open();
    }
    void TearDown() override { sim_uninstall(); }
    std::string exchange(const Bytes& frame, uint32_t timeout_ms = 3000) {
        return reply_payload(host_exchange(h, frame, timeout_ms));
    }
    void run_steps(const std::vector<Step>& steps) {
        for (size_t i = 0; i < steps.size(); i++) {
            SCOPED_TRACE(i);
            uint32_t timeout = steps[i].reply.empty() ? 200 : 3000;
            EXPECT_EQ(exchange(steps[i].frame, timeout), steps[i].reply);
        }
    }
    // Writes chunks, each followed by a pause (ms) counted from its last byte.
    void send_chunks(const std::vector<std::pair<Bytes, uint32_t>>& chunks) {
        for (const auto& [bytes, pause_ms] : chunks) {
            uint64_t t = sim_now_us();
            host_write(h, bytes);
            sim_run_until_us(sim_byte_end_us(t, bytes.size() - 1) + pause_ms * 1000ull);
        }
    }
    bool ping_answered() {
        host_read(h);
        host_write(h, ping_frame());
        sleep_ms(20);
        Bytes got = host_read(h);
        for (size_t i = 0; i + 1 < got.size(); i++)
            if (got[i] == 0xAC && got[i + 1] == 0x3A)
                return true;
        return false;
    }
};

TEST(Zt650Profiles, EveryNameMakesADeviceAndOthersFail) {
    Zt650Config cfg;
    for (const char* name : zt650_profile_names)
        EXPECT_EQ(zt650_profile(name, &cfg), 0) << name;
    EXPECT_EQ(zt650_profile("de", &cfg), -1);
    EXPECT_EQ(zt650_profile(nullptr, &cfg), -1);
    EXPECT_EQ(sim_setup("nonsense", true), -1);

    ASSERT_EQ(zt650_profile("bridge-current", &cfg), 0);
    EXPECT_TRUE(cfg.has_module);
    EXPECT_EQ(cfg.unit.s_version, 0x013E);
    EXPECT_EQ(cfg.module.h_code, 0x0A32);
    EXPECT_EQ(cfg.module.s_version, 0x013F);
    EXPECT_FALSE(cfg.operator_on);
}

TEST_F(Zt650Test, IdentityReplyDecodes) {
    struct Case {
        const char* profile;
        bool echo;
        uint16_t h_code, s_version;
    };
    const Case cases[] = {
        {"en", true, 0x0A31, 0x013E},     {"cz", false, 0x0A32, 0x013E},
        {"fr", true, 0x0A33, 0x013E},     {"current", false, 0x0A31, 0x013F},
        {"newer", true, 0x0A31, 0x0140},  {"foreign", false, 0x0B10, 0x0101},
        {"bridge", true, 0x0A31, 0x013E},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        start(c.profile, c.echo);
        Bytes req = identify_request(0x77);
        Bytes reply = host_exchange(h, req);
        ASSERT_EQ(reply.size(), 22u);
        EXPECT_EQ(reply[1], 0x77); // the request's key comes back
        std::string p = reply_payload(reply);
        EXPECT_EQ(p, identity_payload(zt650_bench.unit.ident));
        EXPECT_EQ(reported_h_code(p), c.h_code);
        EXPECT_EQ(uint16_t(uint8_t(p[9]) | uint8_t(p[10]) << 8), c.s_version);
        EXPECT_EQ(zt650_bench.unit.frames_by_cmd[0x10], 1u);
    }
}

// The reply's first byte leaves exactly the command's processing time after
// the request's last byte.
TEST_F(Zt650Test, ReplyStartsAfterTheProcessingTime) {
    struct Case {
        const char* name;
        Bytes frame;
        uint32_t ms;
    };
    Image im = make_image(0x0A31, 100);
    const Case cases[] = {
        {"identify", identify_request(), 2},
        {"check", request(0x44, 0x25, {1, 2, 3}), 2},
        {"unknown command", request(0x45, 0x30, {}), 2},
        {"begin", begin_frame(im), 300},
        {"write", write_frame(im, 0, 10), 15},
        {"finish", finish_frame(), 2500},
        {"commit", commit_frame(), 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("en");
        sleep_ms(3);
        uint64_t t0 = sim_now_us();
        host_write(h, c.frame);
        uint64_t first_end = sim_byte_end_us(t0, c.frame.size() - 1) + c.ms * 1000u + 260u;
        sim_run_until_us(first_end - 1);
        EXPECT_EQ(sim_rx_visible() + sim_rx_pending(), 0u);
        sim_run_until_us(first_end);
        EXPECT_EQ(sim_rx_visible() + sim_rx_pending(), 1u);
    }
}

TEST_F(Zt650Test, PingAnsweredAMillisecondAfterItsLastByteButNotWhileBusy) {
    start("en");
    sleep_ms(2);
    host_write(h, ping_frame());
    uint64_t answer_end = sim_byte_end_us(sim_byte_end_us(2000, 4) + 1000, 2);
    sim_run_until_us(answer_end - 1);
    EXPECT_EQ(sim_rx_visible() + sim_rx_pending(), 2u);
    sim_run_until_us(answer_end);
    EXPECT_EQ(sim_rx_visible() + sim_rx_pending(), 3u);
    sleep_ms(10);
    EXPECT_EQ(host_read(h), Bytes(SIM_PING_ANSWER, SIM_PING_ANSWER + 3));

    // A begin keeps the device busy for 300 ms: a ping meanwhile goes unheard.
    host_write(h, begin_frame(make_image(0x0A31, 100)));
    sleep_ms(100);
    EXPECT_FALSE(ping_answered());
    EXPECT_GT(zt650_bench.unit.dropped_busy, 0u);
    sleep_ms(300);
    EXPECT_TRUE(ping_answered());
    EXPECT_EQ(zt650_bench.unit.pings, 2u);
    EXPECT_EQ(zt650_bench.unit.ping_answers, 2u);
}

TEST_F(Zt650Test, Commands) {
    Image im = make_image(0x0A31, 5000);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint16_t s_version_after;
        int session_after;
    };
    Step begin = {begin_frame(im), "R8"};
    const Case cases[] = {
        {"check", {{request(0x51, 0x25, {9}), "R5"}}, 0x013E, ZT650_SESSION_NONE},
        {"unknown command", {{request(0x52, 0x30, {}), refused(0xFF)}}, 0x013E, 0},
        {"bridge request without a module", {{bridge_frame(), ""}}, 0x013E, 0},
        {"begin for another hardware code",
         {{begin_frame(im, 0, 0x0A32), refused(0x01)}},
         0x013E,
         ZT650_SESSION_NONE},
        {"begin for another code B", {{begin_frame(im, 0, 0, 0x0236), refused(0x01)}}, 0x013E, 0},
        {"write without a session", {{write_frame(im, 0, 100), refused(0x02)}}, 0x013E, 0},
        {"write past the image's end",
         {begin, {write_frame(im, 4990, 20), refused(0x02)}},
         0x013E,
         ZT650_SESSION_OPEN},
        {"finish with bytes missing",
         concat({{begin}, write_steps(im, 1), {{finish_frame(), refused(0x03)}}}), 0x013E,
         ZT650_SESSION_OPEN},
        {"finish with the wrong CRC-32",
         concat({{{begin_frame(im, 1), "R8"}}, write_steps(im), {{finish_frame(), refused(0x03)}}}),
         0x013E, ZT650_SESSION_OPEN},
        {"commit before finish",
         concat({{begin}, write_steps(im), {{commit_frame(), refused(0x04)}}}), 0x013E,
         ZT650_SESSION_OPEN},
        {"commit without a session", {{commit_frame(), refused(0x04)}}, 0x013E, 0},
        {"full update",
         concat({{begin}, write_steps(im), {{finish_frame(), "R8"}, {commit_frame(), "R6"}}}),
         0x013F, ZT650_SESSION_NONE},
        {"same write twice",
         concat({{begin, {write_frame(im, 0, 2048), "R8"}},
                 write_steps(im),
                 {{finish_frame(), "R8"}}}),
         0x013E, ZT650_SESSION_FINISHED},
        {"commit repeated",
         concat({{begin},
                 write_steps(im),
                 {{finish_frame(), "R8"}, {commit_frame(), "R6"}, {commit_frame(), "R6"}}}),
         0x013F, ZT650_SESSION_NONE},
        {"a new begin ends the repeats",
         concat({{begin},
                 write_steps(im),
                 {{finish_frame(), "R8"},
                  {commit_frame(), "R6"},
                  begin,
                  {commit_frame(), refused(4)}}}),
         0x013F, ZT650_SESSION_OPEN},
        {"new data after finish needs another finish",
         concat({{begin},
                 write_steps(im),
                 {{finish_frame(), "R8"},
                  {write_frame(im, 0, 100), "R8"},
                  {commit_frame(), refused(0x04)}}}),
         0x013E, ZT650_SESSION_OPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("en", true);
        run_steps(c.steps);
        // Until a commit the device keeps reporting its old version.
        std::string id = exchange(identify_request());
        ASSERT_EQ(id.size(), 17u);
        EXPECT_EQ(uint16_t(uint8_t(id[9]) | uint8_t(id[10]) << 8), c.s_version_after);
        EXPECT_EQ(zt650_bench.unit.session, c.session_after);
    }
}

TEST_F(Zt650Test, FlashHoldsTheImageAfterAnUpdate) {
    start("cz");
    Image im = make_image(0x0A32, 9000);
    run_steps(concat({{{begin_frame(im), "R8"}},
                      write_steps(im),
                      {{finish_frame(), "R8"}, {commit_frame(), "R6"}}}));
    EXPECT_TRUE(zt650_flash_holds(&zt650_bench.unit, im.data.data(), 9000));
    EXPECT_EQ(zt650_bench.unit.commits, 1u);
    EXPECT_EQ(zt650_bench.unit.active_size, 9000u);
    EXPECT_TRUE(zt650_bench.unit.committed);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[0x21], 5u);
    Bytes other = im.data;
    other[4000] ^= 1;
    EXPECT_FALSE(zt650_flash_holds(&zt650_bench.unit, other.data(), 9000));
}

// The carried image, frame by frame as the bundle holds them, with the held
// back commit last.
TEST_F(Zt650Test, CarriedImageProgramsTheDevice) {
    start("en", true);
    const uint8_t* image = bundle_carried.slots[0].image;
    ASSERT_NE(image, nullptr);
    static uint8_t data[ZT650_FLASH_SIZE];
    uint32_t size = zt650_image_data(image, data, sizeof data);
    ASSERT_GT(size, 0u);
    Bytes held_back;
    const uint8_t* p = image_records(image);
    for (ImageRecord r = record_at(p); r.type != 0; r = record_at(p)) {
        Bytes frame(r.payload, r.payload + r.length);
        if (r.type == 3)
            held_back = frame;
        else
            ASSERT_EQ(exchange(frame, 4000), "R8");
        p = r.next;
    }
    ASSERT_FALSE(held_back.empty());
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013E);
    EXPECT_EQ(exchange(held_back), "R6");
    EXPECT_EQ(zt650_bench.unit.ident.s_version, image_header(image).s_version);
    EXPECT_TRUE(zt650_flash_holds(&zt650_bench.unit, data, size));
    EXPECT_EQ(zt650_bench.unit.dropped_crc + zt650_bench.unit.dropped_length, 0u);
}

TEST_F(Zt650Test, Receiver) {
    using Chunks = std::vector<std::pair<Bytes, uint32_t>>;
    Bytes id = identify_request();
    Bytes id_head(id.begin(), id.begin() + 10), id_tail(id.begin() + 10, id.end());
    Bytes bad_crc = id;
    bad_crc.back() ^= 0x01;
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        Chunks chunks;
        bool answered;
        uint32_t Zt650Core::*counter;
        uint32_t count;
    };
    const Case cases[] = {
        {"noise before a frame",
         {{cat({0x00, 0xFF, 0x13}, id), 50}},
         true,
         &Zt650Core::dropped_crc,
         0},
        {"false start byte: rescan after it",
         {{cat({0x35, 0x01, 0x10, 0x05, 0x00}, id), 50}},
         true,
         &Zt650Core::dropped_crc,
         1},
        {"length over 4088",
         {{cat({0x35, 0x01, 0x10, 0xF9, 0x0F}, id), 50}},
         true,
         &Zt650Core::dropped_length,
         1},
        {"wrong CRC", {{bad_crc, 50}}, false, &Zt650Core::dropped_crc, 1},
        {"pause of 15 ms inside a frame",
         {{id_head, 15}, {id_tail, 50}},
         true,
         &Zt650Core::dropped_pause,
         0},
        {"pause of 25 ms inside a frame",
         {{id_head, 25}, {id_tail, 50}},
         false,
         &Zt650Core::dropped_pause,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("en");
        send_chunks(c.chunks);
        std::string p = reply_payload(host_read(h));
        EXPECT_EQ(p.substr(0, 2), c.answered ? "R1" : "");
        EXPECT_EQ(zt650_bench.unit.*c.counter, c.count);
        // Whatever happened, the next good frame is answered.
        EXPECT_EQ(exchange(identify_request()).substr(0, 2), "R1");
    }
}

TEST_F(Zt650Test, BreakResetsThePartialFrame) {
    struct Case {
        uint32_t break_ms;
        bool answered;
    };
    for (Case c : {Case{9, true}, Case{10, false}}) {
        SCOPED_TRACE(c.break_ms);
        start("en");
        Bytes id = identify_request();
        send_chunks({{Bytes(id.begin(), id.begin() + 20), 1}});
        d2xx.FT_SetBreakOn(h);
        sleep_ms(c.break_ms);
        d2xx.FT_SetBreakOff(h);
        send_chunks({{Bytes(id.begin() + 20, id.end()), 30}});
        EXPECT_EQ(reply_payload(host_read(h)).substr(0, 2), c.answered ? "R1" : "");
        EXPECT_EQ(zt650_bench.unit.dropped_break, c.answered ? 0u : 1u);
    }
}

TEST_F(Zt650Test, BridgeModeUntilABreak) {
    struct Case {
        uint32_t break_ms;
        uint16_t h_code_after;
    };
    for (Case c : {Case{20, 0x0A31}, Case{5, 0x0A32}}) {
        SCOPED_TRACE(c.break_ms);
        start("bridge", true);
        EXPECT_EQ(reported_h_code(exchange(identify_request())), 0x0A31);
        EXPECT_EQ(exchange(bridge_frame()), "R7");
        EXPECT_TRUE(zt650_bench.bridged);
        EXPECT_EQ(reported_h_code(exchange(identify_request())), 0x0A32);
        EXPECT_TRUE(ping_answered());
        EXPECT_EQ(zt650_bench.module.pings, 1u);
        EXPECT_EQ(zt650_bench.unit.pings, 0u);
        d2xx.FT_SetBreakOn(h);
        sleep_ms(c.break_ms);
        d2xx.FT_SetBreakOff(h);
        sleep_ms(200);
        EXPECT_EQ(reported_h_code(exchange(identify_request())), c.h_code_after);
    }
}

TEST_F(Zt650Test, BridgeEndsOnSilenceAfterTheModulesCommitWhenAsked) {
    Image im = make_image(0x0A32, 3000);
    for (bool on_silence : {true, false}) {
        SCOPED_TRACE(on_silence);
        start("bridge", true);
        zt650_bench.config.bridge_ends_on_silence = on_silence;
        EXPECT_EQ(exchange(bridge_frame()), "R7");
        Bytes commit = commit_frame();
        run_steps(concat({{{begin_frame(im), "R8"}},
                          write_steps(im),
                          {{finish_frame(), "R8"}, {commit, "R6"}}}));
        sleep_ms(100);
        EXPECT_EQ(exchange(commit), "R6"); // a repeat still reaches the module
        EXPECT_EQ(zt650_bench.module.frames_by_cmd[0x23], 2u);
        EXPECT_EQ(zt650_bench.module.ident.s_version, 0x013F);
        sleep_ms(200);
        EXPECT_EQ(reported_h_code(exchange(identify_request())), on_silence ? 0x0A31 : 0x0A32);
        EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013E);
    }
}

// The operator unplugs the unit once it has heard only pings for a second,
// counted from the first ping after its last other frame, and plugs in the
// next one two seconds later.
TEST_F(Zt650Test, OperatorSwapsUnits) {
    struct Case {
        int identify_after_ping; // -1: none
    };
    for (Case c : {Case{-1}, Case{4}}) {
        SCOPED_TRACE(c.identify_after_ping);
        start("en", false, [](Zt650Config* cfg) { cfg->operator_on = true; });
        ASSERT_EQ(exchange(identify_request()).substr(0, 2), "R1");
        sleep_ms(50);
        std::vector<uint64_t> arrivals;
        std::vector<bool> answered;
        for (int i = 0; i < 55; i++) {
            uint64_t t = sim_now_us();
            arrivals.push_back(sim_byte_end_us(t, 4));
            answered.push_back(ping_answered());
            if (i == c.identify_after_ping) {
                ASSERT_EQ(exchange(identify_request()).substr(0, 2), "R1");
            }
            sim_run_until_us(t + 70000);
        }
        uint64_t quiet_from = arrivals[size_t(c.identify_after_ping + 1)];
        uint64_t unplug = quiet_from + 1000000, replug = unplug + 2000000;
        for (size_t i = 0; i < arrivals.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(answered[i], arrivals[i] < unplug || arrivals[i] >= replug);
        }
        // The next unit is of the same kind, with the older firmware again.
        EXPECT_EQ(zt650_bench.units, 2u);
        Zt650Config profile;
        zt650_profile("en", &profile);
        std::string id = exchange(identify_request());
        ASSERT_EQ(id.size(), 17u);
        EXPECT_EQ(reported_h_code(id), 0x0A31);
        EXPECT_EQ(uint16_t(uint8_t(id[9]) | uint8_t(id[10]) << 8), 0x013E);
        EXPECT_EQ(uint16_t(uint8_t(id[12]) | uint8_t(id[13]) << 8), profile.unit.id_a + 1);
    }
}

TEST_F(Zt650Test, Faults) {
    struct Case {
        const char* name;
        Zt650Fault fault;
        std::string first, second; // replies to two identify requests
    };
    auto fault = [](int kind, uint32_t nth) {
        Zt650Fault f{};
        f.kind = kind;
        f.cmd = ZT650_ANY_CMD;
        f.nth = nth;
        return f;
    };
    Zt650Fault noise = fault(ZT650_FAULT_REPLY_NOISE, 1);
    noise.len = 3;
    noise.bytes[0] = 0x11;
    noise.bytes[1] = 0xAC;
    noise.bytes[2] = 0x3A;
    Zt650Fault lost_identify = fault(ZT650_FAULT_REPLY_LOST, 1);
    lost_identify.cmd = 0x10;
    Zt650Fault lost_check = lost_identify;
    lost_check.cmd = 0x25;
    Zt650Fault replaced = fault(ZT650_FAULT_REPLACE, 2);
    replaced.len = 2;
    replaced.bytes[0] = 'R';
    replaced.bytes[1] = '5';
    std::string id = identity_payload({0x0A31, 0x0235, 0x013E, 12, 345});
    const Case cases[] = {
        {"reply lost", fault(ZT650_FAULT_REPLY_LOST, 1), "", id},
        {"reply of the first identify lost", lost_identify, "", id},
        {"a fault for another command", lost_check, id, id},
        {"reply corrupted", fault(ZT650_FAULT_REPLY_CORRUPT, 1), "", id},
        {"noise before the reply", noise, id, id},
        {"frame ignored", fault(ZT650_FAULT_IGNORE, 1), "", id},
        {"received byte lost", fault(ZT650_FAULT_RX_LOSE, 3), "", id},
        {"received byte flipped", fault(ZT650_FAULT_RX_FLIP, 30), "", id},
        {"sent byte lost", fault(ZT650_FAULT_TX_LOSE, 5), "", id},
        {"sent byte flipped", fault(ZT650_FAULT_TX_FLIP, 21), "", id},
        {"reply replaced", replaced, id, "R5"},
        {"vanishes on a frame", fault(ZT650_FAULT_VANISH_FRAME, 2), id, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sim_setup("en", false), 0);
        ASSERT_EQ(zt650_add_fault(&zt650_bench.config, c.fault), 0);
        h = host_open();
        EXPECT_EQ(exchange(identify_request(), 200), c.first);
        sleep_ms(50);
        EXPECT_EQ(exchange(identify_request(), 200), c.second);
    }
}

TEST_F(Zt650Test, ReplyDelayedOnDemand) {
    start("en");
    Zt650Fault f{};
    f.kind = ZT650_FAULT_REPLY_DELAY;
    f.cmd = 0x10;
    f.nth = 1;
    f.delay_ms = 700;
    zt650_add_fault(&zt650_bench.config, f);
    Bytes req = identify_request();
    host_write(h, req);
    uint64_t first_end = sim_byte_end_us(0, req.size() - 1) + 702000 + 260;
    sim_run_until_us(first_end - 1);
    EXPECT_EQ(sim_rx_visible() + sim_rx_pending(), 0u);
    sim_run_until_us(first_end);
    EXPECT_EQ(sim_rx_visible() + sim_rx_pending(), 1u);
}

TEST_F(Zt650Test, RefusedCommit) {
    struct Case {
        const char* name;
        Bytes payload; // empty: the device's own refusal
        std::string reply;
    };
    const Case cases[] = {
        {"own refusal", {}, refused(0x04)},
        {"another valid reply", {'R', '8'}, "R8"},
    };
    Image im = make_image(0x0A31, 2500);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start("en");
        Zt650Fault f{};
        f.kind = ZT650_FAULT_REPLACE;
        f.cmd = 0x23;
        f.nth = 1;
        f.len = uint32_t(c.payload.size());
        std::copy(c.payload.begin(), c.payload.end(), f.bytes);
        zt650_add_fault(&zt650_bench.config, f);
        run_steps(concat({{{begin_frame(im), "R8"}}, write_steps(im), {{finish_frame(), "R8"}}}));
        Bytes commit = commit_frame();
        EXPECT_EQ(exchange(commit), c.reply);
        EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013E);
        EXPECT_EQ(exchange(commit), "R6"); // the second attempt goes through
        EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
    }
}

// A unit or module that says "R6" to its commit and yet goes on running the
// old image: the flash holds the new one, finished, never activated.
TEST_F(Zt650Test, ACommitThatDoesNotActivate) {
    struct Case {
        const char* profile;
        bool module;
    };
    for (Case c : {Case{"inactive", false}, Case{"bridge-inactive", true}}) {
        SCOPED_TRACE(c.profile);
        start(c.profile, true);
        Image im = make_image(c.module ? 0x0A32 : 0x0A31, 3000);
        if (c.module) {
            EXPECT_EQ(exchange(bridge_frame()), "R7");
        }
        Bytes commit = commit_frame();
        run_steps(concat({{{begin_frame(im), "R8"}},
                          write_steps(im),
                          {{finish_frame(), "R8"}, {commit, "R6"}, {commit, "R6"}}}));
        std::string id = exchange(identify_request());
        ASSERT_EQ(id.size(), 17u);
        EXPECT_EQ(reported_h_code(id), c.module ? 0x0A32 : 0x0A31);
        EXPECT_EQ(uint16_t(uint8_t(id[9]) | uint8_t(id[10]) << 8), 0x013E);

        const Zt650Core& core = c.module ? zt650_bench.module : zt650_bench.unit;
        EXPECT_TRUE(zt650_flash_holds(&core, im.data.data(), 3000));
        EXPECT_EQ(core.session, ZT650_SESSION_FINISHED);
        EXPECT_EQ(core.inactive_commits, 2u);
        EXPECT_EQ(core.commits, 0u);
        EXPECT_FALSE(core.committed);
        EXPECT_EQ(core.active_size, 0u);
    }
    // The other device of the profile activates as usual.
    start("bridge-inactive", true);
    Image unit_image = make_image(0x0A31, 3000);
    run_steps(concat({{{begin_frame(unit_image), "R8"}},
                      write_steps(unit_image),
                      {{finish_frame(), "R8"}, {commit_frame(), "R6"}}}));
    EXPECT_EQ(zt650_bench.unit.commits, 1u);
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
}

TEST_F(Zt650Test, TimedFaults) {
    start("en");
    Zt650Fault noise{};
    noise.kind = ZT650_FAULT_NOISE_AT;
    noise.at_us = 30000;
    noise.len = 2;
    noise.bytes[0] = 0x42;
    noise.bytes[1] = 0x43;
    Zt650Fault vanish{};
    vanish.kind = ZT650_FAULT_VANISH_AT;
    vanish.at_us = 200000;
    zt650_add_fault(&zt650_bench.config, noise);
    zt650_add_fault(&zt650_bench.config, vanish);
    sim_run_until_us(30000 + 2 * 260 + 10000);
    EXPECT_EQ(host_read(h), Bytes({0x42, 0x43}));
    EXPECT_TRUE(ping_answered());
    sim_run_until_us(200000);
    EXPECT_FALSE(zt650_bench.plugged);
    EXPECT_FALSE(ping_answered());
    EXPECT_EQ(exchange(identify_request(), 200), "");
}

TEST_F(Zt650Test, ImageDataFromTheCarriedBundle) {
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        static uint8_t data[ZT650_FLASH_SIZE];
        uint32_t size = zt650_image_data(bundle_carried.slots[k].image, data, sizeof data);
        // 67 blocks of 2048 and a shorter last block.
        EXPECT_GT(size, 67u * 2048u);
        EXPECT_LT(size, 68u * 2048u);
        EXPECT_EQ(zt650_image_data(bundle_carried.slots[k].image, data, 1000), 0u);
    }
}

} // namespace
