// The identity read back after the commit (worker_settings.verify_after_commit),
// on the virtual clock against the simulated ZT650: what crossed the line with
// the setting and without it, and that a unit or module counts as updated only
// when the device reports the image's version afterwards.
#include <cstdio>

#include "bundle/programming.h"
#include "sim_fixture.h"
#include "worker/cycle_report.h"
#include "worker/worker_settings.h"

namespace {

std::vector<CycleReport> reports;

void keep_report(const CycleReport& r) {
    reports.push_back(r);
}

// What the program put on the line, one letter per write in order: p a ping,
// I identity, R bridge, B begin, W write, F finish, C commit request, | a
// break; a run of the same letter as the letter and its count ("W68").
std::string line_letters() {
    std::string out;
    char last = 0;
    int run = 0;
    auto flush = [&] {
        if (!last)
            return;
        out += out.empty() ? "" : " ";
        out += last;
        if (run > 1)
            out += std::to_string(run);
    };
    auto add = [&](char c) {
        if (c == last && c != '|') {
            run++;
            return;
        }
        flush();
        last = c;
        run = 1;
    };
    uint32_t breaks =
        sim_adapter.break_count < SIM_MAX_BREAKS ? sim_adapter.break_count : SIM_MAX_BREAKS;
    uint32_t b = 0;
    for (const SimWrite& w : sim_writes) {
        for (; b < breaks && sim_adapter.breaks[b].start_us <= w.at_us; b++)
            add('|');
        const uint8_t* p = sim_written.data() + w.first;
        char c = '?';
        if (w.count == sizeof SIM_PING && memcmp(p, SIM_PING, sizeof SIM_PING) == 0)
            c = 'p';
        else if (w.count > 2 && p[2] == ZT650_IDENTIFY)
            c = 'I';
        else if (w.count > 2 && p[2] == ZT650_BRIDGE)
            c = 'R';
        else if (w.count > 2 && p[2] == ZT650_BEGIN)
            c = 'B';
        else if (w.count > 2 && p[2] == ZT650_WRITE)
            c = 'W';
        else if (w.count > 2 && p[2] == ZT650_FINISH)
            c = 'F';
        else if (w.count > 2 && p[2] == ZT650_COMMIT)
            c = 'C';
        add(c);
    }
    for (; b < breaks; b++)
        add('|');
    flush();
    return out;
}

std::string ident_text(const Zt650Identity& id, uint16_t version) {
    char text[64];
    snprintf(text, sizeof text, "(%05d:%05d) H:%04X B:%04X S:%04X", id.id_a, id.id_b, id.h_code,
             id.b_code, version);
    return text;
}

bool holds_image(const Zt650Core& core, int slot) {
    static uint8_t data[ZT650_FLASH_SIZE];
    uint32_t n = zt650_image_data(bundle_carried.slots[slot].image, data, sizeof data);
    return n > 0 && zt650_flash_holds(&core, data, n);
}

Zt650Fault fault(int kind, int cmd, uint32_t nth, uint32_t repeat = 0) {
    Zt650Fault f{};
    f.kind = kind;
    f.cmd = cmd;
    f.nth = nth;
    f.repeat = repeat;
    return f;
}

struct ReadbackTest : SimTest {
    void start(const char* profile, bool echo, bool verify,
               std::initializer_list<Zt650Fault> faults = {}) {
        SimBenchPlan plan = {};
        plan.profile = profile;
        plan.echo = echo;
        start_bench(plan, faults);
        worker_settings.verify_after_commit = verify;
        ui_hooks.cycle_finished = keep_report;
        reports.clear();
    }
    // One unit as a production run takes it: the cycle, then its closing
    // lines, and back.
    static void run_one_unit() {
        worker_settings.one_unit = true;
        worker_main();
    }
    static std::vector<std::string> last_lines(size_t n) {
        std::vector<std::string> lines = appended_lines();
        if (lines.size() > n)
            lines.erase(lines.begin(), lines.end() - long(n));
        return lines;
    }
    // The frame the device heard right after the commit heard by `module`
    // (or the unit), or null.
    static const Zt650FrameRecord* frame_after_commit(bool module) {
        uint32_t n = zt650_bench.frame_log_count < ZT650_FRAME_LOG ? zt650_bench.frame_log_count
                                                                   : ZT650_FRAME_LOG;
        for (uint32_t i = 0; i + 1 < n; i++) {
            const Zt650FrameRecord& f = zt650_bench.frame_log[i];
            if (f.cmd == ZT650_COMMIT && f.to_module == module)
                return &zt650_bench.frame_log[i + 1];
        }
        return nullptr;
    }
};

struct LineCase {
    const char* profile;
    bool echo;
    const char* without; // recorded from the program before it could read back
    const char* with;
};

// Off, a whole cycle puts exactly the frames on the line that it always did;
// on, one identity request follows each commit: the module's while its bridge
// still stands, before the break.
TEST_F(ReadbackTest, OneIdentityRequestFollowsEachCommitOnlyWhenAsked) {
    const LineCase cases[] = {
        {"en", true, "| p4 I R3 I | I B W68 F I C", "| p4 I R3 I | I B W68 F I C I"},
        {"en", false, "| p4 I p I R3 I | I p I B W68 F I p I C",
         "| p4 I p I R3 I | I p I B W68 F I p I C I"},
        {"bridge", true, "| p4 I R p4 I B W68 F I C | I B W68 F I C",
         "| p4 I R p4 I B W68 F I C I | I B W68 F I C I"},
        {"bridge", false, "| p4 I p I R p4 I p I B W68 F I p I C | I p I B W68 F I p I C",
         "| p4 I p I R p4 I p I B W68 F I p I C I | I p I B W68 F I p I C I"},
    };
    for (const LineCase& c : cases) {
        for (bool verify : {false, true}) {
            SCOPED_TRACE(std::string(c.profile) + (c.echo ? ", echo" : ", no echo") +
                         (verify ? ", read back" : ", as before"));
            start(c.profile, c.echo, verify);
            Zt650Identity unit = zt650_bench.unit.ident;
            Zt650Identity module = zt650_bench.module.ident;
            EXPECT_EQ(run_update(), CycleOutcome::updated);
            EXPECT_EQ(line_letters(), verify ? c.with : c.without);

            ASSERT_EQ(reports.size(), 1u);
            const CycleReport& r = reports[0];
            EXPECT_EQ(r.outcome, UnitOutcome::updated);
            EXPECT_EQ(r.detail, UnitDetail::none);
            // Read back: the version the unit runs now; else the one before.
            EXPECT_EQ(std::string(r.ident_after), ident_text(unit, verify ? 0x013F : 0x013E));
            if (r.bridged) {
                EXPECT_EQ(std::string(r.module_ident_after),
                          ident_text(module, verify ? 0x013F : 0x013E));
            }
            EXPECT_EQ(zt650_bench.unit.commits, 1u);
            EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
            if (!verify)
                continue;

            for (bool to_module : {false, true}) {
                if (to_module && !r.bridged)
                    continue;
                SCOPED_TRACE(to_module ? "module" : "unit");
                const Zt650FrameRecord* next = frame_after_commit(to_module);
                ASSERT_NE(next, nullptr);
                EXPECT_EQ(next->cmd, ZT650_IDENTIFY);
                // Heard by the device that was committed: a module's comes
                // before the break that ends its bridge.
                EXPECT_EQ(next->to_module, to_module);
            }
        }
    }
}

// The request goes out once "R6" has been read and the exchange's 20 ms have
// passed, not before and with nothing else between.
TEST_F(ReadbackTest, TheRequestFollowsTheCommitsAnswerAfterTwentyMilliseconds) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        start("en", echo, true);
        run_update();
        const Zt650FrameRecord* commit = nullptr;
        uint32_t n = zt650_bench.frame_log_count;
        for (uint32_t i = 0; i < n && i < ZT650_FRAME_LOG; i++)
            if (zt650_bench.frame_log[i].cmd == ZT650_COMMIT)
                commit = &zt650_bench.frame_log[i];
        ASSERT_NE(commit, nullptr);
        // "R6" is a 7-byte reply that starts after the commit's 50 ms.
        uint64_t r6_end_us = commit->at_us + ZT650_COMMIT_MS * 1000 + sim_bytes_us(7);
        const SimWrite* readback = nullptr;
        for (const SimWrite& w : sim_writes)
            if (w.at_us > commit->at_us) {
                readback = &w;
                break;
            }
        ASSERT_NE(readback, nullptr);
        EXPECT_EQ(sim_written[size_t(readback->first) + 2], ZT650_IDENTIFY);
        // The adapter hands the reply over within its 4 ms latency.
        EXPECT_GE(readback->at_us, r6_end_us + 20000);
        EXPECT_LE(readback->at_us, r6_end_us + 20000 + 5000);
    }
}

