// The production bench (tavorin --all, in line mode) on umockdev's fake udev:
// a station for every FT232R adapter present, one more for each adapter
// plugged in while the bench runs, and the station of an adapter pulled out
// ended. Each adapter's /dev node leads to a unit that zt650-sim serves, so
// every station updates a unit through the real tty backend; checked against
// what each unit holds, the record, and the program's own lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "e2e_support.h"
#include "fake_udev.h"
#include "tests/stations/record_rows.h"
#include "tools/child_process/child_process.h"

namespace {

// Each step waits this long at most: a whole update takes a few seconds at
// zt650-sim's fast pace, longer on a busy machine.
constexpr int STEP_LIMIT_MS = 40000;

// zt650-sim serving units on pseudo-terminals of their own. Its operator
// never takes a unit away, so each station updates exactly one unit and then
// waits for it to be disconnected.
using SimUnits = SimulatedUnits;

bool sim_start(SimUnits* u, int count, const std::string& dir) {
    return units_start(u, count, dir, {"--profile", "en", "--unplug-after", "0"});
}

void sim_stop(SimUnits* u) {
    units_stop(u);
}

// One value of unit i's state file; empty when it is not there.
std::string unit_value(const SimUnits& u, int i, const std::string& key) {
    return unit_state(u, i)[key];
}

// The processes the program started (its stations), by command line.
std::vector<std::string> station_command_lines(pid_t program) {
    std::string p = std::to_string(program);
    std::istringstream children(read_file("/proc/" + p + "/task/" + p + "/children"));
    std::vector<std::string> lines;
    pid_t child;
    while (children >> child) {
        std::string text = read_file("/proc/" + std::to_string(child) + "/cmdline");
        for (char& c : text) {
            if (c == 0)
                c = ' ';
        }
        lines.push_back(text);
    }
    return lines;
}

// The program's children that ended without being waited for.
int unreaped_children(pid_t program) {
    std::string p = std::to_string(program);
    std::istringstream children(read_file("/proc/" + p + "/task/" + p + "/children"));
    int n = 0;
    pid_t child;
    while (children >> child) {
        // "pid (name) state ...": the state follows the name's closing bracket.
        std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
        size_t close = stat.rfind(')');
        n += close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
    }
    return n;
}

// How many of the program's stations drive `dev`.
int stations_on(pid_t program, const std::string& dev) {
    int n = 0;
    for (const std::string& line : station_command_lines(program))
        n += line.find("--port " + dev + " ") != std::string::npos;
    return n;
}

class BenchAdapters : public ::testing::Test {
  protected:
    void TearDown() override {
        child_stop(&program);
        sim_stop(&sim);
    }

    void start_units(int count) { ASSERT_TRUE(sim_start(&sim, count, dir.path)); }

    // An FT232R adapter whose node leads to unit `unit`.
    FakeTty plug(const char* name, const char* serial, const char* usb_path, int unit) {
        return udev.add({name, 0x0403, 0x6001, "FT232R USB UART", serial}, usb_path,
                        sim.ptys[size_t(unit)]);
    }

    // tavorin --all --unattended with a record, its output on a pipe.
    void start_bench(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {TAVORIN_PATH, "--all", "--unattended", "--record",
                                         record()};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_EQ(child_start(&program, argv, false), 0);
    }

    std::string record() const { return dir / "units.csv"; }

    // Keeps reading the program's lines (so that it never waits on a full
    // pipe) until `done` holds; false when the limit passed or the output
    // ended first.
    bool read_until(const std::function<bool()>& done, int limit_ms = STEP_LIMIT_MS) {
        long long end = monotonic_ms() + limit_ms;
        while (!done()) {
            if (monotonic_ms() >= end)
                return false;
            std::string line;
            if (child_read_line(&program, &line, 100))
                lines.push_back(line);
            else if (program.out_fd < 0 || program.exited)
                return done();
        }
        return true;
    }

    // Reads the rest of the program's lines; its exit status, or -1 when it
    // did not end.
    int finish() {
        read_until([] { return false; }, 20000);
        if (!child_wait(&program, 5000))
            return -1;
        return program.status;
    }

    // What the program said of the station on `dev`, in order.
    std::vector<std::string> lines_of(const std::string& dev) const {
        std::string prefix = "[" + dev + "] ";
        std::vector<std::string> said;
        for (const std::string& line : lines) {
            if (line.rfind(prefix, 0) == 0)
                said.push_back(line.substr(prefix.size()));
        }
        return said;
    }

    bool said(const std::string& dev, const std::string& text) const {
        std::vector<std::string> l = lines_of(dev);
        return std::find(l.begin(), l.end(), text) != l.end();
    }

    // The record's rows, by station.
    std::map<std::string, std::vector<UnitRecord>> rows_by_station() const {
        std::map<std::string, std::vector<UnitRecord>> rows;
        for (const UnitRecord& row : read_record_rows(read_file(record())).rows)
            rows[row.station].push_back(row);
        return rows;
    }

