// tavorin on a terminal, driven in tmux: what the screen shows, the About
// box, the Yes/No box and the exit keys. Every check polls the screen until
// the text is there (or a time limit passes); nothing waits a fixed time.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <poll.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"
#include "tools/child_process/child_process.h"

static const int SCREEN_ROWS = 30;
static const int POLL_MS = 50;

static std::string right_trimmed(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    return s;
}

static std::vector<std::string> rows_of(const std::string& screen) {
    std::vector<std::string> rows;
    size_t start = 0;
    while (start <= screen.size()) {
        size_t end = screen.find('\n', start);
        if (end == std::string::npos)
            end = screen.size();
        rows.push_back(right_trimmed(screen.substr(start, end - start)));
        start = end + 1;
    }
    return rows;
}

class Screen : public testing::Test {
  protected:
    void SetUp() override {
        static int serial = 0;
        socket = "tavorin-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        char pattern[] = "/tmp/tavorin-screen-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        status_file = dir + "/status";
    }

    void TearDown() override {
        std::string out;
        tmux({"kill-server"}, &out);
        device_stop(&device);
        unlink(status_file.c_str());
        rmdir(dir.c_str());
    }

    int tmux(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv = {TMUX_PATH, "-f", "/dev/null", "-L", socket};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string err;
        return run_program(argv, out, &err, 10000);
    }

    // Runs tavorin with `args` in a 100 x 30 terminal, with `locale` as its
    // LC_ALL when one is given; its exit status goes to the status file when
    // it ends.
    void start(const std::string& args, const std::string& locale = "") {
        std::string command = (locale.empty() ? "" : "env LC_ALL=" + locale + " ") + "'" +
                              TAVORIN_PATH + "' " + args + "; echo $? > '" + status_file + "'";
        std::string out;
        ASSERT_EQ(tmux({"new-session", "-d", "-s", "main", "-x", "100", "-y",
                        std::to_string(SCREEN_ROWS), command},
                       &out),
                  0);
        deadline = monotonic_ms() + E2E_LIMIT_MS;
    }

    std::string capture() {
        std::string out;
        tmux({"capture-pane", "-p", "-t", "main"}, &out);
        return out;
    }

    // Polls the screen until it holds `text` (or, with `present` false, no
    // longer holds it). The screen then is left in `screen`.
    bool wait_for(const std::string& text, bool present = true) {
        for (;;) {
            screen = capture();
            if ((screen.find(text) != std::string::npos) == present)
                return true;
            if (monotonic_ms() >= deadline || exit_status_now() >= 0)
                return false;
            usleep(POLL_MS * 1000);
        }
    }

    void keys(const std::string& key) {
        std::string out;
        tmux({"send-keys", "-t", "main", key}, &out);
    }

    // The program's exit status once it has ended, else -1.
    int exit_status_now() {
        std::ifstream in(status_file);
        int status = -1;
        if (in >> status)
            return status;
        return -1;
    }

    int wait_exit_status(int timeout_ms) {
        long long limit = monotonic_ms() + timeout_ms;
        for (;;) {
            int status = exit_status_now();
            if (status >= 0 || monotonic_ms() >= limit)
                return status;
            usleep(POLL_MS * 1000);
        }
    }

    std::string socket, dir, status_file, screen;
    SimulatedDevice device;
    long long deadline = 0;
};