struct InactiveCase {
    const char* profile;
    bool module; // the module is the one that does not activate
    UnitDetail detail;
};

TEST_F(ReadbackTest, ADeviceThatSaysR6ButRunsItsOldImageIsNeverUpdated) {
    const InactiveCase cases[] = {
        {"inactive", false, UnitDetail::not_active_after_commit},
        {"bridge-inactive", true, UnitDetail::module_not_active_after_commit},
    };
    for (const InactiveCase& c : cases) {
        for (bool echo : {true, false}) {
            for (bool verify : {false, true}) {
                SCOPED_TRACE(std::string(c.profile) + (echo ? ", echo" : ", no echo") +
                             (verify ? ", read back" : ", as before"));
                start(c.profile, echo, verify);
                Zt650Identity id = c.module ? zt650_bench.module.ident : zt650_bench.unit.ident;
                run_one_unit();
                const Zt650Core& core = c.module ? zt650_bench.module : zt650_bench.unit;
                // The device took the image and said "R6", and runs the old one.
                EXPECT_TRUE(holds_image(core, c.module ? 1 : 0));
                EXPECT_EQ(core.session, ZT650_SESSION_FINISHED);
                EXPECT_EQ(core.inactive_commits, 1u);
                EXPECT_EQ(core.commits, 0u);
                EXPECT_EQ(core.ident.s_version, 0x013E);

                ASSERT_EQ(reports.size(), 1u);
                const CycleReport& r = reports[0];
                if (!verify) {
                    // On the acknowledgement alone, as the program always did.
                    EXPECT_EQ(r.outcome, UnitOutcome::updated);
                    continue;
                }
                EXPECT_EQ(r.outcome, UnitOutcome::failed);
                EXPECT_EQ(r.detail, c.detail);
                EXPECT_EQ(std::string(c.module ? r.module_ident_after : r.ident_after),
                          ident_text(id, 0x013E));
                EXPECT_EQ(last_lines(2),
                          (std::vector<std::string>{"Error_commit_not_active !!!",
                                                    "Update error. Try again please."}));
                for (const std::string& line : appended_lines())
                    EXPECT_NE(line, "Update done o.k.");
                // A module that failed leaves the unit as it was.
                if (c.module) {
                    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_BEGIN], 0u);
                }
            }
        }
    }
}

