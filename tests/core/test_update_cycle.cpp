// Whole update cycles on the worker, against every simulated ZT650 profile,
// with echo and without: the log, the message boxes, and what the device holds.
#include <atomic>
#include <cstdio>
#include <thread>

#include "bundle/programming.h"
#include "sim_fixture.h"

namespace {

// One message box as it was shown: caption, text, the ten lines on screen at that moment, and the
// simulated time in milliseconds.
struct Box {
    std::string caption, text;
    std::vector<std::string> screen; // the ten lines while the box is up
    uint64_t at_ms;
};

// Boxes in the order they were shown; start clears the list for each case.
std::vector<Box> boxes;
std::vector<int> answers; // answers to the Yes/No question, in turn; then No
int exits = 0;
std::string stop_after_line; // the worker is told to stop once this line is appended
// How many more appends of stop_after_line are allowed before the worker is stopped.
int stop_after_count = 0;

// Records the box together with a copy of the screen and the time (sim_now_us divided by 1000). A
// box that is not a question gets OK. A Yes/No question takes the next queued answer, or No once
// the queue is empty, so without queued answers a cycle ends at its first question.
MessageAnswer record_box(const char* text, const char* caption, MessageKind kind) {
    boxes.push_back({caption, text, screen_lines(), sim_now_us() / 1000});
    if (kind != MSG_QUESTION_YES_NO)
        return ANSWER_OK;
    if (answers.empty())
        return ANSWER_NO;
    int a = answers.front();
    answers.erase(answers.begin());
    return MessageAnswer(a);
}
// Counts post_exit calls; the cycles that end with a No answer expect exactly one.
void record_exit() {
    exits++;
}
// Passes every event on to record_log_event, then clears worker_keep_running once stop_after_line
// has been appended stop_after_count times. This is how cycles that never reach the Yes/No box get
// worker_main to return. For example, a count of 2 lets the first match pass (2 to 1) and stops at
// the second (1 to 0).
void log_and_maybe_stop(LogEvent event, const char* text) {
    record_log_event(event, text);
    if (event == LOG_EVENT_APPEND && !stop_after_line.empty() && text == stop_after_line &&
        --stop_after_count <= 0)
        worker_keep_running = false;
}

struct CycleTest : SimTest {
    // Starts the bench with a simulated operator who unplugs the unit 1000 ms after the cue and
    // plugs one back in 3000 ms after, plus the given faults. It then installs the recording hooks
    // and resets the shared state, so that every loop iteration starts empty.
    void start(const char* profile, bool echo, std::initializer_list<Zt650Fault> faults = {}) {
        SimBenchPlan plan = {};
        plan.profile = profile;
        plan.echo = echo;
        plan.unplug_after_ms = 1000;
        plan.replug_after_ms = 3000;
        start_bench(plan, faults);
        ui_hooks.message_box = record_box;
        ui_hooks.post_exit = record_exit;
        log_listener.log_event = log_and_maybe_stop;
        boxes.clear();
        answers.clear();
        exits = 0;
        stop_after_line.clear();
        stop_after_count = 0;
    }
    void stop_after(const std::string& line, int count = 1) {
        stop_after_line = line;
        stop_after_count = count;
    }
    // Builds the expected identity line: both ids as five-digit decimals, the codes and the
    // version as four-digit uppercase hex, so version 0x013E prints as "S:013E".
    static std::string id_line(const Zt650Identity& id, uint16_t version) {
        char text[80];
        snprintf(text, sizeof text, "ID (%05d:%05d) H:%04X B:%04X S:%04X", id.id_a, id.id_b,
                 id.h_code, id.b_code, version);
        return text;
    }
    // Extracts the carried image for the slot into a static buffer of ZT650_FLASH_SIZE bytes, so
    // the buffer is not on the stack. Then asks whether the core's flash holds it. An image that
    // extracts to zero bytes counts as not held.
    static bool holds_image(const Zt650Core& core, int slot) {
        static uint8_t data[ZT650_FLASH_SIZE];
        uint32_t n = zt650_image_data(bundle_carried.slots[slot].image, data, sizeof data);
        return n > 0 && zt650_flash_holds(&core, data, n);
    }
    // Returns the time of the first event of this kind strictly after t_ms, or UINT64_MAX if there
    // is none. Passing a time minus one therefore lets an event at that exact millisecond match.
    static uint64_t first_event_after(int event, uint64_t t_ms) {
        for (const LogEntry& e : log_events)
            if (e.event == event && e.at_ms > t_ms)
                return e.at_ms;
        return UINT64_MAX;
    }
    // Returns the time of the first append of the line, or UINT64_MAX, which the tests use to
    // check that a line never appeared.
    static uint64_t when_appended(const std::string& line) {
        for (const LogEntry& e : log_events)
            if (e.event == LOG_EVENT_APPEND && e.text == line)
                return e.at_ms;
        return UINT64_MAX;
    }
};

// A plain update case: the bench profile, the bundle slot whose image must end up in flash, and
// the version line the cycle should log.
struct PlainCase {
    const char* profile;
    int slot;
    const char* version_line;
};

TEST_F(CycleTest, AnOlderUnitIsUpdatedAndTheTenLinesReadAsExpected) {
    const PlainCase cases[] = {{"en", 0, "ZT650_EN ver. 01.09"},
                               {"cz", 1, "ZT650_CZ ver. 01.09"},
                               {"fr", 2, "ZT650_FR ver. 01.09"}};
    for (const PlainCase& c : cases) {
        for (bool echo : {true, false}) {
            SCOPED_TRACE(std::string(c.profile) + (echo ? " echo" : " no echo"));
            start(c.profile, echo);
            Zt650Identity id = zt650_bench.unit.ident;
            worker_main();

            // Exactly one box: the closing Yes/No question, answered No because no answers are
            // queued.
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].caption, "Update done o.k.");
            EXPECT_EQ(boxes[0].text, "Update another device?");
            // The screen snapshot starts with the cycle's first line and ends with the disconnect
            // prompt, all within the ten lines.
            EXPECT_EQ(boxes[0].screen,
                      (std::vector<std::string>{"USB adapter o.k.", "Device searching...",
                                                "Device detected.", id_line(id, 0x013E),
                                                c.version_line, "", id_line(id, 0x013E), "",
                                                "Update done o.k.", "Disconnect device please."}));
            EXPECT_EQ(exits, 1);
            // The box came only after the operator had unplugged the unit.
            EXPECT_FALSE(zt650_bench.plugged);

            const Zt650Core& unit = zt650_bench.unit;
            // The profile chooses the slot: en uses 0, cz uses 1, fr uses 2.
            EXPECT_TRUE(holds_image(unit, c.slot));
            // The version goes from 0x013E to 0x013F with exactly one commit, and the adapter link
            // is closed by the end of the cycle.
            EXPECT_EQ(unit.ident.s_version, 0x013F);
            EXPECT_EQ(unit.commits, 1u);
            EXPECT_EQ(adapter_link.handle, nullptr);
        }
    }
}

