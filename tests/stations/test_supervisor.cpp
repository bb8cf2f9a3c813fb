// The supervisor on a virtual clock, with a host that starts nothing: what
// it asks the host to do as stations speak, end and come and go, what it
// records, and how a run of one unit a station ends for every mix of
// outcomes and interruptions.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "stations/supervisor.h"
#include "unit_report.h"

namespace {

struct FakeHost {
    std::vector<int> starts;                // station index of each start
    std::vector<std::string> writes;        // "index:line"
    std::vector<std::pair<int, bool>> ends; // index, at once
    std::vector<UnitRecord> rows;
    bool refuse_starts = false;
    bool refuse_records = false;
};

bool fake_start(void* c, int index, const std::vector<std::string>&, std::string* error) {
    FakeHost* h = static_cast<FakeHost*>(c);
    if (h->refuse_starts) {
        *error = "Resource temporarily unavailable";
        return false;
    }
    h->starts.push_back(index);
    return true;
}
void fake_write(void* c, int index, const std::string& line) {
    static_cast<FakeHost*>(c)->writes.push_back(std::to_string(index) + ":" + line);
}
void fake_end(void* c, int index, bool at_once) {
    static_cast<FakeHost*>(c)->ends.push_back({index, at_once});
}
bool fake_record(void* c, const UnitRecord& row, std::string* error) {
    FakeHost* h = static_cast<FakeHost*>(c);
    if (h->refuse_records) {
        *error = "/full/units.csv: cannot write the record: No space left on device";
        return false;
    }
    h->rows.push_back(row);
    return true;
}

std::vector<std::string> notes;
void take_note(const std::vector<Station>& stations, int i, const std::string& text) {
    notes.push_back(stations[size_t(i)].name + ": " + text);
}
void ignore_event(const std::vector<Station>&, int, const StationEvent&) {}

struct Fixture {
    FakeHost host;
    Bench bench;
    uint64_t now = 1000;

    explicit Fixture(bool once, int stations = 0, const char* record = "units.csv") {
        notes.clear();
        StationsOptions options;
        options.once = once;
        options.record_path = record;
        options.station_timeout_s = 60;
        StationsFrontEnd front = {-1, ignore_event, take_note, nullptr, nullptr};
        bench_begin(&bench, options, front, {&host, fake_start, fake_write, fake_end, fake_record},
                    now);
        for (int k = 0; k < stations; k++)
            bench_add_station(&bench, "/dev/ttyUSB" + std::to_string(k),
                              "/dev/ttyUSB" + std::to_string(k), "FT" + std::to_string(k), now);
    }

