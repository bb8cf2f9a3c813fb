// Frame exchange on the simulated line: echo handling, reply validation,
// time-outs and what hostile bytes from the far end can and cannot do.
#include <random>

#include "sim_fixture.h"
#include "test_images.h"

using test_images::Bytes;

namespace {

struct FrameExchangeTest : SimTest {
    void SetUp() override {
        SimTest::SetUp();
        sim_script_reset(&sim_script);
        far = sim_script_far_end(&sim_script);
        sim_attach(&far);
        open_adapter();
    }
    // A request of `n` data bytes with key `key`, put into tx_frame.
    Bytes request(uint8_t key, uint16_t n = 33) {
        Bytes f(n + 7u);
        sim_build_request(key, 0x10, Bytes(n, 0).data(), n, f.data());
        put_tx(f);
        return f;
    }
    static Bytes reply(uint8_t key, const std::string& payload) {
        Bytes out(payload.size() + 5);
        sim_build_reply(key, reinterpret_cast<const uint8_t*>(payload.data()),
                        uint8_t(payload.size()), out.data());
        return out;
    }
    // The script answers `bytes` `delay_ms` after it heard byte k.
    static void answer_after(uint64_t k, uint32_t delay_ms, const Bytes& bytes) {
        ASSERT_EQ(sim_script_after(&sim_script, k, delay_ms * 1000ull, bytes.data(),
                                   uint32_t(bytes.size())),
                  0);
    }
    SimFarEnd far{};
};

TEST(FrameCrc, KnownVectorsAndAFrameWithItsCrcGivesZero) {
    EXPECT_EQ(frame_crc16(reinterpret_cast<const uint8_t*>("abc"), 3), 0xE9F8);
    EXPECT_EQ(frame_crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x32D2);
    EXPECT_EQ(frame_crc16(nullptr, 0), 0x7777);
    Bytes f = {0xAD, 0x11, 0x02, 0x55, 0x66};
    uint16_t crc = frame_crc16(f.data(), uint32_t(f.size()));
    f.push_back(uint8_t(crc));
    f.push_back(uint8_t(crc >> 8));
    EXPECT_EQ(frame_crc16(f.data(), uint32_t(f.size())), 0);
}

TEST(CheckReply, TestsRunInTheirOrder) {
    Bytes good(7);
    sim_build_reply(0x42, reinterpret_cast<const uint8_t*>("R8"), 2, good.data());
    auto with = [&](std::initializer_list<std::pair<int, uint8_t>> changes, uint32_t len) {
        Bytes b = good;
        b.resize(std::max<size_t>(b.size(), len));
        for (auto [at, v] : changes)
            b[at] = v;
        memcpy(frame_buffers.rx_frame, b.data(), b.size());
        frame_buffers.rx_len = len;
        return check_reply();
    };
    EXPECT_EQ(with({}, 7), ReplyCheck::valid);
    // too short wins over everything
    EXPECT_EQ(with({{0, 0x00}, {2, 9}}, 4), ReplyCheck::too_short);
    // start byte before length
    EXPECT_EQ(with({{0, 0xAC}, {2, 9}}, 7), ReplyCheck::wrong_start);
    // length before CRC
    EXPECT_EQ(with({{2, 3}, {5, 0}}, 7), ReplyCheck::wrong_length);
    EXPECT_EQ(with({{5, uint8_t(good[5] ^ 1)}}, 7), ReplyCheck::wrong_crc);
    EXPECT_EQ(with({}, 8), ReplyCheck::wrong_length); // one byte too many
}

TEST_F(FrameExchangeTest, ReplyAfterTheEchoIsAcceptedAndUnscrambled) {
    Bytes req = request(0x5C);
    Bytes rep = reply(0x5C, "R1HxyBzzS??a!!b..");
    answer_after(req.size(), 2, rep);
    uint64_t start = sim_now_us();
    ASSERT_EQ(exchange_frame(1500), LinkStatus::ok);
    EXPECT_EQ(frame_buffers.rx_len, rep.size());
    // Header bytes stay as received; the payload reads as sent.
    EXPECT_EQ(Bytes(frame_buffers.rx_frame, frame_buffers.rx_frame + 3),
              Bytes(rep.begin(), rep.begin() + 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame_buffers.rx_frame) + 3, 17),
              "R1HxyBzzS??a!!b..");
    // The device heard exactly the request.
    EXPECT_EQ(Bytes(sim_script.heard, sim_script.heard + sim_script.heard_count), req);
    // Accepted the moment its last byte was visible, plus the 20 ms pause.
    uint64_t reply_end = sim_script.heard_us[req.size() - 1] + 2000 + sim_bytes_us(rep.size());
    uint64_t took = sim_now_us() - reply_end;
    EXPECT_GE(took, 20000u);
    EXPECT_LE(took, 20000u + 6000u); // the latency timer batches the last bytes
    EXPECT_LT(sim_now_us() - start, 200000u);
}

