// Common ground for tests that drive the core through the simulated line.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/adapter_link.h"
#include "bundle/bundle.h"
#include "link/device_ident.h"
#include "link/device_presence.h"
#include "link/frame_exchange.h"
#include "platform/clock.h"
#include "sim/sim_bench.h"
#include "status/status_log.h"
#include "worker/program_state.h"
#include "worker/ui_hooks.h"
#include "worker/update_cycle.h"

// Every change of the status log, with the virtual time it happened at.
struct LogEntry {
    int event;
    std::string text;
    uint64_t at_ms;
};
inline std::vector<LogEntry> log_events;
inline void record_log_event(LogEvent event, const char* text) {
    log_events.push_back({event, text, sim_now_us() / 1000});
}

// The appended lines, in order, since the last clear of the record.
inline std::vector<std::string> appended_lines() {
    std::vector<std::string> out;
    for (const LogEntry& e : log_events)
        if (e.event == LOG_EVENT_APPEND)
            out.push_back(e.text);
    return out;
}

inline std::vector<std::string> screen_lines() {
    char copy[LOG_LINES][LOG_LINE_SIZE];
    log_snapshot(copy);
    return std::vector<std::string>(copy, copy + LOG_LINES);
}

// Resets every process-wide record of the program and the simulator.
struct SimTest : ::testing::Test {
    void SetUp() override {
        sim_reset();
        reset_program();
    }
    void TearDown() override {
        sim_uninstall();
        reset_program_state();
    }
    // A fresh program on the simulated line as it stands (virtual clock),
    // its log recorded.
    static void reset_program() {
        reset_program_state();
        sim_install();
        log_listener.log_event = record_log_event;
        log_events.clear();
    }
    // A fresh program on a fresh bench: the profile's unit with `faults`,
    // echo as given, the operator as the plan says.
    static void start_bench(SimBenchPlan plan, std::initializer_list<Zt650Fault> faults) {
        Zt650Config cfg;
        ASSERT_EQ(zt650_profile(plan.profile, &cfg), 0);
        for (const Zt650Fault& f : faults)
            ASSERT_EQ(zt650_add_fault(&cfg, f), 0);
        plan.config = &cfg;
        reset_program();
        ASSERT_EQ(sim_bench_start(plan), 0);
    }
    // Opens the simulated adapter as the cycle does, and forgets the log lines.
    static void open_adapter() {
        ASSERT_EQ(adapter_open(false), AdapterStatus::ok);
        adapter_tune();
        log_events.clear();
    }
    static void put_tx(const std::vector<uint8_t>& frame) {
        memcpy(frame_buffers.tx_frame, frame.data(), frame.size());
        frame_buffers.tx_len = uint32_t(frame.size());
    }
};
