// What the supervisor keeps of a station from its events, and the status a
// run of one unit per station ends with.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "ui/stations/station.h"
#include "ui/stations/supervisor.h"

namespace {

StationEvent event(StationEventKind kind, const std::string& text = "") {
    StationEvent e;
    e.kind = kind;
    e.text = text;
    return e;
}

// The station's copy of its ten lines changes as the program's own do:
// appends fill ten lines and then scroll, the live line is the next one.
TEST(StationState, LinesFollowTheStationsLog) {
    Station s;
    for (int i = 0; i < 12; i++)
        station_apply(&s, event(STATION_EVENT_APPEND, "line " + std::to_string(i)));
    EXPECT_EQ(s.log.lines[0], "line 2");
    EXPECT_EQ(s.log.lines[9], "line 11");
    station_apply(&s, event(STATION_EVENT_LIVE, "Programming, please wait ( 42%)"));
    EXPECT_EQ(s.log.lines[9], "Programming, please wait ( 42%)");
    EXPECT_EQ(s.percent, 42);
    EXPECT_EQ(s.current, "Programming, please wait ( 42%)");
    station_apply(&s, event(STATION_EVENT_CLEAR));
    EXPECT_EQ(s.log.lines[0], "");
    EXPECT_EQ(s.percent, -1);
    station_apply(&s, event(STATION_EVENT_APPEND, "USB adapter o.k."));
    station_apply(&s, event(STATION_EVENT_LIVE, "Reconnect device please. (/)"));
    EXPECT_EQ(s.log.lines[0], "USB adapter o.k.");
    EXPECT_EQ(s.log.lines[1], "Reconnect device please. (/)");
    EXPECT_EQ(s.percent, -1);
}

TEST(StationState, BoxWaitsUntilItsAnswerAndOutcomesAreCounted) {
    Station s;
    StationEvent box = event(STATION_EVENT_BOX, "Update another device?");
    box.caption = "Update done o.k.";
    box.box_kind = BOX_QUESTION;
    station_apply(&s, box);
    EXPECT_TRUE(s.box_pending);
    station_apply(&s, event(STATION_EVENT_ANSWER));
    EXPECT_FALSE(s.box_pending);

    StationEvent outcome = event(STATION_EVENT_OUTCOME);
    outcome.unit.outcome = UNIT_UPDATED;
    EXPECT_TRUE(station_apply(&s, outcome));
    outcome.unit.outcome = UNIT_FAILED;
    EXPECT_TRUE(station_apply(&s, outcome));
    EXPECT_TRUE(station_apply(&s, outcome));
    EXPECT_EQ(s.counts[UNIT_UPDATED], 1);
    EXPECT_EQ(s.counts[UNIT_FAILED], 2);
    EXPECT_EQ(s.last.outcome, UNIT_FAILED);
}

TEST(OnceExitStatus, FailedBeforeUnsupportedBeforeUpToDate) {
    struct Case {
        std::vector<RecordOutcome> outcomes;
        int status;
    } cases[] = {
        {{UNIT_UPDATED, UNIT_UPDATED}, 0},
        {{UNIT_UPDATED, UNIT_UP_TO_DATE}, 3},
        {{UNIT_UP_TO_DATE, UNIT_UNSUPPORTED, UNIT_UPDATED}, 4},
        {{UNIT_UNSUPPORTED, UNIT_FAILED, UNIT_UP_TO_DATE}, 1},
        {{UNIT_FAILED}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(once_exit_status(c.outcomes), c.status);
}

} // namespace