TEST_F(FrameExchangeTest, WithoutEchoTheReplyIsReadDirectly) {
    sim_adapter.echo = false;
    frame_buffers.echo_absent = true;
    Bytes req = request(0x21);
    answer_after(req.size(), 2, reply(0x21, "R8"));
    ASSERT_EQ(exchange_frame(1500), LinkStatus::ok);
    EXPECT_TRUE(reply_code_is('8'));
}

TEST_F(FrameExchangeTest, EchoExpectedOnALineWithoutEchoCostsWindowTimeoutAndPause) {
    sim_adapter.echo = false;
    Bytes req = request(0x21);
    answer_after(req.size(), 2, reply(0x21, "R8"));
    uint32_t t0 = tick_ms();
    EXPECT_EQ(exchange_frame(1500), LinkStatus::no_echo);
    uint64_t written_us = sim_writes.back().done_us;
    uint32_t cost = ms_between(uint32_t(written_us / 1000), tick_ms());
    // 100 ms echo window, then the whole time-out, then 20 ms (each window
    // ends in the first poll past its limit).
    EXPECT_GE(cost, 100u + 1500u + 20u);
    EXPECT_LE(cost, 100u + 1500u + 20u + 5u);
    EXPECT_GE(ms_between(t0, tick_ms()), 1620u);
}

TEST_F(FrameExchangeTest, SilentLineReturnsNoReplyWhenNoEchoIsExpected) {
    sim_adapter.echo = false;
    frame_buffers.echo_absent = true;
    request(0x21);
    uint32_t t0 = tick_ms();
    EXPECT_EQ(exchange_frame(4000), LinkStatus::no_reply);
    uint32_t cost = ms_between(t0, tick_ms());
    EXPECT_GE(cost, 4000u + 20u);
    EXPECT_LE(cost, 4000u + 20u + 3u);
}

TEST_F(FrameExchangeTest, ReplyInPiecesIsAcceptedWhenItsLastByteIsIn) {
    Bytes req = request(0x33);
    Bytes rep = reply(0x33, "R8abcdefghijklmnop");
    // Three pieces, 300 ms apart: well inside the time-out.
    answer_after(req.size(), 5, Bytes(rep.begin(), rep.begin() + 4));
    answer_after(req.size(), 305, Bytes(rep.begin() + 4, rep.begin() + 10));
    answer_after(req.size(), 605, Bytes(rep.begin() + 10, rep.end()));
    uint64_t req_end = 0;
    ASSERT_EQ(exchange_frame(1500), LinkStatus::ok);
    req_end = sim_script.heard_us[req.size() - 1];
    uint64_t last_piece_end = req_end + 605000 + sim_bytes_us(rep.size() - 10);
    EXPECT_LE(sim_now_us(), last_piece_end + 20000 + 6000);
}

TEST_F(FrameExchangeTest, NoiseBeforeTheStartByteIsSkipped) {
    Bytes req = request(0x33);
    Bytes noise = {0x00, 0x35, 0xFF, 0x12, 0x13, 0x7E};
    answer_after(req.size(), 1, noise);
    answer_after(req.size(), 10, reply(0x33, "R8"));
    ASSERT_EQ(exchange_frame(1500), LinkStatus::ok);
    EXPECT_EQ(frame_buffers.rx_len, 7u);
    EXPECT_TRUE(reply_code_is('8'));
}

// The far end plays the echo itself here, with a stray byte that looks like
// a start of frame: matching slides past it and finds the true echo.
TEST_F(FrameExchangeTest, AWrongEchoByteSlidesAndTheEchoIsStillFound) {
    sim_adapter.echo = false;
    Bytes req = request(0x44, 3);
    // A stray 0x35 ahead of the echo: the first full-length compare fails.
    Bytes stream = {0x35};
    stream.insert(stream.end(), req.begin(), req.end());
    answer_after(req.size(), 1, stream);
    answer_after(req.size(), 20, reply(0x44, "R5"));
    ASSERT_EQ(exchange_frame(1500), LinkStatus::ok);
    EXPECT_TRUE(reply_code_is('5'));
}

