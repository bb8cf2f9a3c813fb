// What the supervisor keeps of a station from its events.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "stations/station.h"
#include "stations/station_side.h"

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
    EXPECT_EQ(s.percent, -1) << "the percentage comes as data, not read from the text";
    StationEvent progress = event(STATION_EVENT_PROGRESS);
    progress.percent = 42;
    station_apply(&s, progress);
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
    outcome.unit.outcome = UnitOutcome::updated;
    EXPECT_TRUE(station_apply(&s, outcome));
    outcome.unit.outcome = UnitOutcome::failed;
    EXPECT_TRUE(station_apply(&s, outcome));
    EXPECT_TRUE(station_apply(&s, outcome));
    EXPECT_EQ(s.counts[int(UnitOutcome::updated)], 1);
    EXPECT_EQ(s.counts[int(UnitOutcome::failed)], 2);
    EXPECT_EQ(s.last.outcome, UnitOutcome::failed);
}

// The line a station reads for its box: Yes only for "y" or "yes", in any
// case, with blanks and its line end around it.
TEST(StationSide, AnswersThatMeanYes) {
    for (const char* yes : {"y", "Y", "yes", "YES", " yes \t", "y\n", "Yes\r\n"})
        EXPECT_TRUE(answer_is_yes(yes)) << yes;
    for (const char* no : {"", "\n", "n", "no", "yes please", "ye", "y y", "ok"})
        EXPECT_FALSE(answer_is_yes(no)) << no;
}

TEST(StationSide, OneUnitStatusSaysWhatBecameOfTheUnit) {
    EXPECT_EQ(one_unit_status(UnitOutcome::updated), 0);
    EXPECT_EQ(one_unit_status(UnitOutcome::up_to_date), 3);
    EXPECT_EQ(one_unit_status(UnitOutcome::unsupported), 4);
    EXPECT_EQ(one_unit_status(UnitOutcome::failed), 1);
}

} // namespace
