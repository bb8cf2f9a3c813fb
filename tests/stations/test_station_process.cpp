// A station's process on pipes, with real processes: its lines come back
// whole, and a line longer than a station may write is cut at the bound, the
// rest of it dropped, and counted, so that a station gone wrong cannot grow
// its supervisor without limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <vector>

#include "platform/posix/station_process.h"

namespace {

struct Read {
    std::vector<std::string> lines;
    int cut = 0;
    int status = -1;
};

// Runs `script` under sh as a station and reads it to its end.
Read run_station(const std::string& script) {
    Read r;
    StationProcess p;
    EXPECT_TRUE(station_start(&p, "/bin/sh", {"sh", "-c", script}));
    for (;;) {
        pollfd pfd = {p.events_fd, POLLIN, 0};
        poll(&pfd, 1, 1000);
        if (!station_read_lines(&p, &r.lines, &r.cut))
            break;
    }
    for (int tries = 0; tries < 500 && !station_reap(&p, &r.status); tries++)
        poll(nullptr, 0, 10);
    return r;
}

struct LineCase {
    const char* name;
    size_t length; // of the long line
    bool newline;  // the long line ends with a line end before the next line
    size_t kept;   // bytes of it that come back
    int cut;
};

class StationLines : public testing::TestWithParam<LineCase> {};

TEST_P(StationLines, LongLinesAreCutAtTheBound) {
    const LineCase& c = GetParam();
    std::string script = "head -c " + std::to_string(c.length) + " /dev/zero | tr '\\000' x; " +
                         (c.newline ? "echo; " : "") + "echo next; echo last";
    Read r = run_station(script);
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.cut, c.cut);
    EXPECT_EQ(r.lines[0].size(), c.kept);
    EXPECT_EQ(r.lines[0].find_first_not_of('x'), std::string::npos);
    // What follows the long line is read as it was written.
    std::vector<std::string> rest(r.lines.begin() + 1, r.lines.end());
    if (c.newline || c.cut == 0)
        EXPECT_EQ(rest, (std::vector<std::string>{"next", "last"}));
    else
        EXPECT_EQ(rest, (std::vector<std::string>{"last"})); // "next" was the long line's end
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, StationLines,
    testing::Values(LineCase{"Short", 100, true, 100, 0},
                    LineCase{"AtTheBound", STATION_LINE_MOST, true, STATION_LINE_MOST, 0},
                    LineCase{"OneByteOver", STATION_LINE_MOST + 1, true, STATION_LINE_MOST, 1},
                    LineCase{"Megabytes", 8 << 20, true, STATION_LINE_MOST, 1},
                    LineCase{"OverWithItsEndLater", 200000, false, STATION_LINE_MOST, 1}),
    [](const testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

TEST(StationProcess, WhatIsLeftWithoutALineEndIsShownAtTheEnd) {
    Read r = run_station("echo one; printf two");
    EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r.status, 0);
}

} // namespace