struct LostCase {
    const char* name;
    const char* profile;
    bool echo;
    Zt650Fault lost; // replies to the identity requests after the commit
    bool module;     // the read back is the module's
    UnitOutcome outcome;
    UnitDetail detail;
    uint32_t retries;
};

// The device committed, but its answer does not come back: the unit cannot be
// shown to run the image, whatever its flash holds. One lost answer is a retry.
TEST_F(ReadbackTest, AnIdentityLostAfterTheCommitFailsWhileTheFlashHoldsTheImage) {
    // The identity requests before the read back, counted over the bench:
    // without echo each reading starts with a request the line does not
    // return, which the device still answers.
    const LostCase cases[] = {
        {"unit, echo", "en", true, fault(ZT650_FAULT_REPLY_LOST, ZT650_IDENTIFY, 5, 5), false,
         UnitOutcome::failed, UnitDetail::no_identity_after_commit, 4},
        {"unit, no echo", "en", false, fault(ZT650_FAULT_REPLY_LOST, ZT650_IDENTIFY, 8, 5), false,
         UnitOutcome::failed, UnitDetail::no_identity_after_commit, 4},
        {"module, echo", "bridge", true, fault(ZT650_FAULT_IGNORE, ZT650_IDENTIFY, 4, 5), true,
         UnitOutcome::failed, UnitDetail::module_no_identity_after_commit, 4},
        {"module, no echo", "bridge", false, fault(ZT650_FAULT_REPLY_LOST, ZT650_IDENTIFY, 7, 5),
         true, UnitOutcome::failed, UnitDetail::module_no_identity_after_commit, 4},
        {"one answer lost", "en", true, fault(ZT650_FAULT_REPLY_LOST, ZT650_IDENTIFY, 5, 1), false,
         UnitOutcome::updated, UnitDetail::none, 1},
    };
    for (const LostCase& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.profile, c.echo, true, {c.lost});
        Zt650Identity id = c.module ? zt650_bench.module.ident : zt650_bench.unit.ident;
        run_one_unit();

        const Zt650Core& core = c.module ? zt650_bench.module : zt650_bench.unit;
        EXPECT_TRUE(holds_image(core, c.module ? 1 : 0));
        EXPECT_EQ(core.commits, 1u);
        EXPECT_EQ(core.ident.s_version, 0x013F);
        ASSERT_EQ(reports.size(), 1u);
        const CycleReport& r = reports[0];
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(r.retries, c.retries);
        const char* after = c.module ? r.module_ident_after : r.ident_after;
        if (c.outcome == UnitOutcome::updated) {
            EXPECT_EQ(std::string(after), ident_text(id, 0x013F));
            EXPECT_EQ(appended_lines().back(), "Disconnect device please.");
            continue;
        }
        // The last identity read stays: the one before the commit.
        EXPECT_EQ(std::string(after), ident_text(id, 0x013E));
        EXPECT_EQ(last_lines(2), (std::vector<std::string>{"Error_GetDeviceInfo !!!",
                                                           "Update error. Try again please."}));
        if (c.module) {
            EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_BEGIN], 0u);
        }
    }
}

