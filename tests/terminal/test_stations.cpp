// The production bench end to end: several stations (one tavorin process per
// pseudo-terminal, under the supervisor), each driving its own unit that
// zt650-sim serves, through the real tty backend. Checked against what each
// simulated unit holds and against the record of units.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"
#include "stations/event_stream.h"
#include "tests/stations/record_rows.h"
#include "tools/child_process/child_process.h"

namespace {

// zt650-sim serving several units, with a folder for their state files.
struct Units : SimulatedUnits {
    std::string dir;
};

bool units_start(Units* u, int count, const std::vector<std::string>& options) {
    char pattern[] = "/tmp/tavorin-stations-XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    u->dir = pattern;
    return units_start(static_cast<SimulatedUnits*>(u), count, u->dir, options);
}

void units_stop(Units* u) {
    units_stop(static_cast<SimulatedUnits*>(u));
    if (!u->dir.empty())
        system(("rm -rf '" + u->dir + "'").c_str());
}

// Waits until unit i's state shows key=value.
bool unit_state_becomes(const Units& u, int i, const char* key, const std::string& value,
                        int timeout_ms) {
    long long deadline = monotonic_ms() + timeout_ms;
    while (monotonic_ms() < deadline) {
        if (unit_state(u, i)[key] == value)
            return true;
        usleep(50000);
    }
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program's station children: the processes it started.
std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> pids;
    pid_t child;
    while (in >> child)
        pids.push_back(child);
    return pids;
}

std::string command_line_of(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text) {
        if (c == 0)
            c = ' ';
    }
    return text;
}

class Stations : public testing::Test {
  protected:
    void TearDown() override {
        child_stop(&program);
        for (Units& u : units)
            units_stop(&u);
        if (!record.empty())
            unlink(record.c_str());
    }

    void SetUp() override {
        char pattern[] = "/tmp/tavorin-record-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        unlink(pattern); // the program makes it, with its header
        record = pattern;
    }

    // Starts tavorin with one --port per terminal and the given options.
    void start(const std::vector<std::string>& ports, const std::vector<std::string>& options) {
        std::vector<std::string> argv = {TAVORIN_PATH};
        for (const std::string& p : ports) {
            argv.push_back("--port");
            argv.push_back(p);
        }
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--record");
        argv.push_back(record);
        ASSERT_EQ(child_start(&program, argv, false), 0);
    }

    // Reads the program's lines until one holds `text` (or it ends).
    bool read_until(const std::string& text, int timeout_ms = E2E_LIMIT_MS) {
        return read_lines_until(&program, &lines, text, timeout_ms);
    }

    // Reads the rest of the program's lines and waits for its end.
    int finish(int timeout_ms = E2E_LIMIT_MS) {
        read_until("\x01 never printed", timeout_ms);
        if (!child_wait(&program, 5000))
            return -1;
        return program.status;
    }

    RecordRows summary() { return read_record_rows(read_file(record)); }

    std::vector<Units> units;
    ChildProcess program = {};
    std::vector<std::string> lines;
    std::string record;
};