TEST_F(CycleTest, AnUnsupportedDeviceGetsTheBoxAndNothingIsWritten) {
    for (const char* profile : {"newer", "foreign"}) {
        for (bool echo : {true, false}) {
            SCOPED_TRACE(std::string(profile) + (echo ? " echo" : " no echo"));
            start(profile, echo);
            Zt650Identity id = zt650_bench.unit.ident;
            // This path never asks the Yes/No question, so the worker is stopped on the closing
            // error line.
            stop_after("Update error. Try again please.");
            worker_main();

            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].caption, "Unsupported device");
            // The same format as id_line but without the "ID " prefix, using the device's own
            // version.
            char ident[64];
            snprintf(ident, sizeof ident, "(%05d:%05d) H:%04X B:%04X S:%04X", id.id_a, id.id_b,
                     id.h_code, id.b_code, id.s_version);
            // The box text is split with CRLF and lists the three supported hardware codes.
            EXPECT_EQ(boxes[0].text, std::string("Firmware for your device is not included.\r\n"
                                                 "Your device: ") +
                                         ident +
                                         "\r\n\r\nSupported devices:\r\n"
                                         "ZT650_EN (H:0A31), ZT650_CZ (H:0A32), ZT650_FR (H:0A33)");
            std::vector<std::string> lines = appended_lines();
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[lines.size() - 2], "Error: No update data found");
            EXPECT_EQ(lines.back(), "Update error. Try again please.");
            // The box was dismissed before the closing line.
            EXPECT_LE(boxes[0].at_ms, when_appended("Update error. Try again please."));
            // Neither a BEGIN frame nor a commit reached the unit, so its flash was never touched.
            EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_BEGIN], 0u);
            EXPECT_EQ(zt650_bench.unit.commits, 0u);
            EXPECT_EQ(exits, 0);
        }
    }
}

