// The report of every unit's cycle, unattended cycling and one unit per run,
// on the virtual clock against the simulated ZT650: each report is checked
// against what the device answered and what its flash holds.
#include <cstdio>
#include <optional>
#include <set>

#include "bundle/programming.h"
#include "sim_fixture.h"
#include "worker/cycle_report.h"
#include "worker/worker_settings.h"

namespace {

// One report as the hook received it, with what the bench held at that
// moment (the unit on the bench is swapped once it is gone).
struct Received {
    CycleReport report;
    uint64_t at_ms;
    uint32_t unit_number;  // zt650_bench.units
    bool flash_holds_en;   // the unit's flash holds the EN image, every byte written
    uint16_t unit_version; // what the unit reports now
};

std::vector<Received> reports;
std::vector<std::string> box_captions;
std::vector<std::pair<std::string, std::string>> notices; // caption, text
int exits = 0;
size_t stop_after_reports = 0; // 0: never

bool holds_image(const Zt650Core& core, int slot) {
    static uint8_t data[ZT650_FLASH_SIZE];
    uint32_t n = zt650_image_data(bundle_carried.slots[slot].image, data, sizeof data);
    return n > 0 && zt650_flash_holds(&core, data, n);
}

void receive_report(const CycleReport& report) {
    reports.push_back({report, sim_now_us() / 1000, zt650_bench.units,
                       holds_image(zt650_bench.unit, 0), zt650_bench.unit.ident.s_version});
    if (stop_after_reports && reports.size() >= stop_after_reports)
        worker_keep_running = false;
}
MessageAnswer record_box(const char*, const char* caption, MessageKind kind) {
    box_captions.push_back(caption);
    return kind == MSG_QUESTION_YES_NO ? ANSWER_NO : ANSWER_OK;
}
void record_notice(const char* text, const char* caption) {
    notices.push_back({caption, text});
}
void record_exit() {
    exits++;
}

// The identity text of a simulated unit, as the "ID " line shows it.
std::string ident_text(const Zt650Identity& id, uint16_t version) {
    char text[64];
    snprintf(text, sizeof text, "(%05d:%05d) H:%04X B:%04X S:%04X", id.id_a, id.id_b, id.h_code,
             id.b_code, version);
    return text;
}

Zt650Fault fault(int kind, int cmd, uint32_t nth, uint32_t repeat = 0) {
    Zt650Fault f{};
    f.kind = kind;
    f.cmd = cmd;
    f.nth = nth;
    f.repeat = repeat;
    return f;
}

struct ReportTest : SimTest {
    void start(const char* profile, bool echo, std::vector<Zt650Fault> faults = {}) {
        ASSERT_EQ(sim_setup(profile, echo), 0);
        Zt650Config cfg = zt650_bench.config;
        cfg.operator_on = true;
        cfg.unplug_after_ms = 1000;
        cfg.replug_after_ms = 3000;
        for (const Zt650Fault& f : faults)
            ASSERT_EQ(zt650_add_fault(&cfg, f), 0);
        zt650_bench_init(&zt650_bench, &cfg);
        reset_program();
        worker_settings = {};
        ui_hooks.message_box = record_box;
        ui_hooks.post_exit = record_exit;
        ui_hooks.notice = record_notice;
        ui_hooks.cycle_finished = receive_report;
        reports.clear();
        box_captions.clear();
        notices.clear();
        exits = 0;
        stop_after_reports = 0;
    }
    void TearDown() override {
        worker_settings = {};
        SimTest::TearDown();
    }
    // Virtual time of the first "ID " line: the unit's first identity answer.
    static uint64_t first_ident_line_ms() {
        for (const LogEntry& e : log_events)
            if (e.event == LOG_EVENT_APPEND && e.text.rfind("ID ", 0) == 0)
                return e.at_ms;
        return UINT64_MAX;
    }
};

// --- The report of one cycle.

struct ReportCase {
    const char* name;
    const char* profile;
    bool echo;
    std::vector<Zt650Fault> faults;
    UnitOutcome outcome;
    UnitDetail detail;
    bool reread;            // the identity was read again after the first answer
    const char* image;      // About entry of the chosen image
    uint32_t retries;       // exact: the virtual clock repeats every run
    int flash_slot;         // the slot whose image the unit's flash holds, or -1
    const char* box;        // caption of the box the cycle raised, or null
    uint16_t version_after; // what the unit reports after the cycle
};

TEST_F(ReportTest, EachCycleReportsTheUnitAsTheDeviceSawIt) {
    const std::vector<Zt650Fault> lost_write = {fault(ZT650_FAULT_REPLY_LOST, ZT650_WRITE, 5)};
    // Without echo every reading starts with a request the line does not
    // return. The first reading takes two requests, the check after the
    // unanswered bridge requests one more; the fifth identity request is the
    // second reading's one that would have been answered.
    const std::vector<Zt650Fault> lost_commit_and_ident = {
        fault(ZT650_FAULT_REPLY_LOST, ZT650_COMMIT, 1),
        fault(ZT650_FAULT_REPLY_LOST, ZT650_IDENTIFY, 5)};
    // The third write frame, sent five times and never acknowledged.
    const std::vector<Zt650Fault> write_ignored = {fault(ZT650_FAULT_IGNORE, ZT650_WRITE, 3, 5)};
    // Five commits, each answered with a refusal.
    const std::vector<Zt650Fault> commit_refused = {fault(ZT650_FAULT_REPLACE, ZT650_COMMIT, 1, 5)};
    // Gone after the first answer: the second reading never answers.
    const std::vector<Zt650Fault> ident_once = {fault(ZT650_FAULT_IGNORE, ZT650_IDENTIFY, 2, 100)};
    const std::vector<Zt650Fault> none;
    const ReportCase cases[] = {
        {"updated, echo", "en", true, none, UnitOutcome::updated, UnitDetail::none, true,
         "ZT650_EN ver. 01.09", 0, 0, nullptr, 0x013F},
        // The line without echo costs the identity reading a request that
        // finds this out; that is not a retry.
        {"updated, no echo", "en", false, none, UnitOutcome::updated, UnitDetail::none, true,
         "ZT650_EN ver. 01.09", 0, 0, nullptr, 0x013F},
        {"updated, czech", "cz", true, none, UnitOutcome::updated, UnitDetail::none, true,
         "ZT650_CZ ver. 01.09", 0, 1, nullptr, 0x013F},
        {"a lost write reply", "en", true, lost_write, UnitOutcome::updated, UnitDetail::none, true,
         "ZT650_EN ver. 01.09", 1, 0, nullptr, 0x013F},
        {"a lost write reply, no echo", "en", false, lost_write, UnitOutcome::updated,
         UnitDetail::none, true, "ZT650_EN ver. 01.09", 1, 0, nullptr, 0x013F},
        {"lost replies to the commit and an identity request", "en", false, lost_commit_and_ident,
         UnitOutcome::updated, UnitDetail::none, true, "ZT650_EN ver. 01.09", 2, 0, nullptr,
         0x013F},
        {"up to date", "current", true, none, UnitOutcome::up_to_date, UnitDetail::already_current,
         true, "ZT650_EN ver. 01.09", 0, -1, nullptr, 0x013F},
        {"newer than every image", "newer", true, none, UnitOutcome::unsupported,
         UnitDetail::no_image_for_device, true, "", 0, -1, "Unsupported device", 0},
        {"foreign", "foreign", false, none, UnitOutcome::unsupported,
         UnitDetail::no_image_for_device, true, "", 0, -1, "Unsupported device", 0},
        {"a frame never acknowledged", "en", true, write_ignored, UnitOutcome::failed,
         UnitDetail::frame_not_acknowledged, true, "ZT650_EN ver. 01.09", 4, -1, nullptr, 0x013E},
        {"a refused commit", "en", false, commit_refused, UnitOutcome::failed,
         UnitDetail::commit_refused, true, "ZT650_EN ver. 01.09", 4, 0, nullptr, 0x013E},
        {"gone after its first answer", "en", true, ident_once, UnitOutcome::failed,
         UnitDetail::no_reply, false, "", 4, -1, nullptr, 0x013E},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.profile, c.echo, c.faults);
        Zt650Identity id = zt650_bench.unit.ident;
        run_update();

        ASSERT_EQ(reports.size(), 1u);
        const CycleReport& r = reports[0].report;
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(std::string(r.ident_before), ident_text(id, id.s_version));
        // Read before the commit: the version the unit ran until then.
        EXPECT_EQ(std::string(r.ident_after), c.reread ? ident_text(id, id.s_version) : "");
        EXPECT_EQ(std::string(r.image), c.image);
        EXPECT_EQ(r.retries, c.retries);
        EXPECT_FALSE(r.bridged);
        EXPECT_EQ(std::string(r.module_ident_before), "");
        EXPECT_EQ(std::string(r.module_ident_after), "");
        EXPECT_EQ(std::string(r.module_image), "");
        // Counted from the first identity answer, not from the adapter's
        // opening or the search, to the cycle's end.
        EXPECT_EQ(r.duration_ms, reports[0].at_ms - first_ident_line_ms());
        EXPECT_GT(r.duration_ms, 0u);

        if (c.flash_slot >= 0) {
            EXPECT_TRUE(holds_image(zt650_bench.unit, c.flash_slot));
        } else {
            EXPECT_FALSE(holds_image(zt650_bench.unit, 0));
        }
        if (c.version_after) {
            EXPECT_EQ(zt650_bench.unit.ident.s_version, c.version_after);
        }
        if (c.box) {
            EXPECT_EQ(box_captions, std::vector<std::string>{c.box});
        } else {
            EXPECT_TRUE(box_captions.empty());
        }
        EXPECT_TRUE(notices.empty());
    }
}