// Three stations update their three units at the same time: each unit holds
// its image, committed once, and the record has one row per unit that says
// so, under the unit's own port.
TEST_F(Stations, ThreeStationsUpdateTheirUnitsAtOnceAndRecordEach) {
    units.resize(1);
    ASSERT_TRUE(units_start(&units[0], 3, {"--profile", "en"}));
    start(units[0].ptys, {"--once"});
    EXPECT_EQ(finish(), 0) << program.err_text;

    unsigned size;
    std::string crc;
    image_in_flash(0, &size, &crc);
    std::set<std::string> ports;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(units[0].ptys[size_t(i)]);
        auto state = unit_state(units[0], i);
        EXPECT_EQ(state["unit.image_committed"], "1");
        EXPECT_EQ(state["unit.image_crc32"], crc);
        EXPECT_EQ(state["unit.s_version"], "0x013F");
        EXPECT_EQ(state["unit.commits"], "1");
        ports.insert(units[0].ptys[size_t(i)]);
    }
    RecordRows s = summary();
    ASSERT_EQ(s.rows.size(), 3u) << read_file(record);
    EXPECT_FALSE(s.torn_last_row);
    std::set<std::string> recorded;
    for (const UnitRecord& row : s.rows) {
        recorded.insert(row.station);
        EXPECT_EQ(row.unit.outcome, UnitOutcome::updated);
        EXPECT_STREQ(row.unit.image, "ZT650_EN ver. 01.09");
        EXPECT_STREQ(row.unit.ident_before, "(00012:00345) H:0A31 B:0235 S:013E");
        // Read back after the commit: the unit runs the new image.
        EXPECT_STREQ(row.unit.ident_after, "(00012:00345) H:0A31 B:0235 S:013F");
        EXPECT_EQ(row.unit.detail, UnitDetail::none);
        EXPECT_GT(row.unit.duration_ms, 0u);
    }
    EXPECT_EQ(recorded, ports);
    // Every line says whose it is, until the bench's own closing lines.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        if (line.rfind("TAVORIN bench ended: 3 stations, updated 3,", 0) == 0)
            break;
        bool prefixed = false;
        for (const std::string& p : ports)
            prefixed |= line.rfind("[" + p + "] ", 0) == 0;
        EXPECT_TRUE(prefixed) << line;
    }
}

struct OnceCase {
    const char* name;
    std::vector<std::string> device;
    int status;
    UnitOutcome outcome;
    UnitDetail detail;
};

void PrintTo(const OnceCase& c, std::ostream* os) {
    *os << c.name;
}

class StationsOnce : public Stations, public testing::WithParamInterface<OnceCase> {};