TEST_F(CycleTest, AnUpToDateDeviceIsLeftAsItIs) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        start("current", echo);
        Zt650Identity id = zt650_bench.unit.ident;
        stop_after("Update error. Try again please.");
        worker_main();
        // An up-to-date unit gets no box at all. Its log goes from the version line to "Device is
        // up to date" and then the error line.
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(
            appended_lines(),
            (std::vector<std::string>{"USB adapter o.k.", "Device searching...", "Device detected.",
                                      id_line(id, 0x013F), "ZT650_EN ver. 01.09",
                                      "Device is up to date", "Update error. Try again please."}));
        EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_BEGIN], 0u);
        EXPECT_EQ(zt650_bench.unit.commits, 0u);
    }
}

TEST_F(CycleTest, ABridgedUnitHasItsModuleAndThenItselfUpdated) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        start("bridge", echo);
        Zt650Identity unit_id = zt650_bench.unit.ident;
        Zt650Identity module_id = zt650_bench.module.ident;
        worker_main();

        // The unit is identified and switched to bridge mode. The module is then found, identified
        // and updated with the CZ image. Only after that is the unit identified again and updated
        // with the EN image.
        EXPECT_EQ(
            appended_lines(),
            (std::vector<std::string>{
                "USB adapter o.k.", "Device searching...", "Device detected.",
                id_line(unit_id, 0x013E), "Bridge mode activated", "Device searching...",
                "Device detected.", id_line(module_id, 0x013E), "ZT650_CZ ver. 01.09", "",
                id_line(module_id, 0x013E), id_line(unit_id, 0x013E), "ZT650_EN ver. 01.09", "",
                id_line(unit_id, 0x013E), "", "Update done o.k.", "Disconnect device please."}));
        EXPECT_TRUE(holds_image(zt650_bench.module, 1));
        EXPECT_EQ(zt650_bench.module.ident.s_version, 0x013F);
        EXPECT_TRUE(holds_image(zt650_bench.unit, 0));
        EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);

        // Between the module's commit and the unit's next request: a break of
        // 20 ms and a 200 ms pause.
        const Zt650FrameRecord* module_commit = nullptr;
        const Zt650FrameRecord* next = nullptr;
        // The scan stays within both the recorded count and the log's capacity. module_commit ends
        // at the last commit sent to the module. next is the first frame to the unit after the
        // first such commit.
        for (uint32_t i = 0; i < zt650_bench.frame_log_count && i < ZT650_FRAME_LOG; i++) {
            const Zt650FrameRecord& f = zt650_bench.frame_log[i];
            if (f.to_module && f.cmd == ZT650_COMMIT)
                module_commit = &f;
            else if (module_commit && !f.to_module && !next)
                next = &f;
        }
        ASSERT_NE(module_commit, nullptr);
        ASSERT_NE(next, nullptr);
        // The first thing the unit hears after the module's commit is an identity request.
        EXPECT_EQ(next->cmd, ZT650_IDENTIFY);
        bool break_between = false;
        // Looks for a line break that falls strictly between the two frames. It must last 20000 us
        // (20 ms), and at least 200000 us (200 ms) must pass before the request.
        for (uint32_t i = 0; i < sim_adapter.break_count && i < SIM_MAX_BREAKS; i++) {
            const SimBreak& b = sim_adapter.breaks[i];
            if (b.start_us > module_commit->at_us && b.end_us < next->at_us) {
                break_between = true;
                EXPECT_EQ(b.end_us - b.start_us, 20000u);
                EXPECT_GE(next->at_us - b.end_us, 200000u);
            }
        }
        EXPECT_TRUE(break_between);
    }
}