// First row of the screen, from row `from` on, that holds `text`; -1 if none.
static int row_with(const std::vector<std::string>& rows, const std::string& text,
                    size_t from = 0) {
    for (size_t i = from; i < rows.size(); i++) {
        if (rows[i].find(text) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

static int percent_shown(const std::string& screen) {
    static const std::regex pattern(R"(Programming, please wait \(\s*(\d+)%\))");
    std::smatch m;
    if (!std::regex_search(screen, m, pattern))
        return -1;
    return std::stoi(m[1]);
}

struct KeysCase {
    const char* name;
    const char* about_key;
    const char* close_key;
    const char* exit_key;
};

// Test listings show the case by its name.
static void PrintTo(const KeysCase& c, std::ostream* os) {
    *os << c.name;
}

class ScreenKeys : public Screen, public testing::WithParamInterface<KeysCase> {};

// On the simulated device at the real line speed, programming lasts long
// enough to look at the screen, open the About box and leave in the middle.
TEST_P(ScreenKeys, ShowsProgressAboutAndExitsDuringProgramming) {
    const KeysCase& c = GetParam();
    start("--simulate");
    ASSERT_TRUE(wait_for("Programming, please wait (")) << screen;

    std::vector<std::string> rows = rows_of(screen);
    ASSERT_GE(rows.size(), static_cast<size_t>(SCREEN_ROWS));
    EXPECT_EQ(rows[0], "  TAVORIN");
    EXPECT_EQ(rows[2], "  USB adapter o.k.");
    EXPECT_EQ(rows[3], "  Device searching...");
    EXPECT_EQ(rows[4], "  Device detected.");
    EXPECT_TRUE(
        std::regex_match(rows[5], std::regex(R"(  ID \(\d{5}:\d{5}\) H:0A31 B:0235 S:013E)")))
        << rows[5];
    EXPECT_EQ(rows[6], "  ZT650_EN ver. 01.09");
    EXPECT_EQ(rows[7], "");
    EXPECT_EQ(row_with(rows, "Programming, please wait ("), 8);
    EXPECT_EQ(rows[SCREEN_ROWS - 1], " F1/? About  F10/q Exit");

    // The live line runs up in place.
    int first_percent = percent_shown(screen);
    ASSERT_GE(first_percent, 0);
    for (;;) {
        ASSERT_TRUE(wait_for("Programming, please wait (")) << screen;
        if (percent_shown(screen) > first_percent)
            break;
        usleep(POLL_MS * 1000);
    }
    EXPECT_EQ(row_with(rows_of(screen), "Programming, please wait ("), 8);

    keys(c.about_key);
    ASSERT_TRUE(wait_for("About TAVORIN")) << screen;
    rows = rows_of(screen);
    EXPECT_GE(row_with(rows, "TAVORIN, Version 1.2"), 0) << screen;
    int heading = row_with(rows, "Firmware update:");
    ASSERT_GE(heading, 0) << screen;
    // The list, below its heading (the status lines above show a version line too).
    int en = row_with(rows, "ZT650_EN ver. 01.09", heading);
    int cz = row_with(rows, "ZT650_CZ ver. 01.09", heading);
    int fr = row_with(rows, "ZT650_FR ver. 01.09", heading);
    EXPECT_EQ(en, heading + 1) << screen;
    EXPECT_EQ(cz, heading + 2) << screen;
    EXPECT_EQ(fr, heading + 3) << screen;

    keys(c.close_key);
    ASSERT_TRUE(wait_for("About TAVORIN", false)) << screen;
    ASSERT_NE(screen.find("Programming, please wait ("), std::string::npos)
        << "programming was over before the exit key: " << screen;
    ASSERT_EQ(screen.find("(100%)"), std::string::npos) << screen;

    keys(c.exit_key);
    EXPECT_EQ(wait_exit_status(20000), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, ScreenKeys,
                         testing::Values(KeysCase{"F1EscapeQ", "F1", "Escape", "q"},
                                         KeysCase{"QuestionEnterF10", "?", "Enter", "F10"},
                                         KeysCase{"AltSlashEscapeCtrlC", "M-/", "Escape", "C-c"}),
                         [](const testing::TestParamInfo<KeysCase>& p) {
                             return std::string(p.param.name);
                         });

// The question after a successful update, on a device behind a
// pseudo-terminal: the ten lines stand above the box, No is chosen, the
// arrows move the choice, and Enter on No ends the program.
TEST_F(Screen, QuestionDefaultsToNoAndEnterEnds) {
    ASSERT_EQ(device_start(&device, {"--profile", "en", "--unplug-after", "300", "--replug-after",
                                     "600000"}),
              0);
    start("--port '" + device.pty + "'");
    ASSERT_TRUE(wait_for("Update another device?")) << screen;

    std::vector<std::string> rows = rows_of(screen);
    static const char* const lines[10] = {"  USB adapter o.k.",
                                          "  Device searching...",
                                          "  Device detected.",
                                          nullptr, // ID line
                                          "  ZT650_EN ver. 01.09",
                                          "",
                                          nullptr, // ID line
                                          "",
                                          "  Update done o.k.",
                                          "  Disconnect device please."};
    ASSERT_GE(rows.size(), 12u);
    for (int i = 0; i < 10; i++) {
        if (lines[i])
            EXPECT_EQ(rows[2 + i], lines[i]) << "row " << 2 + i;
        else
            EXPECT_TRUE(std::regex_match(
                rows[2 + i], std::regex(R"(  ID \(\d{5}:\d{5}\) H:0A31 B:0235 S:013E)")))
                << rows[2 + i];
    }
    int question = row_with(rows, "Update another device?");
    int caption = row_with(rows, "Update done o.k.", 12);
    EXPECT_GE(caption, 12) << screen;
    EXPECT_GT(question, caption) << screen;
    EXPECT_NE(screen.find("[ No ]"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("[ Yes ]"), std::string::npos) << screen;

    keys("Left");
    ASSERT_TRUE(wait_for("[ Yes ]")) << screen;
    EXPECT_EQ(screen.find("[ No ]"), std::string::npos) << screen;
    keys("Tab");
    ASSERT_TRUE(wait_for("[ No ]")) << screen;

    keys("Enter");
    EXPECT_EQ(wait_exit_status(20000), 0);
}

// --- Every way out of the full screen releases the port: its exclusive flag
// is clear again while another process (the test) keeps the tty open.

struct EndCase {
    const char* name;
    const char* key; // typed on the screen; null: `signal` is sent instead
    int signal;
    int status;
};

// Test listings show the case by its name.
static void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class ScreenRelease : public Screen, public testing::WithParamInterface<EndCase> {
  protected:
    void TearDown() override {
        Screen::TearDown();
        held_terminal_close(&port);
    }

    // The program's process: the child of the shell that tmux started.
    pid_t program_pid() {
        std::string out;
        tmux({"list-panes", "-t", "main", "-F", "#{pane_pid}"}, &out);
        int shell = atoi(out.c_str());
        std::ifstream in("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) +
                         "/children");
        int pid = 0;
        return shell > 0 && in >> pid ? pid : -1;
    }

    HeldTerminal port;
};

// No device answers on the held terminal: the program keeps the port open,
// searching, until it is ended.
TEST_P(ScreenRelease, EndReleasesThePort) {
    const EndCase& c = GetParam();
    ASSERT_EQ(held_terminal_open(&port), 0);
    start("--port '" + port.path + "'");
    ASSERT_TRUE(wait_for("Device searching...")) << screen;
    ASSERT_TRUE(exclusive_flag_becomes(port.slave, 1, 10000)) << "the port was never taken";

    if (c.key) {
        keys(c.key);
    } else {
        pid_t pid = program_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, c.signal), 0);
    }
    EXPECT_EQ(wait_exit_status(20000), c.status);
    EXPECT_EQ(exclusive_flag(port.slave), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, ScreenRelease,
                         testing::Values(EndCase{"Q", "q", 0, 0}, EndCase{"F10", "F10", 0, 0},
                                         EndCase{"CtrlC", "C-c", 0, 0},
                                         EndCase{"Sigterm", nullptr, SIGTERM, 143},
                                         EndCase{"Sighup", nullptr, SIGHUP, 129}),
                         [](const testing::TestParamInfo<EndCase>& p) {
                             return std::string(p.param.name);
                         });

// --- A terminal that hangs up while it is not the program's controlling
// terminal (started under setsid, by some supervisors) sends no SIGHUP; it
// only reports the hang-up on every wait. That ends the program (with
// SIGHUP's status all the same), not a busy loop.

// Reads what the program draws on `master` until it holds `text`.
static bool drawn(int master, const std::string& text, int timeout_ms) {
    std::string seen;
    long long deadline = monotonic_ms() + timeout_ms;
    while (seen.find(text) == std::string::npos) {
        if (monotonic_ms() >= deadline)
            return false;
        struct pollfd pfd = {master, POLLIN, 0};
        char buffer[4096];
        ssize_t n = poll(&pfd, 1, 50) > 0 ? read(master, buffer, sizeof buffer) : 0;
        if (n > 0)
            seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

TEST(ScreenHangUp, EndsTheProgramWithLittleProcessorTime) {
    HeldTerminal port, terminal;
    ASSERT_EQ(held_terminal_open(&port), 0);
    ASSERT_EQ(held_terminal_open(&terminal, SCREEN_ROWS, 100), 0);
    close(terminal.slave); // only the program has it open
    terminal.slave = -1;
    ChildProcess program;
    ASSERT_EQ(child_start_on_terminal(&program, {TAVORIN_PATH, "--port", port.path}, terminal.path),
              0);
    EXPECT_TRUE(drawn(terminal.master, "Device searching...", E2E_LIMIT_MS));
    EXPECT_TRUE(exclusive_flag_becomes(port.slave, 1, 10000)) << "the port was never taken";
    long long cpu_before = child_cpu_ms_now(&program);
    ASSERT_GE(cpu_before, 0);

    held_terminal_close(&terminal);
    bool ended = child_wait(&program, 20000);
    child_stop(&program);
    ASSERT_TRUE(ended) << "still running after its terminal hung up";
    EXPECT_EQ(program.status, 128 + SIGHUP);
    // A loop that woke at once for ever would have used a core all along.
    EXPECT_LT(program.cpu_ms - cpu_before, 1000);
    EXPECT_EQ(exclusive_flag(port.slave), 0);
    held_terminal_close(&port);
}
struct FrameCase {
    const char* locale;
    const char* top_left; // the caption row from the box's left edge on
    const char* top_right;
    const char* side;
    const char* bottom_left;
    const char* bottom_right;
};

// Test listings show the case by its locale.
static void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.locale;
}

class ScreenFrame : public Screen, public testing::WithParamInterface<FrameCase> {};

// The box's frame as a terminal multiplexer copies the screen: line
// characters in a UTF-8 locale, plain ASCII in the C locale; never the
// letters that the terminal's alternate character set is sent as.
TEST_P(ScreenFrame, TheAboutBoxIsFramedWithLines) {
    const FrameCase& c = GetParam();
    start("--simulate", c.locale);
    ASSERT_TRUE(wait_for("USB adapter o.k.")) << screen;
    keys("F1");
    ASSERT_TRUE(wait_for("About TAVORIN")) << screen;
    std::vector<std::string> rows = rows_of(screen);
    int top = row_with(rows, "About TAVORIN");
    ASSERT_GE(top, 0) << screen;
    std::string caption_row = rows[size_t(top)];
    EXPECT_NE(caption_row.find(std::string(c.top_left) + " About TAVORIN "), std::string::npos)
        << screen;
    EXPECT_EQ(caption_row.substr(caption_row.size() - strlen(c.top_right)), c.top_right) << screen;
    int text = row_with(rows, "TAVORIN, Version 1.2", size_t(top));
    ASSERT_EQ(text, top + 1) << screen;
    EXPECT_NE(rows[size_t(text)].find(std::string(c.side) + " TAVORIN, Version 1.2"),
              std::string::npos)
        << screen;
    EXPECT_EQ(rows[size_t(text)].substr(rows[size_t(text)].size() - strlen(c.side)), c.side)
        << screen;
    int bottom = row_with(rows, c.bottom_left, size_t(text));
    ASSERT_GT(bottom, text) << screen;
    EXPECT_EQ(rows[size_t(bottom)].substr(rows[size_t(bottom)].size() - strlen(c.bottom_right)),
              c.bottom_right)
        << screen;
    // The letters of the alternate character set's lines.
    EXPECT_EQ(screen.find("lq About"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("qqqq"), std::string::npos) << screen;
    keys("q");
    EXPECT_EQ(wait_exit_status(20000), 0);
}

INSTANTIATE_TEST_SUITE_P(Locales, ScreenFrame,
                         testing::Values(FrameCase{"C.UTF-8", "\u250C\u2500", "\u2500\u2510",
                                                   "\u2502", "\u2514\u2500", "\u2500\u2518"},
                                         FrameCase{"C", "+-", "-+", "|", "+-", "-+"}),
                         [](const testing::TestParamInfo<FrameCase>& p) {
                             return std::string(p.param.locale[1] == '.' ? "Utf8" : "C");
                         });

// --- The station view: one panel per station, the totals below, a station's
// own ten lines on its digit.

TEST_F(Screen, StationViewShowsPanelsTotalsAndAStationsLines) {
    std::string record = dir + "/units.csv";
    start("--simulate=current --stations 2 --unattended --record '" + record + "'");
    ASSERT_TRUE(wait_for("production bench: 2 stations")) << screen;
    EXPECT_TRUE(wait_for("1 sim1")) << screen;
    EXPECT_TRUE(wait_for("2 sim2")) << screen;
    // Both simulated units are current: each station's first unit is counted.
    ASSERT_TRUE(wait_for("up to date 2")) << screen;
    EXPECT_NE(screen.find("last: up_to_date"), std::string::npos) << screen;
    EXPECT_NE(screen.find("units/h"), std::string::npos) << screen;

    keys("2");
    ASSERT_TRUE(wait_for("station 2 sim2")) << screen;
    EXPECT_TRUE(wait_for("USB adapter o.k.")) << screen;
    keys("Escape");
    ASSERT_TRUE(wait_for("production bench: 2 stations")) << screen;

    keys("q");
    EXPECT_EQ(wait_exit_status(20000), 0);
    unlink(record.c_str());
}
