// The ten status lines: appends, scrolling, the live line and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "status/status_log.h"
#include "worker/ui_hooks.h"

namespace {

// Counts request_repaint calls. SetUp installs count_repaint after its own log_clear and zeroes
// this counter, so each test counts only the repaints it causes.
int repaints = 0;
void count_repaint() {
    repaints++;
}

// Copies the lines through log_snapshot into a local buffer. Each row becomes a string read up to
// its first NUL, so the vector always has LOG_LINES entries, and unused lines come out empty.
std::vector<std::string> lines() {
    char copy[LOG_LINES][LOG_LINE_SIZE];
    log_snapshot(copy);
    return std::vector<std::string>(copy, copy + LOG_LINES);
}

struct StatusLogTest : ::testing::Test {
    // The listener is reset before log_clear, so the clear that removes the previous test's lines
    // reaches no counter. The counter is installed last, so it starts at zero.
    void SetUp() override {
        ui_hooks = ui_hooks_none;
        log_listener = log_listener_none;
        log_clear();
        repaints = 0;
        log_listener.request_repaint = count_repaint;
    }
    // Puts the default hooks and listener back so that later tests do not call into this file's
    // counters.
    void TearDown() override {
        ui_hooks = ui_hooks_none;
        log_listener = log_listener_none;
    }
};

TEST_F(StatusLogTest, TenAppendsFillTheLinesAndTheEleventhScrolls) {
    const char* texts[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"};
    for (const char* t : texts)
        log_append(t);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"}));
    // The full flag is set by the tenth append, before any line has scrolled.
    EXPECT_TRUE(status_log.full);
    log_append("K");
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"B", "C", "D", "E", "F", "G", "H", "I", "J", "K"}));
    // Eleven appends and one repaint each, scroll included.
    EXPECT_EQ(repaints, 11);
}

TEST_F(StatusLogTest, LiveLineSitsBelowTheNewestAndIsReplacedByTheNextAppend) {
    log_append("one");
    log_append("two");
    log_append("three");
    log_set_live("live 1");
    log_set_live("live 2");
    // The three appended lines take indexes 0 to 2, so the live text shows at index 3. The second
    // log_set_live replaced the first one, and count stays 3 because the live line is not counted.
    EXPECT_EQ(lines()[3], "live 2");
    EXPECT_EQ(status_log.count, 3);
    log_append("four");
    EXPECT_EQ(lines()[3], "four");
    // The append took the live line's place instead of going below it, so index 4 is still empty.
    EXPECT_EQ(lines()[4], "");
}

TEST_F(StatusLogTest, WhenFullTheLiveTextOverwritesTheNewestLineAndScrollsUpNext) {
    for (int i = 0; i < 10; i++)
        log_append(std::to_string(i).c_str());
    log_set_live("live");
    // With all ten lines used, the live text covers the last line, so "9" is hidden. The next
    // append scrolls "live" up to index 8, and "9" is gone for good.
    EXPECT_EQ(lines()[9], "live");
    EXPECT_EQ(lines()[8], "8");
    log_append("next");
    EXPECT_EQ(lines()[8], "live");
    EXPECT_EQ(lines()[9], "next");
}

TEST_F(StatusLogTest, TextsThatDoNotFitALineChangeNothing) {
    // The test treats 259 characters as the longest text that fits and 260 as one too many.
    std::string longest_fitting(259, 'x');
    std::string too_long(260, 'y');
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "not full");
        log_clear();
        for (int i = 0; i < (full ? 10 : 3); i++)
            log_append("line");
        std::vector<std::string> before = lines();
        repaints = 0;
        // Refused appends and live texts, even one of 5000 characters, leave the lines unchanged
        // and ask for no repaint.
        log_append(too_long.c_str());
        log_set_live(std::string(5000, 'z').c_str());
        EXPECT_EQ(lines(), before);
        EXPECT_EQ(repaints, 0);
        log_set_live(longest_fitting.c_str());
        // The live line goes at index 3 after three lines, or over the last line (index 9) when
        // the log is full.
        EXPECT_EQ(lines()[full ? 9 : 3], longest_fitting);
    }
}

TEST_F(StatusLogTest, ClearEmptiesEverythingAndTellsTheFrontEnd) {
    for (int i = 0; i < 12; i++)
        log_append("x");
    log_clear();
    EXPECT_EQ(lines(), std::vector<std::string>(10, ""));
    EXPECT_EQ(status_log.count, 0);
    EXPECT_FALSE(status_log.full);
    // Twelve appends plus the clear make 13 repaints, so log_clear also asks for one.
    EXPECT_EQ(repaints, 13);
}

// Holds the events in the order the listener received them, so the comparison below checks their
// order as well as their content.
std::vector<std::pair<LogEvent, std::string>> events;
void record_event(LogEvent e, const char* text) {
    events.emplace_back(e, text);
}

TEST_F(StatusLogTest, EveryChangeReachesTheFrontEndInOrder) {
    events.clear();
    log_listener.log_event = record_event;
    log_append("a");
    log_set_live("b");
    log_clear();
    log_append(std::string(300, 'q').c_str()); // refused: not reported
    // A clear is reported with empty text.
    EXPECT_EQ(events, (std::vector<std::pair<LogEvent, std::string>>{
                          {LOG_EVENT_APPEND, "a"}, {LOG_EVENT_LIVE, "b"}, {LOG_EVENT_CLEAR, ""}}));
}

// A paint copying the lines while the worker writes must always see whole
// lines: every line is one of the texts written, never a mix.
TEST_F(StatusLogTest, APaintNeverSeesAHalfWrittenLine) {
    // Two 200-character texts made of different letters. A line that mixes them, or is only partly
    // overwritten, matches neither one.
    std::string a(200, 'a'), b(200, 'b');
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; i++) {
            log_append(i % 2 ? a.c_str() : b.c_str());
            log_set_live(i % 2 ? b.c_str() : a.c_str());
        }
        stop = true;
    });
    // Counts snapshot lines that are neither empty nor exactly one of the two texts.
    int torn = 0;
    // Takes snapshots as fast as possible for as long as the writer is still running.
    while (!stop) {
        for (const std::string& line : lines())
            if (!line.empty() && line != a && line != b)
                torn++;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