TEST_F(CycleTest, ACurrentModuleIsLeftAndTheUnitIsStillUpdated) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        // The module is already at 0x013F: it gets "Device is up to date" instead of an update,
        // and the cycle goes straight on to the unit.
        start("bridge-current", echo);
        Zt650Identity unit_id = zt650_bench.unit.ident;
        Zt650Identity module_id = zt650_bench.module.ident;
        worker_main();
        EXPECT_EQ(
            appended_lines(),
            (std::vector<std::string>{
                "USB adapter o.k.", "Device searching...", "Device detected.",
                id_line(unit_id, 0x013E), "Bridge mode activated", "Device searching...",
                "Device detected.", id_line(module_id, 0x013F), "ZT650_CZ ver. 01.09",
                "Device is up to date", id_line(unit_id, 0x013E), "ZT650_EN ver. 01.09", "",
                id_line(unit_id, 0x013E), "", "Update done o.k.", "Disconnect device please."}));
        // Nothing was sent to write or commit the module, while the unit was still updated.
        EXPECT_EQ(zt650_bench.module.frames_by_cmd[ZT650_BEGIN], 0u);
        EXPECT_EQ(zt650_bench.module.commits, 0u);
        EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
        EXPECT_TRUE(holds_image(zt650_bench.unit, 0));
    }
}

TEST_F(CycleTest, AModuleWithNoFittingImageEndsTheCycleWithoutTheBox) {
    start("bridge", true);
    // Edits a copy of the config so that the module has a hardware code that matches no carried
    // image, then rebuilds the bench from it.
    Zt650Config cfg = zt650_bench.config;
    cfg.module.h_code = 0x0B10;
    zt650_bench_init(&zt650_bench, &cfg);
    Zt650Identity unit_id = zt650_bench.unit.ident;
    Zt650Identity module_id = zt650_bench.module.ident;
    stop_after("Update error. Try again please.");
    worker_main();
    EXPECT_EQ(appended_lines(),
              (std::vector<std::string>{
                  "USB adapter o.k.", "Device searching...", "Device detected.",
                  id_line(unit_id, 0x013E), "Bridge mode activated", "Device searching...",
                  "Device detected.", id_line(module_id, 0x013E), "Error: No update data found",
                  "Update error. Try again please."}));
    // Unlike an unsupported unit, a module with no fitting image ends in the error line without
    // any box.
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_BEGIN], 0u);
    EXPECT_EQ(zt650_bench.module.frames_by_cmd[ZT650_BEGIN], 0u);
}

// The unit goes into bridge mode on the bridge request it hears, but its
// "R7" never reaches the program; the requests after it reach the module,
// which ignores them. The program must still update the module.
TEST_F(CycleTest, ALostBridgeAnswerStillHasTheModuleUpdated) {
    struct LostCase {
        uint32_t lost;    // the bridge request whose "R7" is lost
        const char* name; // the ones before it never reach the unit
    };
    const LostCase cases[] = {{1, "first"}, {2, "second"}, {3, "third"}};
    for (const LostCase& c : cases) {
        for (bool echo : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (echo ? " echo" : " no echo"));
            // The ignore fault drops the first lost-1 bridge requests, and the lost fault swallows
            // the answer to request number lost. For the first case, only the lost fault is
            // installed.
            Zt650Fault ignored{};
            ignored.kind = ZT650_FAULT_IGNORE;
            ignored.cmd = ZT650_BRIDGE;
            ignored.nth = 1;
            ignored.repeat = c.lost - 1;
            Zt650Fault lost{};
            lost.kind = ZT650_FAULT_REPLY_LOST;
            lost.cmd = ZT650_BRIDGE;
            lost.nth = c.lost;
            if (c.lost > 1)
                start("bridge", echo, {ignored, lost});
            else
                start("bridge", echo, {lost});
            Zt650Identity unit_id = zt650_bench.unit.ident;
            Zt650Identity module_id = zt650_bench.module.ident;
            worker_main();

            // In every case the unit enters bridge mode once, and exactly three bridge requests go
            // out.
            EXPECT_EQ(zt650_bench.bridge_entries, 1u);
            EXPECT_EQ(zt650_bench.frames_by_cmd[ZT650_BRIDGE], 3u);
            // The log is the same as in an undisturbed bridge cycle.
            EXPECT_EQ(appended_lines(),
                      (std::vector<std::string>{
                          "USB adapter o.k.", "Device searching...", "Device detected.",
                          id_line(unit_id, 0x013E), "Bridge mode activated", "Device searching...",
                          "Device detected.", id_line(module_id, 0x013E), "ZT650_CZ ver. 01.09", "",
                          id_line(module_id, 0x013E), id_line(unit_id, 0x013E),
                          "ZT650_EN ver. 01.09", "", id_line(unit_id, 0x013E), "",
                          "Update done o.k.", "Disconnect device please."}));
            EXPECT_TRUE(holds_image(zt650_bench.module, 1));
            EXPECT_EQ(zt650_bench.module.ident.s_version, 0x013F);
            EXPECT_EQ(zt650_bench.module.commits, 1u);
            EXPECT_TRUE(holds_image(zt650_bench.unit, 0));
            EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
            EXPECT_EQ(zt650_bench.unit.commits, 1u);
        }
    }
}