struct BridgeCase {
    const char* name;
    const char* profile;
    uint16_t module_h_code; // 0: as the profile has it
    UnitOutcome outcome;
    UnitDetail detail;
    bool module_reread;
    const char* module_image;
    bool unit_reread;
    const char* image;
};

TEST_F(ReportTest, ABridgedUnitReportsItsModuleToo) {
    const BridgeCase cases[] = {
        {"both updated", "bridge", 0, UnitOutcome::updated, UnitDetail::none, true,
         "ZT650_CZ ver. 01.09", true, "ZT650_EN ver. 01.09"},
        {"a current module", "bridge-current", 0, UnitOutcome::updated, UnitDetail::none, false,
         "ZT650_CZ ver. 01.09", true, "ZT650_EN ver. 01.09"},
        // No image for the module: the cycle ends there, without the box.
        {"a module no image fits", "bridge", 0x0B10, UnitOutcome::failed,
         UnitDetail::module_no_image_for_device, false, "", false, ""},
    };
    for (const BridgeCase& c : cases) {
        for (bool echo : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (echo ? ", echo" : ", no echo"));
            start(c.profile, echo);
            if (c.module_h_code) {
                Zt650Config cfg = zt650_bench.config;
                cfg.module.h_code = c.module_h_code;
                zt650_bench_init(&zt650_bench, &cfg);
            }
            Zt650Identity unit = zt650_bench.unit.ident;
            Zt650Identity module = zt650_bench.module.ident;
            run_update();

            ASSERT_EQ(reports.size(), 1u);
            const CycleReport& r = reports[0].report;
            EXPECT_EQ(r.outcome, c.outcome);
            EXPECT_EQ(r.detail, c.detail);
            EXPECT_TRUE(r.bridged);
            EXPECT_EQ(std::string(r.ident_before), ident_text(unit, unit.s_version));
            EXPECT_EQ(std::string(r.ident_after),
                      c.unit_reread ? ident_text(unit, unit.s_version) : "");
            EXPECT_EQ(std::string(r.image), c.image);
            EXPECT_EQ(std::string(r.module_ident_before), ident_text(module, module.s_version));
            EXPECT_EQ(std::string(r.module_ident_after),
                      c.module_reread ? ident_text(module, module.s_version) : "");
            EXPECT_EQ(std::string(r.module_image), c.module_image);
            EXPECT_EQ(r.retries, 0u);
            EXPECT_TRUE(box_captions.empty());
            bool updated = c.outcome == UnitOutcome::updated;
            EXPECT_EQ(holds_image(zt650_bench.unit, 0), updated);
            EXPECT_EQ(zt650_bench.unit.commits, updated ? 1u : 0u);
            EXPECT_EQ(holds_image(zt650_bench.module, 1), c.module_reread);
        }
    }
}

