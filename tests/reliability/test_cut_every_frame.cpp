// A unit pulled out right after it received a frame, for every frame of an
// update: the program must never report success for it, and once a fresh unit
// is plugged in, the next cycle must update that one completely.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "adapter/adapter_link.h"
#include "bundle/bundle.h"
#include "link/device_ident.h"
#include "link/device_presence.h"
#include "link/frame_exchange.h"
#include "sim/sim_bench.h"
#include "status/status_log.h"
#include "worker/program_state.h"
#include "worker/ui_hooks.h"
#include "worker/update_cycle.h"

namespace {

struct CutRun {
    int clears;
    int done_for_cut_unit; // "Update done o.k." while the cut unit was plugged in
    int done_for_fresh_unit;
    int errors_for_fresh_unit;
    bool bridged_fresh;
    uint32_t cut_unit_commits, cut_module_commits;
    uint16_t cut_unit_version;
    bool swapped;
};
CutRun run;

void cut_log(LogEvent event, const char* text) {
    if (event == LOG_EVENT_CLEAR && ++run.clears == 2) {
        // The next cycle starts: the person at the bench plugs in a fresh unit.
        run.cut_unit_commits = zt650_bench.unit.commits;
        run.cut_module_commits = zt650_bench.module.commits;
        run.cut_unit_version = zt650_bench.unit.ident.s_version;
        zt650_bench.config.fault_count = 0;
        zt650_plug_next(&zt650_bench);
        run.swapped = true;
    }
    if (event == LOG_EVENT_CLEAR && run.clears > 2)
        worker_keep_running = false; // the fresh unit was not even found
    if (event != LOG_EVENT_APPEND)
        return;
    if (run.swapped && strcmp(text, "Bridge mode activated") == 0)
        run.bridged_fresh = true;
    if (strcmp(text, "Update done o.k.") == 0) {
        (run.swapped ? run.done_for_fresh_unit : run.done_for_cut_unit)++;
        worker_keep_running = false;
    }
    if (strcmp(text, "Update error. Try again please.") == 0 && run.swapped) {
        run.errors_for_fresh_unit++;
        worker_keep_running = false;
    }
}

void stop_worker() {
    worker_keep_running = false;
}

struct CutCase {
    const char* profile;
    bool echo;
    int part; // frames part, part + PARTS, part + 2 * PARTS, ...
};
constexpr int PARTS = 4;

// A fresh program on a bench from the profile, echo as given, with the unit
// pulled out on its `cut_frame`-th frame (0: never).
void start_bench(const CutCase& c, uint32_t cut_frame) {
    reset_program_state();
    Zt650Config cfg;
    ASSERT_EQ(zt650_profile(c.profile, &cfg), 0);
    if (cut_frame) {
        Zt650Fault cut{};
        cut.kind = ZT650_FAULT_VANISH_FRAME;
        cut.cmd = ZT650_ANY_CMD;
        cut.nth = cut_frame;
        zt650_add_fault(&cfg, cut);
    }
    SimBenchPlan plan = {};
    plan.config = &cfg;
    plan.echo = c.echo;
    ASSERT_EQ(sim_bench_start(plan), 0);
}

// Runs the worker against the bench as configured; returns when it stops.
void run_worker(void (*log_event)(LogEvent, const char*)) {
    log_listener.log_event = log_event;
    sim_watchdog_us = 3600'000'000u; // an hour of line time: something is stuck
    sim_watchdog = stop_worker;
    worker_main();
    worker_keep_running = true;
}

void stop_on_done(LogEvent event, const char* text) {
    if (event == LOG_EVENT_APPEND && strcmp(text, "Update done o.k.") == 0)
        worker_keep_running = false;
}

bool holds_image(const Zt650Core& c) {
    static uint8_t data[ZT650_FLASH_SIZE];
    for (int k = 0; k < BUNDLE_SLOTS; k++) {
        const uint8_t* image = bundle.slots[k].image;
        if (!image || image_header(image).h_code != c.ident.h_code)
            continue;
        uint32_t n = zt650_image_data(image, data, sizeof data);
        return n > 0 && zt650_flash_holds(&c, data, n) && c.commits > 0 &&
               c.ident.s_version == image_header(image).s_version;
    }
    return false;
}

std::string case_name(const ::testing::TestParamInfo<CutCase>& info) {
    std::string name = info.param.profile;
    name += info.param.echo ? "_echo" : "_no_echo";
    return name + "_part" + std::to_string(info.param.part);
}

class CutAtEveryFrame : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutAtEveryFrame, NeverReportsSuccessAndUpdatesTheNextUnit) {
    const CutCase& c = GetParam();

    // A clean update tells how many frames the device receives.
    start_bench(c, 0);
    run_worker(stop_on_done);
    uint32_t frames = zt650_bench.frames;
    ASSERT_TRUE(holds_image(zt650_bench.unit));
    ASSERT_GT(frames, 70u);
    sim_uninstall();

    for (uint32_t k = uint32_t(c.part) + 1; k <= frames; k += PARTS) {
        SCOPED_TRACE("unit pulled out on frame " + std::to_string(k) + " of " +
                     std::to_string(frames));
        start_bench(c, k);
        run = {};
        run_worker(cut_log);

        EXPECT_EQ(run.done_for_cut_unit, 0);
        EXPECT_EQ(run.cut_unit_commits, 0u);
        EXPECT_NE(run.cut_unit_version, 0x013F);
        ASSERT_TRUE(run.swapped);
        EXPECT_EQ(run.errors_for_fresh_unit, 0);
        EXPECT_EQ(run.done_for_fresh_unit, 1);
        EXPECT_TRUE(holds_image(zt650_bench.unit));
        if (zt650_bench.config.has_module) {
            EXPECT_TRUE(run.bridged_fresh);
            EXPECT_TRUE(holds_image(zt650_bench.module));
        }
        sim_uninstall();
        if (HasFailure())
            break;
    }
    ui_hooks = ui_hooks_none;
    log_listener = log_listener_none;
}

CutCase all_cases[] = {
    {"en", true, 0},     {"en", true, 1},     {"en", true, 2},     {"en", true, 3},
    {"en", false, 0},    {"en", false, 1},    {"en", false, 2},    {"en", false, 3},
    {"bridge", true, 0}, {"bridge", true, 1}, {"bridge", true, 2}, {"bridge", true, 3},
};
INSTANTIATE_TEST_SUITE_P(Frames, CutAtEveryFrame, ::testing::ValuesIn(all_cases), case_name);

} // namespace
