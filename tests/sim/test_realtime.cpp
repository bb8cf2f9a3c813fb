// The same line and device on the real clock. Nothing here depends on how
// long anything takes: the machine may pause the process at any moment.
#include "sim_host.h"

#include <thread>

namespace {

struct RealtimeTest : ::testing::Test {
    void TearDown() override { sim_uninstall(); }
};

TEST_F(RealtimeTest, DeviceAnswersOnTheRealClock) {
    SimBenchPlan plan = {};
    plan.profile = "fr";
    plan.echo = true;
    plan.real_clock = true;
    ASSERT_EQ(sim_bench_start(plan), 0);
    EXPECT_EQ(clock_table.tick_ms, real_clock.tick_ms);
    EXPECT_EQ(d2xx.FT_OpenEx, sim_d2xx.FT_OpenEx);

    FT_HANDLE h = host_open();
    uint64_t before = sim_now_us();
    ASSERT_EQ(host_write(h, ping_frame()), FT_OK);
    Bytes got;
    for (int i = 0; i < 400 && got.size() < 8; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Bytes more = host_read(h);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, Bytes({0x35, 0x3A, 0xF0, 0x01, 0x64, 0xAC, 0x3A, 0x00}));
    EXPECT_GT(sim_now_us(), before); // simulated time follows the real one

    std::string p = reply_payload(host_exchange(h, identify_request(), 3000));
    ASSERT_EQ(p.size(), 17u);
    EXPECT_EQ(uint16_t(uint8_t(p[3]) | uint8_t(p[4]) << 8), 0x0A33);

    // A write larger than the chip holds returns once the rest fits.
    Bytes data(700, 0);
    ASSERT_EQ(host_write(h, data), FT_OK);
    EXPECT_LE(sim_tx_pending(), SIM_TX_HOLD);

    sim_uninstall();
    EXPECT_EQ(clock_table.tick_ms, real_clock.tick_ms);
    EXPECT_EQ(d2xx.FT_OpenEx, d2xx_absent.FT_OpenEx);
}

} // namespace
