// The production bench's two front ends as an operator meets them: the
// prefixed lines (a station's name that holds a line end or an escape, two
// answers typed at once) and the station view in tmux on a screen too small
// for every panel (each station reached with the keys, its box answered).
// Each runs the real program: against zt650-sim, or its simulated stations.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"
#include "tools/child_process/child_process.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of the test's own, removed with what it holds.
struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/tavorin-view-XXXXXX";
        if (mkdtemp(pattern))
            path = pattern;
    }
    ~TempDir() {
        if (!path.empty()) {
            EXPECT_EQ(system(("rm -rf '" + path + "'").c_str()), 0);
        }
    }
};

// One row of the record of units: its station and outcome columns.
struct Recorded {
    std::string station, outcome;
};

// The record's rows, read as the guide describes the file: a header, then
// one CRLF-ended row per unit. Rows here hold no quoted field.
std::vector<Recorded> recorded_units(const std::string& path) {
    std::vector<Recorded> rows;
    std::istringstream in(read_file(path));
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (header) {
            header = false;
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> fields;
        std::istringstream row(line);
        for (std::string field; std::getline(row, field, ',');)
            fields.push_back(field);
        if (fields.size() >= 4)
            rows.push_back({fields[1], fields[3]});
    }
    return rows;
}

// --- Line mode.

class BenchLines : public testing::Test {
  protected:
    void TearDown() override {
        child_stop(&program);
        units_stop(&units);
    }

    bool read_until(const std::string& text, int timeout_ms = E2E_LIMIT_MS) {
        return read_lines_until(&program, &lines, text, timeout_ms);
    }