struct SilenceCase {
    const char* name;
    bool echo;
    bool first_answer_lost; // the module's answer to the first read back
    UnitOutcome outcome;
    UnitDetail detail;
};

// Behind a pseudo-terminal a module's bridge ends once the line has been
// silent for 150 ms after its "R6". The read back follows at once, on the
// echo setting the cycle found, so it reaches the module on either cable. If
// the bridge ends all the same (a lost answer leaves the line silent for a
// whole time-out), the unit answers the retries: it is not taken for the
// module.
TEST_F(ReadbackTest, AModuleIsReadBackBeforeABridgeThatEndsOnSilenceEnds) {
    const SilenceCase cases[] = {
        {"echo", true, false, UnitOutcome::updated, UnitDetail::none},
        {"no echo", false, false, UnitOutcome::updated, UnitDetail::none},
        {"the module's answer lost", true, true, UnitOutcome::failed,
         UnitDetail::module_no_identity_after_commit},
    };
    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The module's read back is the fourth identity request on the line.
        if (c.first_answer_lost)
            start("bridge", c.echo, true, {fault(ZT650_FAULT_REPLY_LOST, ZT650_IDENTIFY, 4)});
        else
            start("bridge", c.echo, true);
        zt650_bench.config.bridge_ends_on_silence = true;
        Zt650Identity module = zt650_bench.module.ident;
        run_one_unit();

        ASSERT_EQ(reports.size(), 1u);
        const CycleReport& r = reports[0];
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(zt650_bench.module.commits, 1u);
        EXPECT_EQ(zt650_bench.module.ident.s_version, 0x013F);
        EXPECT_EQ(std::string(r.module_ident_after),
                  ident_text(module, c.first_answer_lost ? 0x013E : 0x013F));
        if (c.first_answer_lost) {
            // The unit answered the retries after the bridge had ended.
            EXPECT_EQ(zt650_bench.bridge_exits, 1u);
            EXPECT_GT(zt650_bench.unit.frames_by_cmd[ZT650_IDENTIFY], 1u);
            EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_BEGIN], 0u);
        } else {
            EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
        }
    }
}

} // namespace