TEST_F(FrameExchangeTest, RepliesThatNeverValidateHoldTheBufferUntilTheTimeOut) {
    struct Case {
        const char* name;
        Bytes (*make)(uint8_t key);
    } cases[] = {
        {"foreign key byte", [](uint8_t key) { return reply(uint8_t(key + 1), "R8"); }},
        {"bad CRC",
         [](uint8_t key) {
             Bytes r = reply(key, "R8");
             r[r.size() - 1] ^= 0x01;
             return r;
         }},
        {"0xAC frame",
         [](uint8_t key) {
             Bytes r = reply(key, "R8");
             r[0] = 0xAC;
             return r;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_script_reset(&sim_script);
        Bytes req = request(0x66);
        Bytes bad = c.make(0x66);
        // A perfectly good reply follows, but the bad frame already holds the buffer.
        Bytes both = bad;
        Bytes good = reply(0x66, "R8");
        both.insert(both.end(), good.begin(), good.end());
        answer_after(req.size(), 2, both);
        uint32_t t0 = tick_ms();
        EXPECT_EQ(exchange_frame(1500), LinkStatus::no_reply);
        EXPECT_GE(ms_between(t0, tick_ms()), 1500u);
    }
}

TEST_F(FrameExchangeTest, AFrame2078BytesLongIsEchoedAndAnswered) {
    Bytes req = request(0x71, 2071);
    ASSERT_EQ(req.size(), 2078u);
    answer_after(req.size(), 15, reply(0x71, "R8"));
    ASSERT_EQ(exchange_frame(1500), LinkStatus::ok);
    EXPECT_TRUE(reply_code_is('8'));
    // The write held the program until at most 256 bytes were left to send.
    const SimWrite& w = sim_writes.back();
    EXPECT_GE(w.done_us - w.at_us, sim_bytes_us(2078 - 256) - 1000);
}

TEST_F(FrameExchangeTest, TheReceiveBufferIsCappedAt4096Bytes) {
    Bytes req = request(0x12);
    Bytes flood(6000, 0x5A);
    flood[0] = REPLY_START;
    flood[1] = 0x12;
    flood[2] = 0xFF;
    answer_after(req.size(), 1, flood);
    EXPECT_EQ(exchange_frame(3000), LinkStatus::no_reply);
    EXPECT_EQ(frame_buffers.rx_len, RX_FRAME_SIZE);
}

// Random and adversarial streams: whatever arrives, the exchange ends with a
// result and never touches memory outside its buffers (the sanitizer build
// checks the second half).
TEST_F(FrameExchangeTest, HostileStreamsNeverBreakTheBuffers) {
    std::minstd_rand rng(20261213);
    for (int round = 0; round < 24; round++) {
        SCOPED_TRACE(round);
        sim_script_reset(&sim_script);
        frame_buffers.echo_absent = (round % 3) == 0;
        Bytes req = request(uint8_t(0x20 + round), uint16_t(rng() % 200));
        Bytes stream(1000 + uint32_t(rng() % 9000));
        for (auto& b : stream) {
            uint32_t pick = uint32_t(rng() % 8);
            b = pick == 0   ? REPLY_START
                : pick == 1 ? PING_ANSWER_START
                : pick == 2 ? req[1]
                            : uint8_t(rng());
        }
        // Lengths that claim more than the buffer holds, and frames that
        // start right at the end of the buffer.
        stream[0] = REPLY_START;
        stream[2] = 0xFF;
        answer_after(req.size(), uint32_t(rng() % 50), stream);
        LinkStatus r = exchange_frame(1500 + uint32_t(rng() % 1000));
        EXPECT_TRUE(r == LinkStatus::ok || r == LinkStatus::no_echo || r == LinkStatus::no_reply);
        EXPECT_LE(frame_buffers.rx_len, RX_FRAME_SIZE);
        EXPECT_LE(frame_buffers.tx_len, TX_FRAME_SIZE);
    }
}

TEST_F(FrameExchangeTest, TimeOutsHoldAcrossTheWrapOfTheTickCounter) {
    sim_uninstall();
    sim_reset(0xFFFFFF00u); // wraps 256 ms in
    sim_install();
    sim_script_reset(&sim_script);
    sim_attach(&far);
    open_adapter();
    sim_adapter.echo = false;
    frame_buffers.echo_absent = true;
    Bytes req = request(0x31);
    answer_after(req.size(), 1200, reply(0x31, "R8")); // arrives after the wrap
    uint32_t t0 = tick_ms();
    ASSERT_EQ(exchange_frame(1500), LinkStatus::ok);
    EXPECT_LT(tick_ms(), t0); // the counter did wrap
    EXPECT_GE(ms_between(t0, tick_ms()), 1200u);
    request(0x32);
    t0 = tick_ms();
    EXPECT_EQ(exchange_frame(1500), LinkStatus::no_reply);
    EXPECT_GE(ms_between(t0, tick_ms()), 1500u);
    EXPECT_LE(ms_between(t0, tick_ms()), 1530u);
}

TEST_F(FrameExchangeTest, FlushInputEmptiesTheReceiveQueue) {
    Bytes junk(700, 0x55);
    ASSERT_EQ(sim_script_at(&sim_script, sim_now_us() + 1000, junk.data(), uint32_t(junk.size())),
              0);
    sleep_ms(400);
    ASSERT_GT(sim_rx_visible(), 0u);
    flush_input();
    EXPECT_EQ(sim_rx_visible(), 0u);
}

} // namespace