    bool said(const std::string& text) const {
        for (const std::string& l : lines) {
            if (l.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::string transcript() const {
        std::string text;
        for (const std::string& l : lines)
            text += l + "\n";
        return text + program.err_text;
    }

    TempDir dir;
    SimulatedUnits units;
    ChildProcess program = {};
    std::vector<std::string> lines;
};

// A station's name is its port's path, and a path may hold any byte: one
// with a line end and a screen-clearing escape prints as one prefix on
// one line, never as a line of its own or an order to the terminal.
TEST_F(BenchLines, AStationsNameCannotForgeALineOrDriveTheTerminal) {
    ASSERT_FALSE(dir.path.empty());
    ASSERT_TRUE(units_start(&units, 1, dir.path, {"--profile", "current"}));
    const std::string port = dir.path + "/port\nFORGED \x1b[2J";
    ASSERT_EQ(symlink(units.ptys[0].c_str(), port.c_str()), 0);
    ASSERT_EQ(child_start(&program, {TAVORIN_PATH, "--port", port, "--once"}, false), 0);
    read_until("\x01 never printed");
    ASSERT_TRUE(child_wait(&program, 10000)) << transcript();
    EXPECT_EQ(program.status, 3) << transcript();

    const std::string prefix = "[" + dir.path + "/port FORGED  [2J] ";
    EXPECT_TRUE(said(prefix + "Device detected.")) << transcript();
    EXPECT_TRUE(said(prefix + "Unit up_to_date: ID ")) << transcript();
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        if (line.find("FORGED") != std::string::npos) {
            EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        }
    }
}

// Two answers typed at once (one write, so one read would take both) are
// two lines for two boxes: the first station's question gets the first,
// the second station's the second, and neither waits on.
TEST_F(BenchLines, TwoAnswersInOneWriteReachTwoBoxes) {
    ASSERT_FALSE(dir.path.empty());
    ASSERT_TRUE(
        units_start(&units, 2, dir.path,
                    {"--profile", "en", "--unplug-after", "300", "--replug-after", "600000"}));
    ASSERT_EQ(child_start(&program,
                          {TAVORIN_PATH, "--port", units.ptys[0], "--port", units.ptys[1]}, true),
              0);
    const std::string first = "[" + units.ptys[0] + "] ";
    const std::string second = "[" + units.ptys[1] + "] ";
    while (!said(first + "[y/N]") || !said(second + "[y/N]"))
        ASSERT_TRUE(read_until("[y/N]")) << transcript();

    child_write(&program, "y\nn\n");
    while (!said(first + "Answer:") || !said(second + "Answer:"))
        ASSERT_TRUE(read_until("Answer:", 30000)) << transcript();
    EXPECT_TRUE(said(first + "Answer: Yes")) << transcript();
    EXPECT_TRUE(said(second + "Answer: No")) << transcript();
}

// --- The station view in tmux.

struct SmallScreenCase {
    const char* name;
    int rows;
    std::vector<std::string> keys; // typed to bring the choice to station 6
    bool scrolled;                 // station 6 is out of sight until chosen
};

void PrintTo(const SmallScreenCase& c, std::ostream* os) {
    *os << c.name;
}

class StationView : public testing::TestWithParam<SmallScreenCase> {
  protected:
    void SetUp() override {
        if (access(TMUX_PATH, X_OK) != 0)
            GTEST_SKIP() << "tmux not found";
        static int serial = 0;
        socket = "tavorin-view-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        ASSERT_FALSE(dir.path.empty());
        status_file = dir.path + "/status";
        record = dir.path + "/units.csv";
    }

    void TearDown() override {
        std::string out;
        tmux({"kill-server"}, &out);
    }

    int tmux(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv = {TMUX_PATH, "-f", "/dev/null", "-L", socket};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string err;
        return run_program(argv, out, &err, 10000);
    }

    void start(const std::string& args, int rows) {
        std::string command =
            "'" + std::string(TAVORIN_PATH) + "' " + args + "; echo $? > '" + status_file + "'";
        std::string out;
        ASSERT_EQ(tmux({"new-session", "-d", "-s", "main", "-x", "80", "-y", std::to_string(rows),
                        command},
                       &out),
                  0);
        deadline = monotonic_ms() + E2E_LIMIT_MS;
    }

    std::string capture() {
        std::string out;
        tmux({"capture-pane", "-p", "-t", "main"}, &out);
        return out;
    }

    bool wait_for(const std::string& text) {
        for (;;) {
            screen = capture();
            if (screen.find(text) != std::string::npos)
                return true;
            if (monotonic_ms() >= deadline || exit_status_now() >= 0)
                return false;
            usleep(50000);
        }
    }

    void keys(const std::string& key) {
        std::string out;
        tmux({"send-keys", "-t", "main", key}, &out);
    }

    int exit_status_now() {
        std::ifstream in(status_file);
        int status = -1;
        return in >> status ? status : -1;
    }

    int wait_exit_status(int timeout_ms) {
        long long limit = monotonic_ms() + timeout_ms;
        for (;;) {
            int status = exit_status_now();
            if (status >= 0 || monotonic_ms() >= limit)
                return status;
            usleep(50000);
        }
    }

    // The record's rows once it holds `count` of them (or the time is up).
    std::vector<Recorded> rows_when(size_t count) {
        for (;;) {
            std::vector<Recorded> rows = recorded_units(record);
            if (rows.size() >= count || monotonic_ms() >= deadline)
                return rows;
            usleep(50000);
        }
    }

    TempDir dir;
    std::string socket, status_file, record, screen;
    long long deadline = 0;
};

// Six stations whose units are not supported each wait at their box. On a
// screen with room for two panels, station 6 is reached with the keys, its
// lines and box are opened with Enter, and Enter answers that box: the one
// unit recorded is station 6's, and the others still wait.
TEST_P(StationView, EveryStationCanBeChosenAndItsBoxAnswered) {
    const SmallScreenCase& c = GetParam();
    start("--simulate=foreign --stations 6 --record '" + record + "'", c.rows);
    ASSERT_TRUE(wait_for("production bench: 6 stations")) << screen;
    ASSERT_TRUE(wait_for(">1 sim1")) << screen;
    if (c.scrolled) {
        EXPECT_EQ(screen.find("6 sim6"), std::string::npos) << screen;
    }
    for (const std::string& key : c.keys)
        keys(key);
    ASSERT_TRUE(wait_for(">6 sim6")) << screen;
    ASSERT_TRUE(wait_for("! Unsupported device")) << screen;

    keys("Enter");
    ASSERT_TRUE(wait_for("station 6 sim6")) << screen;
    ASSERT_TRUE(wait_for("=== Unsupported device ===")) << screen;
    EXPECT_NE(screen.find("Enter OK"), std::string::npos) << screen;
    keys("Enter");
    ASSERT_TRUE(wait_for("unsupported 1")) << screen;

    std::vector<Recorded> rows = rows_when(1);
    ASSERT_EQ(rows.size(), 1u) << read_file(record);
    EXPECT_EQ(rows[0].station, "sim6");
    EXPECT_EQ(rows[0].outcome, "unsupported");

    keys("Escape");
    ASSERT_TRUE(wait_for("production bench: 6 stations")) << screen;
    // Exit cuts the other five stations' units short, each at its box: each
    // has its row, failed because its station ended.
    keys("q");
    EXPECT_EQ(wait_exit_status(20000), 0);
    rows = recorded_units(record);
    ASSERT_EQ(rows.size(), 6u) << read_file(record);
    for (size_t i = 1; i < rows.size(); i++) {
        EXPECT_NE(rows[i].station, "sim6");
        EXPECT_EQ(rows[i].outcome, "failed");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, StationView,
    testing::Values(
        SmallScreenCase{"RowEachDown", 12, {"Down", "Down", "Down", "Down", "Down"}, false},
        SmallScreenCase{"ScrolledTab", 8, {"Tab", "Tab", "Tab", "Tab", "Tab"}, true},
        SmallScreenCase{"ScrolledShiftTabGoesRound", 8, {"BTab"}, true}),
    [](const testing::TestParamInfo<SmallScreenCase>& p) { return std::string(p.param.name); });

// A record that stops taking rows while the view is up: the view says so
// over its totals, and the run does not end as a success.
class StationViewRecord : public StationView {};

TEST_F(StationViewRecord, FailedWriteIsShown) {
    start("--simulate=foreign --stations 1 --record '" + record + "'", 24);
    ASSERT_TRUE(wait_for("! Unsupported device")) << screen;
    // The record was checked at the start; a folder now stands where it was.
    ASSERT_EQ(unlink(record.c_str()), 0);
    ASSERT_EQ(mkdir(record.c_str(), 0755), 0);
    keys("Enter");
    ASSERT_TRUE(wait_for("=== Unsupported device ===")) << screen;
    keys("Enter");
    ASSERT_TRUE(wait_for("RECORD NOT WRITTEN: " + record)) << screen;
    EXPECT_NE(screen.find("unsupported 1"), std::string::npos) << screen;
    keys("q");
    EXPECT_EQ(wait_exit_status(20000), 1);
}

} // namespace
