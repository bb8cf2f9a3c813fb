// Pings, search passes, the reconnect prompt with its spinner, and a vanished adapter.
#include "sim_fixture.h"
#include "test_images.h"

using test_images::Bytes;

namespace {

struct PresenceTest : SimTest {
    void attach_pinger() {
        sim_pinger_reset(&sim_pinger);
        far = sim_pinger_far_end(&sim_pinger);
        sim_attach(&far);
    }
    void attach_script() {
        sim_script_reset(&sim_script);
        far = sim_script_far_end(&sim_script);
        sim_attach(&far);
    }
    static uint32_t pings_written() {
        uint32_t n = 0;
        for (const SimWrite& w : sim_writes)
            n += (w.count == 5 && sim_written[size_t(w.first)] == 0x35 &&
                  sim_written[size_t(w.first) + 1] == 0x3A);
        return n;
    }
    static std::vector<LogEntry> live_lines() {
        std::vector<LogEntry> out;
        for (const LogEntry& e : log_events)
            if (e.event == LOG_EVENT_LIVE)
                out.push_back(e);
        return out;
    }
    SimFarEnd far{};
};

TEST_F(PresenceTest, ADeviceAnsweringEveryPingIsFoundAfterItsFourthAnswer) {
    attach_pinger();
    open_adapter();
    ASSERT_EQ(detect_device(10), LinkStatus::ok);
    EXPECT_EQ(pings_written(), 4u);
    EXPECT_EQ(sim_pinger.answers, 4u);
    EXPECT_TRUE(live_lines().empty());
    EXPECT_EQ(appended_lines(),
              (std::vector<std::string>{"Device searching...", "Device detected."}));
}

TEST_F(PresenceTest, TwoAnswersInOneReadCountTwice) {
    attach_pinger();
    static const uint8_t extra[3] = {0xAC, 0x3A, 0x00};
    memcpy(sim_pinger.noise, extra, 3);
    sim_pinger.noise_len = 3; // every answer comes twice
    open_adapter();
    ASSERT_EQ(search_device(), LinkStatus::ok);
    EXPECT_EQ(pings_written(), 2u);
}

TEST_F(PresenceTest, OnlyTheAdjacentPairAnswersAPing) {
    struct Case {
        Bytes bytes;
        LinkStatus expect;
    } cases[] = {
        {{0xAC, 0x3A}, LinkStatus::ok},
        {{0xAC, 0x3A, 0x00}, LinkStatus::ok},
        {{0x11, 0x22, 0xAC, 0x3A}, LinkStatus::ok},
        {{0xAC, 0x00, 0x3A}, LinkStatus::no_answer},
        {{0x3A, 0xAC}, LinkStatus::no_answer},
        {{0xAC}, LinkStatus::no_answer},
        {{0xAD, 0x3A, 0x00}, LinkStatus::no_answer},
        {{}, LinkStatus::no_answer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        attach_script();
        open_adapter();
        if (!c.bytes.empty())
            sim_script_after(&sim_script, 5, 1000, c.bytes.data(), uint32_t(c.bytes.size()));
        EXPECT_EQ(ping_device(), c.expect);
    }
}

TEST_F(PresenceTest, ASilentLinePromptsEvery500MsAndTheSpinnerCarriesOn) {
    attach_pinger();
    sim_pinger.silent = true;
    open_adapter();
    uint64_t start = sim_now_us() / 1000;
    EXPECT_EQ(detect_device(2), LinkStatus::no_answer);
    std::vector<LogEntry> live = live_lines();
    ASSERT_EQ(live.size(), 10u);
    const char* spinner[] = {"-", "\\", "|", "/", "-", "\\", "|", "/", "-", "\\"};
    uint64_t pass_start = start;
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(live[i].text, std::string("Reconnect device please. (") + spinner[i] + ")");
        if (i == 5)
            pass_start = live[4].at_ms; // the second pass starts where the first ended
        uint64_t due = pass_start + 500u * uint64_t(i % 5 + 1);
        EXPECT_GE(live[i].at_ms, due);
        EXPECT_LE(live[i].at_ms, due + 8); // one ping round of about 6 ms
    }
    EXPECT_EQ(appended_lines(),
              (std::vector<std::string>{"Device searching...", "Device not detected."}));
    // The pass ends in the round that shows its fifth prompt.
    EXPECT_EQ(log_events.back().at_ms, live[9].at_ms);
}

TEST_F(PresenceTest, AnAnswerPutsOffThePrompt) {
    attach_pinger();
    sim_pinger.every = 60; // about one answer every 440 ms: never 500 ms without one
    open_adapter();
    EXPECT_EQ(search_device(), LinkStatus::ok);
    EXPECT_TRUE(live_lines().empty());
    EXPECT_EQ(sim_pinger.answers, 4u);
    EXPECT_GT(sim_now_us(), 3u * 400000u); // three long gaps without a prompt
}

TEST_F(PresenceTest, AVanishedAdapterEndsTheSearchAtOnce) {
    attach_pinger();
    sim_pinger.silent = true;
    open_adapter();
    sim_adapter.vanish_at_us = sim_now_us() + 700000;
    uint64_t start = sim_now_us();
    EXPECT_EQ(detect_device(10), LinkStatus::no_answer);
    EXPECT_EQ(adapter_link.adapter_lost, 1);
    // Every later pass ends in its first round too.
    EXPECT_LT(sim_now_us() - start, 700000u + 10u * 10000u);
    EXPECT_EQ(appended_lines().back(), "Device not detected.");
}

TEST_F(PresenceTest, PingWithoutAnAdapterSimplyGetsNoAnswer) {
    attach_pinger();
    open_adapter();
    sim_adapter_unplug();
    EXPECT_EQ(ping_device(), LinkStatus::no_answer);
}

} // namespace