// After a lost "R7", a line on which nothing answers the identity request
// either is an error: neither device is touched.
TEST_F(CycleTest, ALostBridgeAnswerAndASilentModuleEndInAnError) {
    Zt650Fault lost{};
    lost.kind = ZT650_FAULT_REPLY_LOST;
    lost.cmd = ZT650_BRIDGE;
    lost.nth = 1;
    // Every identity request from the second one onward goes unanswered, for up to five more after
    // it, so the module never identifies itself.
    Zt650Fault silent{};
    silent.kind = ZT650_FAULT_IGNORE;
    silent.cmd = ZT650_IDENTIFY;
    silent.nth = 2; // the unit's own identity request was the first
    silent.repeat = 5;
    start("bridge", true, {lost, silent});
    stop_after("Update error. Try again please.");
    worker_main();
    std::vector<std::string> lines = appended_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Error_GetDeviceInfo !!!");
    EXPECT_EQ(lines.back(), "Update error. Try again please.");
    // The cycle never reached its success line.
    EXPECT_EQ(when_appended("Update done o.k."), UINT64_MAX);
    EXPECT_EQ(zt650_bench.module.frames_by_cmd[ZT650_BEGIN], 0u);
    EXPECT_EQ(zt650_bench.unit.frames_by_cmd[ZT650_BEGIN], 0u);
    EXPECT_EQ(zt650_bench.module.commits + zt650_bench.unit.commits, 0u);
}

// A unit without a module pays one identity exchange for the check after its
// unanswered bridge requests, and nothing else changes.
TEST_F(CycleTest, AUnitWithoutAModuleIsAskedOnceMoreAfterTheBridgeRequests) {
    // The en profile has no module, so the bridge requests are never taken up (bridge_entries
    // stays 0), and the update still finishes with the usual box.
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo" : "no echo");
        start("en", echo);
        worker_main();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].caption, "Update done o.k.");
        EXPECT_EQ(zt650_bench.bridge_entries, 0u);
        // Between the last bridge request and the break: one identity request.
        uint64_t last_bridge = 0;
        uint32_t n = zt650_bench.frame_log_count;
        for (uint32_t i = 0; i < n && i < ZT650_FRAME_LOG; i++)
            if (zt650_bench.frame_log[i].cmd == ZT650_BRIDGE)
                last_bridge = zt650_bench.frame_log[i].at_us;
        ASSERT_GT(last_bridge, 0u);
        uint64_t break_at = 0;
        for (uint32_t i = 0; i < sim_adapter.break_count && i < SIM_MAX_BREAKS; i++)
            if (sim_adapter.breaks[i].start_us > last_bridge) {
                break_at = sim_adapter.breaks[i].start_us;
                break;
            }
        ASSERT_GT(break_at, 0u);
        int identities = 0;
        for (uint32_t i = 0; i < n && i < ZT650_FRAME_LOG; i++) {
            const Zt650FrameRecord& f = zt650_bench.frame_log[i];
            if (f.at_us > last_bridge && f.at_us < break_at) {
                EXPECT_EQ(f.cmd, ZT650_IDENTIFY);
                identities++;
            }
        }
        EXPECT_EQ(identities, 1);
        EXPECT_TRUE(holds_image(zt650_bench.unit, 0));
    }
}