TEST_F(ReportTest, NoReportWithoutAnIdentityAnswer) {
    // Nothing on the line: the search finds nothing.
    start("en", true);
    zt650_unplug(&zt650_bench);
    EXPECT_EQ(run_update(), CycleOutcome::restart_cycle);
    // A unit that answers pings but never its identity request.
    start("en", false, {fault(ZT650_FAULT_IGNORE, ZT650_IDENTIFY, 1, 100)});
    EXPECT_EQ(run_update(), CycleOutcome::ident_not_read);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_IDENTIFY], 5u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ReportTest, OutcomeNamesAreThoseOfTheRecord) {
    EXPECT_STREQ(unit_outcome_name(UnitOutcome::updated), "updated");
    EXPECT_STREQ(unit_outcome_name(UnitOutcome::up_to_date), "up_to_date");
    EXPECT_STREQ(unit_outcome_name(UnitOutcome::unsupported), "unsupported");
    EXPECT_STREQ(unit_outcome_name(UnitOutcome::failed), "failed");
}

// The reasons as the record and the event stream write them, and read them
// back: one name each, the enumerator's own, "" for an updated unit.
TEST_F(ReportTest, DetailNamesAreThoseOfTheRecord) {
    EXPECT_STREQ(unit_detail_name(UnitDetail::none), "");
    EXPECT_STREQ(unit_detail_name(UnitDetail::not_active_after_commit), "not_active_after_commit");
    EXPECT_STREQ(unit_detail_name(UnitDetail::module_no_identity_after_commit),
                 "module_no_identity_after_commit");
    EXPECT_STREQ(unit_detail_name(UnitDetail::cable_pulled), "cable_pulled");
    std::set<std::string> seen;
    for (int k = 0; k < UNIT_DETAIL_COUNT; k++) {
        std::string name = unit_detail_name(UnitDetail(k));
        SCOPED_TRACE(name);
        EXPECT_TRUE(seen.insert(name).second) << "named twice";
        // Fit for a CSV column and a JSON string as they are.
        for (char ch : name)
            EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '_');
        UnitDetail back = UnitDetail::none;
        ASSERT_TRUE(unit_detail_from_name(name, &back));
        EXPECT_EQ(back, UnitDetail(k));
    }
    UnitDetail untouched = UnitDetail::signal;
    EXPECT_FALSE(unit_detail_from_name("not active", &untouched));
    EXPECT_FALSE(unit_detail_from_name("updated", &untouched));
    EXPECT_EQ(untouched, UnitDetail::signal);
}

