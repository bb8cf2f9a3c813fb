// The bench on Windows following the driver's list, on a virtual clock with
// a host of the test's own: a station per free FT232R the filter keeps, its
// arguments as the Windows station takes them, adapters open elsewhere, a
// station whose cable was pulled started again only once its adapter is
// listed free, and one without a process whose adapter is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/ft232r_finder.h"
#include "platform/win32/bench_adapters.h"
#include "platform/win32/bench_host.h"

namespace {

struct FakeHost {
    std::vector<std::vector<std::string>> started; // each start's arguments, as Windows takes them
    std::vector<int> started_index;
    std::vector<int> ended;
};

bool fake_start(void* context, int index, const std::vector<std::string>& args, std::string*) {
    auto* h = static_cast<FakeHost*>(context);
    h->started.push_back(windows_station_args(args));
    h->started_index.push_back(index);
    return true;
}
void fake_write(void*, int, const std::string&) {}
void fake_end(void* context, int index, bool) {
    static_cast<FakeHost*>(context)->ended.push_back(index);
}
bool fake_record(void*, const UnitRecord&, std::string*) {
    return true;
}

ListedAdapter free_adapter(const char* serial, const char* description = FT232R_DESCRIPTION) {
    ListedAdapter a;
    a.serial = serial;
    a.description = description;
    return a;
}

ListedAdapter open_adapter() {
    ListedAdapter a;
    a.open = true;
    return a;
}

class BenchAdapters : public ::testing::Test {
  protected:
    void begin(bool once = false) {
        StationsOptions options;
        options.all = true;
        options.once = once;
        StationsFrontEnd front_end = {};
        front_end.input_fd = -1;
        bench_begin(&bench, options, front_end,
                    {&host, fake_start, fake_write, fake_end, fake_record}, now);
    }
    AdapterSight read(const std::vector<ListedAdapter>& listed,
                      const std::vector<std::string>& prefixes = {}) {
        now += 1000;
        return follow_listed_adapters(&bench, &watch, listed, prefixes, now);
    }
    std::vector<std::string> ports() const {
        std::vector<std::string> out;
        for (const Station& s : bench.stations)
            out.push_back(s.port);
        return out;
    }

    FakeHost host;
    Bench bench;
    AdapterWatch watch;
    uint64_t now = 1000;
};

TEST_F(BenchAdapters, EachFreeFt232rTheFilterKeepsGetsAStation) {
    struct Case {
        const char* name;
        std::vector<ListedAdapter> listed;
        std::vector<std::string> prefixes;
        std::vector<std::string> stations;
        int free, open;
    } cases[] = {
        {"every FT232R",
         {free_adapter("FTA1"), free_adapter("FTB2"), open_adapter()},
         {},
         {"FTA1", "FTB2"},
         2,
         1},
        {"another chip is passed over",
         {free_adapter("FTA1"), free_adapter("FTX9", "FT230X Basic UART")},
         {},
         {"FTA1"},
         1,
         0},
        {"prefixes keep theirs",
         {free_adapter("FTA1"), free_adapter("FTB2"), free_adapter("LAB7")},
         {"FTB", "LAB"},
         {"FTB2", "LAB7"},
         2,
         0},
        {"an empty serial number is no adapter to open", {free_adapter("")}, {}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = FakeHost{};
        watch = AdapterWatch{};
        begin();
        AdapterSight sight = read(c.listed, c.prefixes);
        EXPECT_EQ(ports(), c.stations);
        EXPECT_EQ(sight.free, c.free);
        EXPECT_EQ(sight.open, c.open);
        ASSERT_EQ(host.started.size(), c.stations.size());
        for (size_t i = 0; i < c.stations.size(); i++)
            EXPECT_EQ(host.started[i],
                      (std::vector<std::string>{"tavorin", "--station", c.stations[i]}));
        // Read again: nothing new.
        read(c.listed, c.prefixes);
        EXPECT_EQ(host.started.size(), c.stations.size());
    }
}

TEST_F(BenchAdapters, StationsAreToldUnattendedOrOnce) {
    begin(true);
    read({free_adapter("FTA1")});
    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0],
              (std::vector<std::string>{"tavorin", "--station", "FTA1", "--once"}));
}

TEST_F(BenchAdapters, AdaptersOpenBeyondTheBenchsRunningStationsAreInUseElsewhere) {
    begin();
    read({free_adapter("FTA1"), free_adapter("FTB2")});
    // Both stations hold theirs now, and a third program one more.
    AdapterSight sight = read({open_adapter(), open_adapter(), open_adapter()});
    EXPECT_EQ(sight.open, 3);
    EXPECT_EQ(sight.in_use, 1);
    sight = read({open_adapter(), open_adapter()});
    EXPECT_EQ(sight.in_use, 0);
}

TEST_F(BenchAdapters, APulledStationStartsAgainOnlyOnceItsAdapterIsListedFree) {
    begin();
    read({free_adapter("FTA1")});
    ASSERT_EQ(host.started.size(), 1u);
    // The station found its adapter gone and ended so; the bench takes it
    // as pulled out.
    bench_adapter_gone(&bench, "FTA1", now);
    bench_station_ended(&bench, 0, false, "as its adapter was pulled out", now);
    EXPECT_EQ(bench.stations[0].life.state, StationState::removed);
    // Not listed, or listed open by another program: it waits, however long.
    read({});
    read({open_adapter()});
    now += 60000;
    bench_tick(&bench, now);
    read({open_adapter()});
    EXPECT_EQ(host.started.size(), 1u);
    // Free again: the same station, started again.
    read({free_adapter("FTA1")});
    ASSERT_EQ(host.started.size(), 2u);
    EXPECT_EQ(host.started_index[1], 0);
    EXPECT_EQ(bench.stations.size(), 1u);
    EXPECT_EQ(bench.stations[0].life.state, StationState::running);
}

TEST_F(BenchAdapters, AStationWithoutAProcessLosesItsAdapterWhenTwoReadingsMissIt) {
    begin(true);
    read({free_adapter("FTA1")});
    // Its one unit done, the station has ended.
    StationEvent outcome;
    outcome.kind = STATION_EVENT_OUTCOME;
    bench_station_line(&bench, 0, encode_station_event(outcome), now);
    bench_station_ended(&bench, 0, true, "with status 0", now);
    ASSERT_EQ(bench.stations[0].life.state, StationState::done);
    read({free_adapter("FTA1")});
    read({});
    EXPECT_EQ(bench.stations[0].life.state, StationState::done) << "one reading missed it";
    read({free_adapter("FTA1")});
    read({});
    EXPECT_EQ(bench.stations[0].life.state, StationState::done) << "not two in a row";
    read({});
    EXPECT_EQ(bench.stations[0].life.state, StationState::removed);
    EXPECT_EQ(host.started.size(), 1u);
}

TEST(WindowsStationArgs, TheSupervisorsArgumentsBecomeTheWindowsStations) {
    struct Case {
        std::vector<std::string> given, taken;
    } cases[] = {
        {{"tavorin", "--events", "--port", "FT1"}, {"tavorin", "--station", "FT1"}},
        {{"tavorin", "--events", "--port", "FT1", "--unattended"},
         {"tavorin", "--station", "FT1", "--unattended"}},
        {{"tavorin", "--events", "--port", "--port", "--once"},
         {"tavorin", "--station", "--port", "--once"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(windows_station_args(c.given), c.taken);
}

} // namespace