// A module newer than every image carried for its hardware is left as it is,
// as a current one is, and the unit goes on; the unit itself, newer than the
// bundle, is still unsupported.
TEST_F(CycleTest, ANewerModuleIsLeftAndTheUnitGoesOn) {
    // A module newer than 0x013F is left alone and the unit at 0x013E is still updated. When the
    // unit is at 0x0140 as well, the unit is unsupported.
    struct ModuleCase {
        uint16_t module_version;
        uint16_t unit_version;
        bool unit_updated;
    };
    // (The current module is ACurrentModuleIsLeftAndTheUnitIsStillUpdated.)
    const ModuleCase cases[] = {
        {0x0140, 0x013E, true}, {0xFFFF, 0x013E, true}, {0x0140, 0x0140, false}};
    for (const ModuleCase& c : cases) {
        for (bool echo : {true, false}) {
            char trace[64];
            snprintf(trace, sizeof trace, "module %04X unit %04X %s", c.module_version,
                     c.unit_version, echo ? "echo" : "no echo");
            SCOPED_TRACE(trace);
            start("bridge", echo);
            Zt650Config cfg = zt650_bench.config;
            cfg.module.s_version = c.module_version;
            cfg.unit.s_version = c.unit_version;
            zt650_bench_init(&zt650_bench, &cfg);
            Zt650Identity unit_id = zt650_bench.unit.ident;
            Zt650Identity module_id = zt650_bench.module.ident;
            stop_after("Update error. Try again please.");
            worker_main();

            std::vector<std::string> lines = appended_lines();
            // The part of the log shared by all cases: both identities, the module called up to
            // date, and the unit identified again.
            std::vector<std::string> head = {
                "USB adapter o.k.",      "Device searching...",
                "Device detected.",      id_line(unit_id, c.unit_version),
                "Bridge mode activated", "Device searching...",
                "Device detected.",      id_line(module_id, c.module_version)};
            head.push_back("Device is up to date");
            head.push_back(id_line(unit_id, c.unit_version));
            ASSERT_GE(lines.size(), head.size());
            EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(head.size())),
                      head);
            const Zt650Core& module = zt650_bench.module;
            EXPECT_EQ(module.frames_by_cmd[ZT650_BEGIN], 0u);
            EXPECT_EQ(module.frames_by_cmd[ZT650_WRITE], 0u);
            EXPECT_EQ(module.commits, 0u);
            EXPECT_EQ(module.ident.s_version, c.module_version);
            const Zt650Core& unit = zt650_bench.unit;
            // The updated unit ends at the disconnect prompt with the done box. The newer unit
            // ends at the error line with the unsupported box, and nothing is written to it.
            if (c.unit_updated) {
                EXPECT_EQ(lines.back(), "Disconnect device please.");
                EXPECT_TRUE(holds_image(unit, 0));
                EXPECT_EQ(unit.ident.s_version, 0x013F);
                EXPECT_TRUE(boxes.size() == 1 && boxes[0].caption == "Update done o.k.");
            } else {
                EXPECT_EQ(lines[lines.size() - 2], "Error: No update data found");
                EXPECT_EQ(lines.back(), "Update error. Try again please.");
                ASSERT_EQ(boxes.size(), 1u);
                EXPECT_EQ(boxes[0].caption, "Unsupported device");
                EXPECT_EQ(unit.frames_by_cmd[ZT650_BEGIN], 0u);
                EXPECT_EQ(unit.commits, 0u);
            }
        }
    }
}