// --- Unattended cycling.

TEST_F(ReportTest, UnattendedUpdatesUnitAfterUnitWithoutAsking) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        start("en", echo);
        worker_settings.unattended = true;
        stop_after_reports = 3;
        Zt650Identity first = zt650_bench.unit.ident;
        std::optional<UnitOutcome> last = worker_main();

        ASSERT_EQ(reports.size(), 3u);
        for (uint32_t k = 0; k < 3; k++) {
            SCOPED_TRACE("unit " + std::to_string(k + 1));
            const Received& got = reports[k];
            Zt650Identity id = first;
            id.id_a = uint16_t(first.id_a + k); // the operator's next unit
            EXPECT_EQ(got.unit_number, k + 1);
            EXPECT_EQ(got.report.outcome, UnitOutcome::updated);
            EXPECT_EQ(std::string(got.report.ident_before), ident_text(id, 0x013E));
            EXPECT_EQ(std::string(got.report.ident_after), ident_text(id, 0x013E));
            EXPECT_EQ(std::string(got.report.image), "ZT650_EN ver. 01.09");
            EXPECT_EQ(got.report.retries, 0u);
            EXPECT_TRUE(got.flash_holds_en);
            EXPECT_EQ(got.unit_version, 0x013F);
        }
        // Each unit's cycle starts only after the one before has gone.
        EXPECT_GT(reports[1].at_ms, reports[0].at_ms + 1000 + 3000);
        EXPECT_GT(reports[2].at_ms, reports[1].at_ms + 1000 + 3000);
        EXPECT_TRUE(box_captions.empty());
        EXPECT_EQ(exits, 0);
        EXPECT_EQ(last, UnitOutcome::updated);
        EXPECT_EQ(adapter_link.handle, nullptr);
    }
}