    // Unit i holds its new image and the station on `dev` recorded it.
    bool updated_and_recorded(int unit, const std::string& dev) const {
        return unit_value(sim, unit, "unit.image_committed") == "1" &&
               !rows_by_station()[dev].empty();
    }

    TempDir dir;
    FakeUdev udev;
    SimUnits sim;
    ChildProcess program = {};
    std::vector<std::string> lines;
};

TEST_F(BenchAdapters, StationsComeAndGoWithTheirAdapters) {
    start_units(3);
    FakeTty first = plug("ttyUSB0", "A10K0001", "1-1", 0);
    FakeTty second = plug("ttyUSB1", "A10K0002", "1-2", 1);
    start_bench({});

    // Both adapters present at the start get a station that updates its unit.
    EXPECT_TRUE(read_until([&] {
        return updated_and_recorded(0, "/dev/ttyUSB0") && updated_and_recorded(1, "/dev/ttyUSB1");
    })) << program.err_text;
    for (const char* dev : {"/dev/ttyUSB0", "/dev/ttyUSB1"}) {
        ASSERT_FALSE(lines_of(dev).empty()) << dev;
        EXPECT_EQ(lines_of(dev).front(), "USB adapter o.k.") << dev;
        EXPECT_EQ(stations_on(program.pid, dev), 1) << dev;
    }

    // Plugged in while the bench runs; udev may tell of it more than once.
    FakeTty third = plug("ttyUSB2", "A10K0003", "1-3", 2);
    udev.uevent(third, "add");
    EXPECT_TRUE(read_until([&] { return said("/dev/ttyUSB2", "USB adapter o.k."); }))
        << program.err_text;
    EXPECT_EQ(stations_on(program.pid, "/dev/ttyUSB2"), 1);

    // Pulled out: its station is told so and its process ends, for good:
    // while the new station updates its unit, the gone one says nothing more.
    udev.uevent(second, "remove");
    udev.remove(second);
    EXPECT_TRUE(read_until([&] {
        return said("/dev/ttyUSB1", "Adapter pulled out") &&
               stations_on(program.pid, "/dev/ttyUSB1") == 0;
    })) << program.err_text;
    size_t said_when_gone = lines_of("/dev/ttyUSB1").size();
    EXPECT_TRUE(read_until([&] { return updated_and_recorded(2, "/dev/ttyUSB2"); }))
        << program.err_text;
    EXPECT_EQ(stations_on(program.pid, "/dev/ttyUSB0"), 1);
    EXPECT_EQ(stations_on(program.pid, "/dev/ttyUSB1"), 0);
    EXPECT_EQ(stations_on(program.pid, "/dev/ttyUSB2"), 1);

    kill(program.pid, SIGTERM);
    EXPECT_EQ(finish(), 0) << program.err_text;

    // Nothing more came from the station that went.
    std::vector<std::string> gone = lines_of("/dev/ttyUSB1");
    EXPECT_EQ(gone.size(), said_when_gone);
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(gone.back(), "Adapter pulled out");
    // Every line says whose it is, until the bench's own closing lines.
    for (const std::string& line : lines) {
        if (line.rfind("TAVORIN bench ended: ", 0) == 0)
            break;
        EXPECT_TRUE(line.rfind("[/dev/ttyUSB0] ", 0) == 0 ||
                    line.rfind("[/dev/ttyUSB1] ", 0) == 0 || line.rfind("[/dev/ttyUSB2] ", 0) == 0)
            << line;
    }
    // One row per unit, under its adapter's node and serial number.
    std::map<std::string, std::vector<UnitRecord>> rows = rows_by_station();
    EXPECT_EQ(rows.size(), 3u) << read_file(record());
    const std::map<std::string, std::string> serials = {
        {"/dev/ttyUSB0", "A10K0001"}, {"/dev/ttyUSB1", "A10K0002"}, {"/dev/ttyUSB2", "A10K0003"}};
    for (const auto& [dev, serial] : serials) {
        ASSERT_EQ(rows[dev].size(), 1u) << dev << "\n" << read_file(record());
        EXPECT_EQ(rows[dev][0].unit.outcome, UnitOutcome::updated) << dev;
        EXPECT_EQ(rows[dev][0].adapter_serial, serial) << dev;
        EXPECT_STREQ(rows[dev][0].unit.image, "ZT650_EN ver. 01.09") << dev;
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(unit_value(sim, i, "unit.commits"), "1") << "unit " << i;
}

// A cable that bounces: pulled out and plugged back in before the station's
// process has ended. The old process is waited for and the new one started
// One unit a cable with no cable yet: the bench says that it waits for one,
// waits, and takes the cable plugged in later.
TEST_F(BenchAdapters, OnceWithNoCableWaitsForOne) {
    start_units(1);
    ASSERT_EQ(child_start(&program, {TAVORIN_PATH, "--all", "--once", "--record", record()}, false),
              0);
    EXPECT_FALSE(read_until([] { return false; }, 1500));
    EXPECT_FALSE(program.exited) << "a run of one unit a cable ended before any cable came";
    plug("ttyUSB0", "A10K0001", "1-1", 0);
    EXPECT_EQ(finish(), 0) << program.err_text;
    EXPECT_NE(program.err_text.find("waiting for an FT232R adapter to be plugged in"),
              std::string::npos)
        << program.err_text;
    EXPECT_EQ(unit_value(sim, 0, "unit.commits"), "1");
}

// after it, so the port gets one station, which updates the unit afresh.
TEST_F(BenchAdapters, AdapterPluggedBackAtOnceGetsOneStationAfterTheOld) {
    start_units(1);
    FakeTty adapter = plug("ttyUSB0", "A10K0001", "1-1", 0);
    start_bench({});
    EXPECT_TRUE(read_until([&] { return said("/dev/ttyUSB0", "Device detected."); }))
        << program.err_text;

    // Both events come before the old station has had time to end.
    udev.uevent(adapter, "remove");
    udev.uevent(adapter, "add");
    EXPECT_TRUE(read_until([&] {
        std::vector<std::string> l = lines_of("/dev/ttyUSB0");
        auto gone = std::find(l.begin(), l.end(), "Adapter pulled out");
        return gone != l.end() && std::find(gone, l.end(), "USB adapter o.k.") != l.end();
    })) << program.err_text;
    EXPECT_TRUE(read_until([&] { return updated_and_recorded(0, "/dev/ttyUSB0"); }))
        << program.err_text;
    EXPECT_EQ(stations_on(program.pid, "/dev/ttyUSB0"), 1);
    EXPECT_EQ(unreaped_children(program.pid), 0);

    kill(program.pid, SIGTERM);
    EXPECT_EQ(finish(), 0) << program.err_text;
    for (const std::string& line : lines_of("/dev/ttyUSB0"))
        EXPECT_EQ(line.find("Station ended"), std::string::npos) << line;
    std::vector<UnitRecord> rows = rows_by_station()["/dev/ttyUSB0"];
    ASSERT_EQ(rows.size(), 1u) << read_file(record());
    EXPECT_EQ(rows[0].unit.outcome, UnitOutcome::updated);
    EXPECT_EQ(unit_value(sim, 0, "unit.commits"), "1");
}

// --serial: only the adapters whose serial number starts with a prefix get a
// station, those present and those plugged in later alike.
TEST_F(BenchAdapters, SerialPrefixKeepsOnlyItsAdapters) {
    start_units(4);
    plug("ttyUSB0", "A10K0001", "1-1", 0);
    plug("ttyUSB1", "B20K0002", "1-2", 1);
    start_bench({"--serial", "B2"});
    EXPECT_TRUE(read_until([&] { return updated_and_recorded(1, "/dev/ttyUSB1"); }))
        << program.err_text;

    // Plugged in while the bench runs, one dropped and then one kept: by the
    // time the kept one has its station, the dropped one's event was read.
    plug("ttyUSB2", "A10K0003", "1-3", 2);
    plug("ttyUSB3", "B20K0004", "1-4", 3);
    EXPECT_TRUE(read_until([&] { return updated_and_recorded(3, "/dev/ttyUSB3"); }))
        << program.err_text;
    EXPECT_EQ(stations_on(program.pid, "/dev/ttyUSB0"), 0);
    EXPECT_EQ(stations_on(program.pid, "/dev/ttyUSB2"), 0);

    kill(program.pid, SIGTERM);
    EXPECT_EQ(finish(), 0) << program.err_text;
    for (const std::string& line : lines) {
        if (line.rfind("TAVORIN bench ended: 2 stations", 0) == 0)
            break;
        EXPECT_TRUE(line.rfind("[/dev/ttyUSB1] ", 0) == 0 || line.rfind("[/dev/ttyUSB3] ", 0) == 0)
            << line;
    }
    std::map<std::string, std::vector<UnitRecord>> rows = rows_by_station();
    EXPECT_EQ(rows.size(), 2u) << read_file(record());
    EXPECT_EQ(rows["/dev/ttyUSB1"].size(), 1u) << read_file(record());
    EXPECT_EQ(rows["/dev/ttyUSB3"].size(), 1u) << read_file(record());
    // The dropped adapters' units were never spoken to.
    for (int i : {0, 2}) {
        EXPECT_EQ(unit_value(sim, i, "unit.frames"), "0") << "unit " << i;
        EXPECT_EQ(unit_value(sim, i, "unit.pings"), "0") << "unit " << i;
    }
}

} // namespace