TEST_F(CycleTest, ARefusedCommitTakesTheErrorPath) {
    // The reply to the first commit, and to up to five more after it, is replaced, so the unit
    // never accepts a commit.
    Zt650Fault refuse{};
    refuse.kind = ZT650_FAULT_REPLACE;
    refuse.cmd = ZT650_COMMIT;
    refuse.nth = 1;
    refuse.repeat = 5;
    start("en", true, {refuse});
    stop_after("Update error. Try again please.");
    worker_main();
    std::vector<std::string> lines = appended_lines();
    EXPECT_EQ(lines.back(), "Update error. Try again please.");
    EXPECT_EQ(when_appended("Update done o.k."), UINT64_MAX);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(zt650_bench.unit.commits, 0u);
    // No commit went through, the version stays at 0x013E, and no box is shown.
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013E);
}

TEST_F(CycleTest, AFailedFrameEndsTheCycleUncommitted) {
    // Only the 20th write frame vanishes, partway through the flash writes. The run uses no echo.
    Zt650Fault vanish{};
    vanish.kind = ZT650_FAULT_VANISH_FRAME;
    vanish.cmd = ZT650_WRITE;
    vanish.nth = 20;
    start("en", false, {vanish});
    stop_after("Update error. Try again please.");
    worker_main();
    std::vector<std::string> lines = appended_lines();
    ASSERT_GE(lines.size(), 2u);
    // The line just before the closing error names the failed flash programming step.
    EXPECT_EQ(lines[lines.size() - 2], "Error_flash_prog_1 !!!");
    EXPECT_EQ(zt650_bench.unit.commits, 0u);
}

TEST_F(CycleTest, NoDeviceStartsTheNextCycleAtOnceWithAClearedLog) {
    start("en", true);
    // Unplugs the unit and turns off the simulated operator, so no device ever appears. The worker
    // stops at the second "Device not detected.", which lets the end of the first cycle and the
    // start of the next one be measured.
    zt650_unplug(&zt650_bench);
    zt650_bench.config.operator_on = false;
    stop_after("Device not detected.", 2);
    worker_main();
    uint64_t first_end = when_appended("Device not detected.");
    ASSERT_NE(first_end, UINT64_MAX);
    // Ten passes of 2.5 s, then straight into the next cycle's clear.
    EXPECT_GE(first_end, 25000u);
    EXPECT_LE(first_end, 25000u + 150u);
    // The next cycle's clear comes in the same millisecond as the first "Device not detected.", so
    // the next cycle starts with no wait.
    EXPECT_EQ(first_event_after(LOG_EVENT_CLEAR, first_end - 1), first_end);
    // Finding no device never takes the error path.
    EXPECT_EQ(when_appended("Update error. Try again please."), UINT64_MAX);
}

TEST_F(CycleTest, TheErrorPathWaitsTwoSecondsAndThenForSilence) {
    start("current", true);
    // The current profile always takes the error path. The worker is stopped when the second cycle
    // reports its adapter.
    stop_after("USB adapter o.k.", 2);
    worker_main();
    uint64_t error_at = when_appended("Update error. Try again please.");
    uint64_t next_cycle = first_event_after(LOG_EVENT_CLEAR, error_at);
    ASSERT_NE(next_cycle, UINT64_MAX);
    // At least 2 s, then pings until the operator unplugs the unit (1 s of
    // pings only) and three pings go unanswered.
    EXPECT_GE(next_cycle - error_at, 2000u + 1000u);
    // Together, the bounds allow between 3000 and 3500 ms from the error line to the next clear.
    EXPECT_LE(next_cycle - error_at, 2000u + 1000u + 500u);
}

TEST_F(CycleTest, YesUpdatesTheNextUnitAndNoEndsThroughExit) {
    start("en", false);
    // A single Yes starts a second cycle. Its question finds the queue empty, gets No, and ends
    // through one exit.
    answers = {ANSWER_YES};
    worker_main();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(zt650_bench.units, 2u);
    // The unit on the bench now is the second one, updated as well.
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
    EXPECT_TRUE(holds_image(zt650_bench.unit, 0));
    // The log was cleared for the second cycle, so the done line sits at index 8 again.
    EXPECT_EQ(boxes[1].screen[8], "Update done o.k.");
}