// --once ends with what became of the unit, and records it.
TEST_P(StationsOnce, ExitStatusSaysWhatBecameOfTheUnit) {
    const OnceCase& c = GetParam();
    units.resize(1);
    ASSERT_TRUE(units_start(&units[0], 1, c.device));
    start(units[0].ptys, {"--once"});
    EXPECT_EQ(finish(), c.status) << program.err_text;
    RecordRows s = summary();
    ASSERT_EQ(s.rows.size(), 1u) << read_file(record);
    EXPECT_EQ(s.rows[0].unit.outcome, c.outcome);
    EXPECT_EQ(s.rows[0].unit.detail, c.detail);
    EXPECT_EQ(s.rows[0].station, units[0].ptys[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, StationsOnce,
    testing::Values(
        OnceCase{"Updated", {"--profile", "en"}, 0, UnitOutcome::updated, UnitDetail::none},
        OnceCase{"UpToDate",
                 {"--profile", "current"},
                 3,
                 UnitOutcome::up_to_date,
                 UnitDetail::already_current},
        OnceCase{"Unsupported",
                 {"--profile", "foreign"},
                 4,
                 UnitOutcome::unsupported,
                 UnitDetail::no_image_for_device},
        OnceCase{"Failed",
                 {"--profile", "en", "--refuse-commit"},
                 1,
                 UnitOutcome::failed,
                 UnitDetail::commit_refused},
        OnceCase{"NotActiveAfterCommit",
                 {"--profile", "en", "--no-activate"},
                 1,
                 UnitOutcome::failed,
                 UnitDetail::not_active_after_commit},
        OnceCase{"ModuleNotActiveAfterCommit",
                 {"--profile", "bridge", "--module-no-activate"},
                 1,
                 UnitOutcome::failed,
                 UnitDetail::module_not_active_after_commit}),
    [](const testing::TestParamInfo<OnceCase>& p) { return std::string(p.param.name); });

// A station killed outright in the middle of its unit: the other station
// finishes, the killed one is started again and updates its unit afresh. The
// cut unit has a row of its own: failed, its station ended, with what the
// station had said of it; every "updated" row is a real commit.
TEST_F(Stations, KilledStationIsStartedAgainAndItsCutUnitIsRecordedAsFailed) {
    units.resize(1);
    ASSERT_TRUE(units_start(&units[0], 2, {"--profile", "en"}));
    start(units[0].ptys, {"--once"});
    const std::string victim = units[0].ptys[0];
    ASSERT_TRUE(read_until("[" + victim + "] Programming, please wait ( 30%)")) << program.err_text;
    pid_t station = -1;
    for (pid_t child : children_of(program.pid)) {
        if (command_line_of(child).find(victim + " ") != std::string::npos)
            station = child;
    }
    ASSERT_GT(station, 0);
    ASSERT_EQ(kill(station, SIGKILL), 0);
    EXPECT_TRUE(read_until("[" + victim + "] Unit cut short at 3"));
    EXPECT_TRUE(read_until("[" + victim + "] Station ended by signal 9; starting it again"));
    EXPECT_EQ(finish(), 0) << program.err_text;

    RecordRows s = summary();
    ASSERT_EQ(s.rows.size(), 3u) << read_file(record);
    for (int i = 0; i < 2; i++) {
        auto state = unit_state(units[0], i);
        EXPECT_EQ(state["unit.image_committed"], "1");
        EXPECT_EQ(state["unit.commits"], "1");
        int rows = 0;
        for (const UnitRecord& row : s.rows)
            rows +=
                row.station == units[0].ptys[size_t(i)] && row.unit.outcome == UnitOutcome::updated;
        EXPECT_EQ(rows, 1) << units[0].ptys[size_t(i)];
    }
    const UnitRecord& cut = s.rows[0];
    EXPECT_EQ(cut.station, victim);
    EXPECT_EQ(cut.unit.outcome, UnitOutcome::failed);
    EXPECT_EQ(cut.unit.detail, UnitDetail::station_ended);
    EXPECT_STREQ(cut.unit.ident_before, "(00012:00345) H:0A31 B:0235 S:013E");
    EXPECT_STREQ(cut.unit.image, "ZT650_EN ver. 01.09");
}

// A station that stops answering (stuck in a driver call; here stopped with
// SIGSTOP) says nothing any more, not even that it is alive: it is ended and
// started again, and updates its unit.
TEST_F(Stations, StuckStationIsEndedAndStartedAgain) {
    units.resize(1);
    ASSERT_TRUE(units_start(&units[0], 2, {"--profile", "en"}));
    start(units[0].ptys, {"--once", "--station-timeout", "10"});
    const std::string victim = units[0].ptys[1];
    ASSERT_TRUE(read_until("[" + victim + "] Programming, please wait ( 10%)")) << program.err_text;
    pid_t station = -1;
    for (pid_t child : children_of(program.pid)) {
        if (command_line_of(child).find(victim + " ") != std::string::npos)
            station = child;
    }
    ASSERT_GT(station, 0);
    ASSERT_EQ(kill(station, SIGSTOP), 0);
    EXPECT_TRUE(read_until("[" + victim + "] Station not responding; ending it"));
    EXPECT_TRUE(read_until("[" + victim + "] Station ended by signal 9; starting it again"));
    EXPECT_EQ(finish(), 0) << program.err_text;
    for (int i = 0; i < 2; i++) {
        auto state = unit_state(units[0], i);
        EXPECT_EQ(state["unit.image_committed"], "1");
        EXPECT_EQ(state["unit.commits"], "1");
    }
    // The stuck station's cut unit is recorded too: failed, its station ended.
    RecordRows s = summary();
    ASSERT_EQ(s.rows.size(), 3u) << read_file(record);
    int cut = 0;
    for (const UnitRecord& row : s.rows)
        cut += row.station == victim && row.unit.outcome == UnitOutcome::failed &&
               row.unit.detail == UnitDetail::station_ended;
    EXPECT_EQ(cut, 1) << read_file(record);
}

// Unattended, with the simulated operator plugging in unit after unit: three
// stations take three units each, nine rows that each say what its unit
// holds, and SIGTERM ends the bench with status 0.
TEST_F(Stations, UnattendedStationsTakeThreeUnitsEach) {
    units.resize(1);
    ASSERT_TRUE(units_start(&units[0], 3,
                            {"--profile", "en", "--unplug-after", "300", "--replug-after", "300",
                             "--exit-after", "3"}));
    start(units[0].ptys, {"--unattended"});
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(unit_state_becomes(units[0], i, "units_updated", "3", 180000))
            << unit_state(units[0], i)["units_updated"];
    kill(program.pid, SIGTERM);
    EXPECT_EQ(finish(30000), 0) << program.err_text;

    RecordRows s = summary();
    EXPECT_EQ(s.rows.size(), 9u) << read_file(record);
    // The operator plugs in units numbered on from 12: each row names its own.
    std::map<std::string, std::vector<std::string>> units_of;
    for (const UnitRecord& row : s.rows) {
        units_of[row.station].push_back(row.unit.ident_before);
        EXPECT_EQ(row.unit.outcome, UnitOutcome::updated);
        EXPECT_STREQ(row.unit.image, "ZT650_EN ver. 01.09");
    }
    const std::vector<std::string> expected = {"(00012:00345) H:0A31 B:0235 S:013E",
                                               "(00013:00345) H:0A31 B:0235 S:013E",
                                               "(00014:00345) H:0A31 B:0235 S:013E"};
    for (const std::string& port : units[0].ptys)
        EXPECT_EQ(units_of[port], expected) << port;
}

// One station's terminal vanishes in the middle of its image: the other two
// go on updating, and the cut unit is recorded as failed.
TEST_F(Stations, AVanishingStationLeavesTheOthersUpdating) {
    units.resize(2);
    ASSERT_TRUE(units_start(&units[0], 2,
                            {"--profile", "en", "--unplug-after", "300", "--replug-after", "300"}));
    ASSERT_TRUE(units_start(&units[1], 1, {"--profile", "en", "--vanish-at-frame", "30"}));
    std::vector<std::string> ports = units[0].ptys;
    ports.push_back(units[1].ptys[0]);
    start(ports, {"--unattended"});
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(unit_state_becomes(units[0], i, "units_updated", "2", 180000))
            << unit_state(units[0], i)["units_updated"];
    kill(program.pid, SIGTERM);
    EXPECT_EQ(finish(30000), 0) << program.err_text;

    RecordRows s = summary();
    std::map<std::string, int> updated, failed;
    for (const UnitRecord& row : s.rows) {
        updated[row.station] += row.unit.outcome == UnitOutcome::updated;
        failed[row.station] += row.unit.outcome == UnitOutcome::failed;
    }
    for (int i = 0; i < 2; i++) {
        EXPECT_GE(updated[ports[size_t(i)]], 2) << read_file(record);
        // A row says "updated" only for a unit that was: at most the one
        // updated but not yet taken away when the bench ended.
        EXPECT_LE(updated[ports[size_t(i)]],
                  atoi(unit_state(units[0], i)["units_updated"].c_str()) + 1);
        EXPECT_EQ(failed[ports[size_t(i)]], 0) << read_file(record);
    }
    EXPECT_EQ(updated[ports[2]], 0) << read_file(record);
    EXPECT_EQ(failed[ports[2]], 1) << read_file(record);
}

// One station's event stream, as the supervisor and scripts read it: every
// line one JSON event, the log's changes in order, then the unit's outcome.
TEST_F(Stations, EventStreamCarriesTheLogAndTheOutcome) {
    units.resize(1);
    ASSERT_TRUE(units_start(&units[0], 1, {"--profile", "en"}));
    ASSERT_EQ(child_start(&program,
                          {TAVORIN_PATH, "--port", units[0].ptys[0], "--events", "--once"}, false),
              0);
    EXPECT_EQ(finish(), 0) << program.err_text;
    std::vector<std::string> appended;
    std::vector<StationEvent> outcomes;
    for (const std::string& line : lines) {
        StationEvent e;
        std::string why;
        ASSERT_EQ(decode_station_event(line, &e, &why), DECODE_OK) << line << ": " << why;
        if (e.kind == STATION_EVENT_APPEND)
            appended.push_back(e.text);
        if (e.kind == STATION_EVENT_OUTCOME)
            outcomes.push_back(e);
    }
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].unit.outcome, UnitOutcome::updated);
    EXPECT_STREQ(outcomes[0].unit.image, "ZT650_EN ver. 01.09");
    EXPECT_EQ(outcomes[0].unit.retries, 0u);
    ASSERT_GE(appended.size(), 4u);
    EXPECT_EQ(appended.front(), "USB adapter o.k.");
    EXPECT_NE(std::find(appended.begin(), appended.end(), "Update done o.k."), appended.end());
    EXPECT_EQ(unit_state(units[0], 0)["unit.image_committed"], "1");
}

} // namespace
