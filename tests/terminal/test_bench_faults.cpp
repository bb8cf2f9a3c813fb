// The production bench as an operator, a full disk and a signal find it:
// how a run of one unit a station ends when it is cut short, a station whose
// operator declines another device, a record that cannot be written (at the
// start, or later), a signal while nobody reads the output, and the lines
// the bench leaves when it ends. Each runs the real program against units of
// zt650-sim.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"
#include "tests/stations/record_rows.h"
#include "tools/child_process/child_process.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BenchFaults : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavorin-bench-faults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        record = dir + "/units.csv";
    }
    void TearDown() override {
        child_stop(&program);
        units_stop(&units);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    void start_units(int count, const std::vector<std::string>& options) {
        ASSERT_TRUE(units_start(&units, count, dir, options));
    }

    // tavorin with a --port for every unit, the options and the record.
    void start(const std::vector<std::string>& options, bool with_stdin = false) {
        std::vector<std::string> argv = {TAVORIN_PATH};
        for (const std::string& p : units.ptys)
            argv.insert(argv.end(), {"--port", p});
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--record", record});
        ASSERT_EQ(child_start(&program, argv, with_stdin), 0);
    }

    bool read_until(const std::string& text, int timeout_ms = E2E_LIMIT_MS) {
        return read_lines_until(&program, &lines, text, timeout_ms);
    }

    int finish() {
        read_until("\x01 never printed");
        if (!child_wait(&program, 10000))
            return -1;
        return program.status;
    }

    std::string transcript() const {
        std::string text;
        for (const std::string& l : lines)
            text += l + "\n";
        return text + program.err_text;
    }

    bool said(const std::string& text) const {
        for (const std::string& l : lines) {
            if (l.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::string dir, record;
    SimulatedUnits units;
    ChildProcess program = {};
    std::vector<std::string> lines;
};

// A run of one unit a station that a signal cuts short has not updated every
// unit: it must not end as if it had.
TEST_F(BenchFaults, OnceCutShortBySignalEndsWithFailure) {
    start_units(2, {"--profile", "en"});
    start({"--once"});
    ASSERT_TRUE(read_until("Programming, please wait")) << transcript();
    ASSERT_EQ(kill(program.pid, SIGTERM), 0);
    EXPECT_EQ(finish(), 1) << transcript();
    EXPECT_TRUE(said("TAVORIN bench ended: 2 stations")) << transcript();
    EXPECT_TRUE(said("Record of units: " + record)) << transcript();
    // The unit the signal cut short has its row: failed, and why.
    RecordRows rows = read_record_rows(read_file(record));
    ASSERT_FALSE(rows.rows.empty()) << read_file(record);
    for (const UnitRecord& row : rows.rows) {
        EXPECT_EQ(row.unit.outcome, UnitOutcome::failed);
        EXPECT_EQ(row.unit.detail, UnitDetail::signal);
    }
}

// A station whose operator declines another device has finished: it is not
// started again, and a bench of given ports with nothing left to do ends.
TEST_F(BenchFaults, OperatorsNoFinishesTheStation) {
    start_units(1, {"--profile", "en", "--unplug-after", "300", "--replug-after", "600000"});
    start({}, true);
    ASSERT_TRUE(read_until("[y/N]")) << transcript();
    child_write(&program, "n\n");
    EXPECT_EQ(finish(), 0) << transcript();
    EXPECT_TRUE(said("its operator declined another device")) << transcript();
    EXPECT_FALSE(said("starting it again")) << transcript();
    EXPECT_TRUE(said("updated 1")) << transcript();
}

struct UnwritableCase {
    const char* name;
    const char* record; // relative to the test's folder when not absolute
};

class BenchUnwritableRecord : public BenchFaults,
                              public testing::WithParamInterface<UnwritableCase> {};

// A record that cannot be kept is refused before any unit is touched.
TEST_P(BenchUnwritableRecord, IsRefusedAtTheStart) {
    std::string path = GetParam().record;
    if (path[0] != '/')
        path = dir + "/" + path;
    ASSERT_EQ(mkdir((dir + "/a-folder").c_str(), 0755), 0);
    start_units(1, {"--profile", "en"});
    std::string out, err;
    int status = run_program({TAVORIN_PATH, "--port", units.ptys[0], "--once", "--record", path},
                             &out, &err, 20000);
    EXPECT_EQ(status, 2) << out << err;
    EXPECT_NE(err.find("cannot keep the record of units"), std::string::npos) << err;
    EXPECT_EQ(unit_state(units, 0)["unit.frames"], "0") << "no unit was touched";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BenchUnwritableRecord,
    testing::Values(UnwritableCase{"MissingFolder", "no-such-folder/units.csv"},
                    UnwritableCase{"AFolder", "a-folder"}, UnwritableCase{"FullDisk", "/dev/full"}),
    [](const testing::TestParamInfo<UnwritableCase>& p) { return std::string(p.param.name); });

// A record that stops taking rows during the run: every front end says so,
// and a run of one unit a station does not end as a success.
TEST_F(BenchFaults, RecordFailingLaterIsShownAndFailsTheRun) {
    start_units(1, {"--profile", "en"});
    start({"--once"});
    ASSERT_TRUE(read_until("Programming, please wait")) << transcript();
    // The record is checked at the start; a folder now stands where it was.
    ASSERT_EQ(unlink(record.c_str()), 0);
    ASSERT_EQ(mkdir(record.c_str(), 0755), 0);
    EXPECT_EQ(finish(), 1) << transcript();
    EXPECT_TRUE(said("Record not written")) << transcript();
    EXPECT_TRUE(said("Last record error:")) << transcript();
    EXPECT_EQ(unit_state(units, 0)["unit.image_committed"], "1");
}

// A signal ends the bench even while nobody reads its output.
TEST_F(BenchFaults, SignalEndsTheBenchWhileItsOutputIsStalled) {
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
    int capacity = fcntl(out[1], F_GETPIPE_SZ);
    std::string filler(static_cast<size_t>(capacity - 96), '.');
    ASSERT_EQ(write(out[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    ASSERT_EQ(child_start_writing_to(&program,
                                     {TAVORIN_PATH, "--simulate", "--stations", "2", "--unattended",
                                      "--record", record},
                                     out[1]),
              0);
    close(out[1]);
    long long limit = monotonic_ms() + E2E_LIMIT_MS;
    while (!writing_to_a_full_pipe(program.pid) && monotonic_ms() < limit)
        usleep(20000);
    ASSERT_TRUE(writing_to_a_full_pipe(program.pid)) << "the bench never filled its output";

    kill(program.pid, SIGTERM);
    bool ended = child_wait(&program, 20000);
    close(out[0]);
    ASSERT_TRUE(ended) << "still running with its output stalled";
    EXPECT_EQ(program.status, 0) << program.err_text;
}

} // namespace