TEST_F(CycleTest, WithoutAnAdapterThePromptIsRewrittenEveryFiveSeconds) {
    start("en", true);
    // No adapter until 12.3 s of simulated time.
    sim_adapter.present = false;
    sim_adapter.appear_at_us = 12300000;
    answers = {};
    worker_main();
    std::vector<uint64_t> clears;
    for (const LogEntry& e : log_events)
        if (e.event == LOG_EVENT_CLEAR)
            clears.push_back(e.at_ms);
    ASSERT_GE(clears.size(), 4u);
    // Clears come at 0, 5 and 10 s, with 100 and 200 ms of slack, showing that the prompt is
    // rewritten every five seconds.
    EXPECT_EQ(clears[0], 0u);
    EXPECT_GE(clears[1], 5000u);
    EXPECT_LE(clears[1], 5100u);
    EXPECT_GE(clears[2], 10000u);
    EXPECT_LE(clears[2], 10200u);
    // Plugged in at 12.3 s: taken within one poll, and opened again verbosely.
    EXPECT_GE(clears[3], 12300u);
    EXPECT_LE(clears[3], 12400u);
    // The log is read from its start, so these are the first round's two prompt lines.
    EXPECT_EQ(appended_lines()[0], "USB adapter connection - Failed");
    EXPECT_EQ(appended_lines()[1], "Insert USB adapter please.");
    // Once the adapter is there, "USB adapter o.k." is appended in the same millisecond as the
    // clear of that round.
    EXPECT_EQ(when_appended("USB adapter o.k."), clears[3]);
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
}

// The driver is there but cannot build its device list for about twelve
// seconds: the error is one line of each five-second round, as the adapter
// lines are, not one line per poll.
TEST_F(CycleTest, AnUnbuildableDeviceListIsToldOncePerRound) {
    start("en", true);
    // 120 failed list builds last about twelve seconds, as the comment above puts it.
    sim_adapter.list_build_failures = 120; // one list build per open
    worker_main();
    // Counts the error lines after each clear. An error line before the first clear fails the
    // assertion.
    std::vector<int> per_round; // error lines after each clear
    std::vector<uint64_t> clears;
    for (const LogEntry& e : log_events) {
        if (e.event == LOG_EVENT_CLEAR) {
            per_round.push_back(0);
            clears.push_back(e.at_ms);
        } else if (e.event == LOG_EVENT_APPEND && e.text == "Error USB adapter invalid") {
            ASSERT_FALSE(per_round.empty());
            per_round.back()++;
        }
    }
    ASSERT_GE(per_round.size(), 3u);
    EXPECT_EQ(per_round[0], 1);
    EXPECT_EQ(per_round[1], 1);
    // The first two rounds have exactly one error line each, no round has more than one, and the
    // rounds are at least 5 s apart.
    EXPECT_GE(clears[1] - clears[0], 5000u);
    for (int n : per_round)
        EXPECT_LE(n, 1);
    // Once the list builds again, the unit is still updated.
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
}

} // namespace

namespace {

// The worker on its own thread while another thread paints the lines, as the
// window does: run under the thread sanitizer, this shows that the worker's
// writes and the paint's reads never overlap.
TEST_F(CycleTest, TheWorkerRunsOnItsOwnThreadWhileTheScreenIsPainted) {
    start("en", true);
    std::atomic<int> repaints{0};
    // The lambda captures nothing, so it reaches this test's counter through a static pointer set
    // just before the lambda is installed.
    static std::atomic<int>* counter = nullptr;
    counter = &repaints;
    log_listener.request_repaint = [] { counter->fetch_add(1); };
    std::atomic<bool> done{false};
    std::thread worker([&] {
        worker_main();
        done = true;
    });
    int paints = 0;
    int torn = 0;
    // Keeps reading the screen until the worker thread has finished.
    while (!done) {
        // Every line a paint sees is whole: printable text, never a mix of two.
        for (const std::string& line : screen_lines())
            for (char ch : line)
                torn += (ch != '\r' && ch != '\n' && (ch < 32 || ch > 126));
        paints++;
    }
    worker.join();
    EXPECT_GT(paints, 0);
    // The worker asked for more than 100 repaints while running on its own thread, and still
    // finished the update with one exit.
    EXPECT_GT(repaints.load(), 100);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
    EXPECT_EQ(torn, 0);
}

} // namespace