    void line(int i, const StationEvent& e) {
        std::string text = encode_station_event(e);
        text.pop_back();
        bench_station_line(&bench, i, text, now);
    }
    void outcome(int i, UnitOutcome o) {
        StationEvent e;
        e.kind = STATION_EVENT_OUTCOME;
        e.unit =
            unit_report(o, {"(00012:00345) H:0A31 B:0235 S:013E", "", "", "", "", ""}, 50000, 0);
        line(i, e);
    }
    void box(int i, BoxKind kind) {
        StationEvent e;
        e.kind = STATION_EVENT_BOX;
        e.caption = "Question";
        e.text = "Update another device?";
        e.box_kind = kind;
        line(i, e);
    }
    void answer(int i, BoxAnswer a) {
        StationEvent e;
        e.kind = STATION_EVENT_ANSWER;
        e.caption = "Question";
        e.answer = a;
        line(i, e);
    }
    void unit_so_far(int i, int percent) {
        StationEvent e;
        e.kind = STATION_EVENT_UNIT;
        e.unit = unit_report(
            UnitOutcome::failed,
            {"(00012:00345) H:0A31 B:0235 S:013E", "", "ZT650_EN ver. 01.09", "", "", ""}, 40, 0);
        line(i, e);
        if (percent >= 0) {
            StationEvent p;
            p.kind = STATION_EVENT_PROGRESS;
            p.percent = percent;
            line(i, p);
        }
    }
    void ended(int i, int status) {
        bench_station_ended(&bench, i, status == 0, "with status " + std::to_string(status), now);
    }
    void pass(uint64_t ms) {
        for (uint64_t end = now + ms; now < end;) {
            now += 100;
            bench_tick(&bench, now);
        }
    }
};

// How a station of a run of one unit a station finishes.
enum class End { updated, up_to_date, unsupported, failed, pulled_before, never_started, silent };

void play(Fixture* f, int i, End end) {
    switch (end) {
    case End::updated:
    case End::up_to_date:
    case End::unsupported:
    case End::failed: {
        UnitOutcome o[] = {UnitOutcome::updated, UnitOutcome::up_to_date, UnitOutcome::unsupported,
                           UnitOutcome::failed};
        f->outcome(i, o[int(end)]);
        f->ended(i, 0);
        break;
    }
    case End::pulled_before:
        bench_adapter_gone(&f->bench, f->bench.stations[size_t(i)].port, f->now);
        f->ended(i, 143);
        break;
    case End::never_started:
        // Every start of it refused until it is given up.
        f->host.refuse_starts = true;
        f->ended(i, 1);
        f->pass(60000);
        f->host.refuse_starts = false;
        break;
    case End::silent:
        break;
    }
}

struct OnceCase {
    const char* name;
    std::vector<End> ends;
    bool interrupted; // a signal or Exit before the end
    bool record_fails;
    int status;
};

const OnceCase ONCE_CASES[] = {
    {"AllUpdated", {End::updated, End::updated, End::updated}, false, false, 0},
    {"OneUpToDate", {End::updated, End::up_to_date}, false, false, 3},
    {"UnsupportedBeforeUpToDate",
     {End::up_to_date, End::unsupported, End::updated},
     false,
     false,
     4},
    {"FailedBeforeEverything", {End::unsupported, End::failed, End::up_to_date}, false, false, 1},
    {"OneFailed", {End::failed}, false, false, 1},
    {"CablePulledBeforeItsUnit", {End::updated, End::pulled_before}, false, false, 1},
    {"StationThatCouldNeverStart", {End::updated, End::never_started}, false, false, 1},
    {"SignalAfterSomeFinished", {End::updated, End::silent}, true, false, 1},
    {"SignalBeforeAnyFinished", {End::silent, End::silent}, true, false, 1},
    {"RecordThatCouldNotBeWritten", {End::updated, End::updated}, false, true, 1},
};

class OnceEnd : public testing::TestWithParam<OnceCase> {};

TEST_P(OnceEnd, StatusSaysWhatBecameOfEveryStation) {
    const OnceCase& c = GetParam();
    Fixture f(true, int(c.ends.size()));
    f.host.refuse_records = c.record_fails;
    for (size_t i = 0; i < c.ends.size(); i++)
        play(&f, int(i), c.ends[i]);
    if (c.interrupted) {
        EXPECT_FALSE(bench_over(f.bench));
        bench_end(&f.bench, true, f.now);
        for (size_t i = 0; i < c.ends.size(); i++) {
            if (f.bench.stations[i].life.process)
                f.ended(int(i), 143);
        }
    }
    ASSERT_TRUE(bench_over(f.bench));
    EXPECT_EQ(bench_exit_status(f.bench), c.status);
}

INSTANTIATE_TEST_SUITE_P(Mixes, OnceEnd, testing::ValuesIn(ONCE_CASES),
                         [](const testing::TestParamInfo<OnceCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(Supervisor, OnceWaitsForEveryStationAndForAStationAtAll) {
    Fixture empty(true);
    EXPECT_FALSE(bench_over(empty.bench)) << "with no adapter yet, a run waits for one";

    Fixture f(true, 2);
    play(&f, 0, End::updated);
    EXPECT_FALSE(bench_over(f.bench));
    f.outcome(1, UnitOutcome::updated);
    EXPECT_FALSE(bench_over(f.bench)) << "its process has not ended yet";
    f.ended(1, 0);
    EXPECT_TRUE(bench_over(f.bench));
    EXPECT_EQ(bench_exit_status(f.bench), 0);
}

TEST(Supervisor, EveryFinishedUnitIsRecordedWithItsStation) {
    Fixture f(false, 2);
    f.outcome(1, UnitOutcome::updated);
    f.outcome(0, UnitOutcome::failed);
    f.outcome(1, UnitOutcome::up_to_date);
    ASSERT_EQ(f.host.rows.size(), 3u);
    EXPECT_EQ(f.host.rows[0].station, "/dev/ttyUSB1");
    EXPECT_EQ(f.host.rows[0].adapter_serial, "FT1");
    EXPECT_EQ(f.host.rows[0].unit.outcome, UnitOutcome::updated);
    EXPECT_EQ(f.host.rows[1].station, "/dev/ttyUSB0");
    EXPECT_EQ(f.host.rows[2].unit.outcome, UnitOutcome::up_to_date);
    BenchTotals t = bench_totals(f.bench, f.now);
    EXPECT_EQ(t.counts[int(UnitOutcome::updated)], 1);
    EXPECT_EQ(t.counts[int(UnitOutcome::failed)], 1);
    EXPECT_TRUE(t.record_error.empty());
}

TEST(Supervisor, FailedRecordIsShownAndMakesTheRunFail) {
    Fixture f(false, 1);
    f.host.refuse_records = true;
    f.outcome(0, UnitOutcome::updated);
    BenchTotals t = bench_totals(f.bench, f.now);
    EXPECT_NE(t.record_error.find("No space left on device"), std::string::npos);
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes.back().find("Record not written"), std::string::npos);
    bench_end(&f.bench, true, f.now);
    f.ended(0, 0);
    EXPECT_EQ(bench_exit_status(f.bench), 1);
}

TEST(Supervisor, DeadStationIsStartedAgainAfterItsBackOff) {
    Fixture f(false, 1);
    ASSERT_EQ(f.host.starts.size(), 1u);
    f.ended(0, 1);
    EXPECT_EQ(f.bench.stations[0].life.state, StationState::restart_pending);
    EXPECT_EQ(bench_next_due_ms(f.bench), f.now + RESTART_FIRST_MS);
    f.pass(900);
    EXPECT_EQ(f.host.starts.size(), 1u);
    f.pass(200);
    EXPECT_EQ(f.host.starts.size(), 2u);
    EXPECT_EQ(f.bench.stations[0].restarts, 1);
}

TEST(Supervisor, OperatorsNoLeavesTheStationDoneAndABenchOfPortsEnds) {
    Fixture f(false, 2);
    for (int i = 0; i < 2; i++) {
        f.outcome(i, UnitOutcome::updated);
        f.box(i, BOX_QUESTION);
        f.answer(i, BOX_ANSWER_NO);
        f.ended(i, 0);
    }
    f.pass(60000);
    EXPECT_EQ(f.host.starts.size(), 2u) << "not started again";
    EXPECT_TRUE(bench_over(f.bench));
    EXPECT_EQ(bench_exit_status(f.bench), 0);
}

TEST(Supervisor, SilentStationIsEndedOutright) {
    Fixture f(false, 1);
    f.pass(59000);
    EXPECT_TRUE(f.host.ends.empty());
    f.pass(1100);
    ASSERT_EQ(f.host.ends.size(), 1u);
    EXPECT_TRUE(f.host.ends[0].second) << "ended outright";
}

TEST(Supervisor, InputIsWantedOnlyWhileABoxWaitsAndAnswersReachTheirStation) {
    Fixture f(false, 2);
    EXPECT_FALSE(bench_wants_answer(f.bench));
    f.box(1, BOX_QUESTION);
    EXPECT_TRUE(bench_wants_answer(f.bench));
    FrontEndRequest r;
    r.answer_station = 1;
    r.answer = "yes";
    bench_request(&f.bench, r, f.now);
    ASSERT_EQ(f.host.writes.size(), 1u);
    EXPECT_EQ(f.host.writes[0], "1:yes\n");
    EXPECT_FALSE(bench_wants_answer(f.bench)) << "its answer is on its way";
    r.answer = "no";
    bench_request(&f.bench, r, f.now);
    EXPECT_EQ(f.host.writes.size(), 1u) << "one box takes one answer";
    f.answer(1, BOX_ANSWER_YES);
    EXPECT_FALSE(bench_wants_answer(f.bench));

    // Once input has closed, every box gets its default at once.
    f.box(0, BOX_ERROR);
    FrontEndRequest closed;
    closed.input_closed = true;
    bench_request(&f.bench, closed, f.now);
    f.box(1, BOX_QUESTION);
    ASSERT_EQ(f.host.writes.size(), 3u);
    EXPECT_EQ(f.host.writes[1], "0:ok\n");
    EXPECT_EQ(f.host.writes[2], "1:no\n");
    EXPECT_FALSE(bench_wants_answer(f.bench));
}

TEST(Supervisor, EndGivesStationsTheirGraceThenEndsThemOutright) {
    Fixture f(false, 2);
    bench_end(&f.bench, true, f.now);
    ASSERT_EQ(f.host.ends.size(), 2u);
    EXPECT_FALSE(f.host.ends[0].second);
    f.ended(0, 0);
    f.pass(END_GRACE_MS - 200);
    EXPECT_EQ(f.host.ends.size(), 2u);
    f.pass(400);
    ASSERT_EQ(f.host.ends.size(), 3u);
    EXPECT_EQ(f.host.ends[2], std::make_pair(1, true));
    EXPECT_FALSE(bench_over(f.bench));
    f.ended(1, 137);
    EXPECT_TRUE(bench_over(f.bench));
}

TEST(Supervisor, AdapterPulledAndPluggedBackTakesUpItsStation) {
    Fixture f(false, 1);
    bench_adapter_gone(&f.bench, "/dev/ttyUSB0", f.now);
    ASSERT_EQ(f.host.ends.size(), 1u);
    int again = bench_add_station(&f.bench, "/dev/ttyUSB0", "/dev/ttyUSB0", "FT0", f.now);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(f.host.starts.size(), 1u) << "not beside its old process";
    f.ended(0, 143);
    EXPECT_EQ(f.host.starts.size(), 2u);
    EXPECT_EQ(f.bench.stations.size(), 1u);
}

// How a unit's cycle is cut short, and the reason its row gives.
struct CutCase {
    const char* name;
    bool identified; // the unit had answered its identity
    enum { killed, pulled, signal, exit } how;
    UnitDetail detail;
};

const CutCase CUT_CASES[] = {
    {"StationKilled", true, CutCase::killed, UnitDetail::station_ended},
    {"CablePulled", true, CutCase::pulled, UnitDetail::cable_pulled},
    {"Signal", true, CutCase::signal, UnitDetail::signal},
    {"OperatorsExit", true, CutCase::exit, UnitDetail::station_ended},
    {"KilledWhileSearching", false, CutCase::killed, UnitDetail::none},
};

class CutUnit : public testing::TestWithParam<CutCase> {};

// Every unit that answered is recorded, also when its cycle never ended:
// failed, with what the station had said of it and why it was cut short.
TEST_P(CutUnit, IsRecordedAsFailedWithItsReason) {
    const CutCase& c = GetParam();
    Fixture f(false, 2);
    f.outcome(1, UnitOutcome::updated);
    if (c.identified)
        f.unit_so_far(0, 30);
    f.now += 2000;
    switch (c.how) {
    case CutCase::killed:
        f.ended(0, 137);
        break;
    case CutCase::pulled:
        bench_adapter_gone(&f.bench, "/dev/ttyUSB0", f.now);
        f.ended(0, 143);
        break;
    case CutCase::signal:
        bench_end_by_signal(&f.bench, f.now);
        f.ended(0, 143);
        break;
    case CutCase::exit: {
        FrontEndRequest exit;
        exit.exit = true;
        bench_request(&f.bench, exit, f.now);
        f.ended(0, 143);
        break;
    }
    }
    if (!c.identified) {
        EXPECT_EQ(f.host.rows.size(), 1u) << "a search that found nothing leaves no row";
        return;
    }
    ASSERT_EQ(f.host.rows.size(), 2u);
    const UnitRecord& row = f.host.rows[1];
    EXPECT_EQ(row.station, "/dev/ttyUSB0");
    EXPECT_EQ(row.unit.outcome, UnitOutcome::failed);
    EXPECT_EQ(row.unit.detail, c.detail);
    EXPECT_STREQ(row.unit.ident_before, "(00012:00345) H:0A31 B:0235 S:013E");
    EXPECT_STREQ(row.unit.image, "ZT650_EN ver. 01.09");
    EXPECT_EQ(row.unit.duration_ms, 2040u);
    EXPECT_EQ(bench_totals(f.bench, f.now).counts[int(UnitOutcome::failed)], 1);
    ASSERT_FALSE(notes.empty());
    bool told = false;
    for (const std::string& n : notes)
        told |= n.find("Unit cut short at 30 %") != std::string::npos;
    EXPECT_TRUE(told);
    // Its end was recorded once: the station's next process starts afresh.
    f.ended(0, 0);
    EXPECT_EQ(f.host.rows.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Ways, CutUnit, testing::ValuesIn(CUT_CASES),
                         [](const testing::TestParamInfo<CutCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(Supervisor, UnitThatFinishedIsNotRecordedAgainWhenItsStationEnds) {
    Fixture f(true, 1);
    f.unit_so_far(0, 100);
    f.outcome(0, UnitOutcome::updated);
    f.ended(0, 0);
    ASSERT_EQ(f.host.rows.size(), 1u);
    EXPECT_EQ(f.host.rows[0].unit.outcome, UnitOutcome::updated);
    EXPECT_EQ(bench_exit_status(f.bench), 0);
}

} // namespace
