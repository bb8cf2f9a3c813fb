// Finding and opening the adapter: every outcome and its log lines.
#include "sim_fixture.h"

namespace {

struct AdapterTest : SimTest {};

TEST_F(AdapterTest, EveryOpenOutcomeLogsItsLines) {
    struct Case {
        const char* name;
        void (*arrange)();
        bool quiet;
        AdapterStatus result;
        std::vector<std::string> lines;
    } cases[] = {
        {"opened", [] {}, false, AdapterStatus::ok, {"USB adapter o.k."}},
        {"opened quietly", [] {}, true, AdapterStatus::ok, {"USB adapter o.k."}},
        {"no adapter",
         [] { sim_adapter.present = false; },
         false,
         AdapterStatus::not_opened,
         {"USB adapter connection - Failed", "Insert USB adapter please."}},
        {"no adapter, quiet",
         [] { sim_adapter.present = false; },
         true,
         AdapterStatus::not_opened,
         {}},
        {"list cannot be built",
         [] { sim_adapter.list_build_failures = -1; },
         false,
         AdapterStatus::list_failed,
         {"Error USB adapter invalid"}},
        {"list cannot be built, quiet",
         [] { sim_adapter.list_build_failures = -1; },
         true,
         AdapterStatus::list_failed,
         {}},
        {"driver library missing",
         [] {
             sim_adapter.list_build_failures = -1;
             adapter_driver_missing = "Driver library ftd2xx.dll not installed";
         },
         false,
         AdapterStatus::list_failed,
         {"Driver library ftd2xx.dll not installed"}},
        {"driver library missing, quiet",
         [] {
             sim_adapter.list_build_failures = -1;
             adapter_driver_missing = "Driver library ftd2xx.dll not installed";
         },
         true,
         AdapterStatus::list_failed,
         {}},
        {"list cannot be read",
         [] { sim_adapter.get_list_failures = 1; },
         false,
         AdapterStatus::ok,
         {"Error FT_GetDeviceInfoList", "USB adapter o.k."}},
        {"flow control refused",
         [] { sim_adapter.refuse = SIM_REFUSE_FLOW; },
         false,
         AdapterStatus::ok,
         {"Error FT_SetFlowControl Failed", "USB adapter o.k."}},
        {"data characteristics refused",
         [] { sim_adapter.refuse = SIM_REFUSE_DATA; },
         false,
         AdapterStatus::ok,
         {"Error FT_SetDataCharacteristics Failed", "USB adapter o.k."}},
        {"baud rate refused",
         [] { sim_adapter.refuse = SIM_REFUSE_BAUD; },
         false,
         AdapterStatus::ok,
         {"Error FT_SetBaudRate Failed", "USB adapter o.k."}},
        {"all three refused",
         [] { sim_adapter.refuse = SIM_REFUSE_FLOW | SIM_REFUSE_DATA | SIM_REFUSE_BAUD; },
         true,
         AdapterStatus::ok,
         {"Error FT_SetFlowControl Failed", "Error FT_SetDataCharacteristics Failed",
          "Error FT_SetBaudRate Failed", "USB adapter o.k."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_reset();
        reset_program();
        adapter_driver_missing = nullptr;
        adapter_link.adapter_lost = 3;
        c.arrange();
        EXPECT_EQ(adapter_open(c.quiet), c.result);
        EXPECT_EQ(appended_lines(), c.lines);
        EXPECT_EQ(adapter_link.handle != nullptr, c.result == AdapterStatus::ok);
        if (c.result == AdapterStatus::ok) {
            EXPECT_EQ(adapter_link.adapter_lost, 0);
        }
    }
    adapter_driver_missing = nullptr;
}

TEST_F(AdapterTest, OpenSetsTheLineFor38400Baud8N1WithoutFlowControl) {
    ASSERT_EQ(adapter_open(false), AdapterStatus::ok);
    EXPECT_EQ(sim_adapter.settings.baud, 38400u);
    EXPECT_EQ(sim_adapter.settings.bits, FT_BITS_8);
    EXPECT_EQ(sim_adapter.settings.stop, FT_STOP_BITS_1);
    EXPECT_EQ(sim_adapter.settings.parity, FT_PARITY_NONE);
    EXPECT_EQ(sim_adapter.settings.flow, FT_FLOW_NONE);
}

TEST_F(AdapterTest, AnAdapterWhoseDriverIsNotReadyIsListedAgainAtMostTenTimes) {
    struct Case {
        int id_zero_builds;
        uint32_t builds;
    } cases[] = {{0, 1}, {1, 2}, {3, 4}, {10, 11}, {50, 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id_zero_builds);
        sim_reset();
        reset_program();
        sim_adapter.id_zero_builds = c.id_zero_builds;
        // The open is tried afterwards whatever the list said.
        EXPECT_EQ(adapter_open(false), AdapterStatus::ok);
        EXPECT_EQ(sim_adapter.list_builds, c.builds);
        EXPECT_EQ(appended_lines(), std::vector<std::string>{"USB adapter o.k."});
    }
}

TEST_F(AdapterTest, OpeningAgainClosesTheOpenHandleFirst) {
    ASSERT_EQ(adapter_open(false), AdapterStatus::ok);
    ASSERT_EQ(adapter_open(true), AdapterStatus::ok);
    EXPECT_EQ(sim_adapter.closes, 1u);
    EXPECT_EQ(sim_adapter.opens, 2u);
    EXPECT_NE(adapter_link.handle, nullptr);
    adapter_close();
    EXPECT_EQ(adapter_link.handle, nullptr);
    EXPECT_EQ(sim_adapter.closes, 2u);
    adapter_close(); // nothing open: nothing to do
    EXPECT_EQ(sim_adapter.closes, 2u);
}

TEST_F(AdapterTest, TuneSetsLatencyAndEventCharacterAndReportsRefusals) {
    ASSERT_EQ(adapter_open(false), AdapterStatus::ok);
    log_events.clear();
    adapter_tune();
    EXPECT_EQ(sim_adapter.settings.latency_ms, 4);
    EXPECT_EQ(sim_adapter.settings.event_char, 13);
    EXPECT_TRUE(sim_adapter.settings.event_enabled);
    EXPECT_TRUE(appended_lines().empty());

    sim_adapter.refuse = SIM_REFUSE_LATENCY | SIM_REFUSE_CHARS;
    adapter_tune();
    EXPECT_EQ(appended_lines(), (std::vector<std::string>{"\r\n FT_SetLatencyTimer Failed",
                                                          "\r\n FT_SetChars Failed"}));
}

TEST_F(AdapterTest, BreakPulseHoldsTheLineFor20Ms) {
    ASSERT_EQ(adapter_open(false), AdapterStatus::ok);
    adapter_break_pulse();
    ASSERT_EQ(sim_adapter.break_count, 1u);
    EXPECT_EQ(sim_adapter.breaks[0].end_us - sim_adapter.breaks[0].start_us, 20000u);
    // Without an adapter the pause still happens, and no break is made.
    adapter_close();
    uint64_t before = sim_now_us();
    adapter_break_pulse();
    EXPECT_EQ(sim_adapter.break_count, 1u);
    EXPECT_EQ(sim_now_us() - before, 20000u);
}

} // namespace