TEST_F(ReportTest, UnattendedPassesTheUnsupportedBoxOnAndGoesOn) {
    start("newer", true);
    worker_settings.unattended = true;
    stop_after_reports = 2;
    Zt650Identity first = zt650_bench.unit.ident;
    worker_main();

    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].report.outcome, UnitOutcome::unsupported);
    EXPECT_EQ(reports[1].report.outcome, UnitOutcome::unsupported);
    EXPECT_EQ(reports[1].unit_number, 2u);
    EXPECT_TRUE(box_captions.empty());
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].first, "Unsupported device");
    EXPECT_EQ(notices[0].second.rfind("Firmware for your device is not included.\r\nYour device: " +
                                          ident_text(first, first.s_version) + "\r\n",
                                      0),
              0u);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_BEGIN], 0u);
    EXPECT_EQ(exits, 0);
}

TEST_F(ReportTest, UnattendedStopsWhenToldWhileWaitingForTheNextUnit) {
    start("en", true);
    worker_settings.unattended = true;
    // The first unit is taken away and no other comes.
    zt650_bench.config.replug_after_ms = 1000000000;
    sim_watchdog_us = 200000000;
    sim_watchdog = [] { worker_keep_running = false; };
    std::optional<UnitOutcome> last = worker_main();
    sim_watchdog = nullptr;
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(last, UnitOutcome::updated);
    EXPECT_GE(sim_now_us(), 200000000u);
    EXPECT_TRUE(box_captions.empty());
    EXPECT_EQ(adapter_link.handle, nullptr);
}

// --- One unit per run.

struct OnceCase {
    const char* profile;
    std::vector<Zt650Fault> faults;
    UnitOutcome outcome;
    const char* last_line;
};

TEST_F(ReportTest, OneUnitReturnsAfterItsCycleWithItsOutcome) {
    const OnceCase cases[] = {
        {"en", {}, UnitOutcome::updated, "Disconnect device please."},
        {"current", {}, UnitOutcome::up_to_date, "Update error. Try again please."},
        {"foreign", {}, UnitOutcome::unsupported, "Update error. Try again please."},
        {"en",
         {fault(ZT650_FAULT_IGNORE, ZT650_WRITE, 3, 5)},
         UnitOutcome::failed,
         "Update error. Try again please."},
    };
    for (const OnceCase& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + unit_outcome_name(c.outcome));
        start(c.profile, true, c.faults);
        worker_settings.one_unit = true;
        std::optional<UnitOutcome> got = worker_main();

        EXPECT_EQ(got, c.outcome);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].report.outcome, c.outcome);
        EXPECT_EQ(appended_lines().back(), c.last_line);
        // Nobody asked, the unit is still on the line, the front end is told.
        EXPECT_TRUE(box_captions.empty());
        EXPECT_EQ(notices.size(), c.outcome == UnitOutcome::unsupported ? 1u : 0u);
        EXPECT_TRUE(zt650_bench.plugged);
        EXPECT_EQ(zt650_bench.units, 1u);
        EXPECT_EQ(exits, 1);
        EXPECT_EQ(adapter_link.handle, nullptr);
        EXPECT_EQ(holds_image(zt650_bench.unit, 0), c.outcome == UnitOutcome::updated);
        // Returned at the cycle's end, without the error path's waits.
        EXPECT_EQ(sim_now_us() / 1000, reports[0].at_ms);
    }
}

TEST_F(ReportTest, OneUnitWaitsThroughEmptySearchesForItsUnit) {
    start("en", true);
    worker_settings.one_unit = true;
    zt650_unplug(&zt650_bench);
    zt650_bench.replug_at_us = 40000000; // after one whole search of 25 s
    std::optional<UnitOutcome> got = worker_main();
    EXPECT_EQ(got, UnitOutcome::updated);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_GT(first_ident_line_ms(), 40000u);
    EXPECT_TRUE(holds_image(zt650_bench.unit, 0));
    EXPECT_EQ(exits, 1);
}

TEST_F(ReportTest, OneUnitStoppedBeforeAnyUnitHasNoOutcome) {
    start("en", true);
    worker_settings.one_unit = true;
    zt650_unplug(&zt650_bench);
    sim_watchdog_us = 60000000;
    sim_watchdog = [] { worker_keep_running = false; };
    std::optional<UnitOutcome> got = worker_main();
    sim_watchdog = nullptr;
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(exits, 0);
}

} // namespace
