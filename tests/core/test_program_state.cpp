// Many cycles run in one process (tests, fuzzers, benchmarks): once the
// program state is fresh, a cycle after one that left every record behind
// runs exactly as the first one did.
#include <cstdio>

#include "sim_fixture.h"

namespace {

struct ProgramStateTest : SimTest {
    // One cycle against a fresh EN unit, echo on; the lines it appended.
    static std::vector<std::string> one_cycle() {
        SimBenchPlan plan = {};
        plan.profile = "en";
        plan.echo = true;
        start_bench(plan, {});
        EXPECT_EQ(run_update(), CycleOutcome::updated);
        adapter_close();
        return appended_lines();
    }
};

// What an interrupted cycle, a test or a front end may leave behind.
void leave_every_record_dirty() {
    ui_hooks.message_box = [](const char*, const char*, MessageKind) { return ANSWER_YES; };
    log_listener.log_event = [](LogEvent, const char*) {};
    log_append("left over");
    log_set_live("left over live line");
    adapter_link.handle = reinterpret_cast<FT_HANDLE>(uintptr_t(0x5A0010));
    adapter_link.adapter_lost = 3;
    snprintf(adapter_open_hint, sizeof adapter_open_hint, "%s", "left over hint");
    adapter_driver_missing = "left over driver note";
    frame_buffers.echo_absent = true;
    frame_buffers.deferred_len = 17;
    frame_buffers.rx_len = 9;
    device_ident = {0x0B10, 0x0235, 0x0101, 1, 2};
    spinner_index = 3;
    bundle = Bundle{};
    worker_keep_running = false;
    clock_table = real_clock;
    d2xx = d2xx_absent;
    adapter_wait_for_bytes = [](FT_HANDLE, uint32_t) {};
}

TEST_F(ProgramStateTest, ACycleAfterADirtyOneRunsAsTheFirst) {
    std::vector<std::string> first = one_cycle();
    ASSERT_GE(first.size(), 5u);
    EXPECT_EQ(first.front(), "USB adapter o.k.");
    EXPECT_EQ(zt650_bench.unit.commits, 1u);

    leave_every_record_dirty();
    EXPECT_EQ(one_cycle(), first);
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
    EXPECT_EQ(zt650_bench.unit.commits, 1u);
}

TEST_F(ProgramStateTest, AFreshStateHasNoDriverTheRealClockAndAnEmptyLog) {
    leave_every_record_dirty();
    reset_program_state();
    EXPECT_EQ(d2xx.FT_OpenEx, d2xx_absent.FT_OpenEx);
    EXPECT_EQ(clock_table.tick_ms, real_clock.tick_ms);
    EXPECT_EQ(ui_hooks.message_box, ui_hooks_none.message_box);
    EXPECT_EQ(log_listener.log_event, nullptr);
    EXPECT_EQ(adapter_wait_for_bytes, adapter_wait_polling);
    EXPECT_EQ(screen_lines(), std::vector<std::string>(LOG_LINES));
    EXPECT_EQ(adapter_link.handle, nullptr);
    EXPECT_STREQ(adapter_open_hint, "");
    EXPECT_EQ(adapter_driver_missing, nullptr);
    EXPECT_EQ(bundle.slots[0].image, bundle_carried.slots[0].image);
    EXPECT_TRUE(worker_keep_running);
    EXPECT_EQ(spinner_index, 0);
    EXPECT_EQ(device_ident.h_code, 0);
    EXPECT_FALSE(frame_buffers.echo_absent);
    EXPECT_EQ(frame_buffers.deferred_len, 0u);
}

} // namespace
