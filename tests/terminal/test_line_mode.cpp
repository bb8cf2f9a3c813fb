// tavorin in line mode (standard output a pipe), end to end: the real tty
// backend talks to zt650-sim over a pseudo-terminal; the test reads the
// program's lines, answers its question on standard input and checks what
// the simulated device holds afterwards.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"
#include "tools/child_process/child_process.h"

// Lines that only show the live line changing, not appended lines.
static bool is_live_line(const std::string& line) {
    return line.rfind("Programming, please wait (", 0) == 0 ||
           line.rfind("Reconnect device please. (", 0) == 0;
}

class LineMode : public testing::Test {
  protected:
    void TearDown() override {
        child_stop(&program);
        device_stop(&device);
    }

    void start(const std::vector<std::string>& device_options) {
        ASSERT_EQ(device_start(&device, device_options), 0) << device.process.err_text;
        ASSERT_EQ(child_start(&program, {TAVORIN_PATH, "--port", device.pty}, true), 0);
        deadline = monotonic_ms() + E2E_LIMIT_MS;
    }

    // Reads the program's lines into `seen` up to and including `wanted`.
    bool read_until(const std::string& wanted) {
        std::string line;
        for (;;) {
            long long left = deadline - monotonic_ms();
            if (left <= 0 || !child_read_line(&program, &line, static_cast<int>(left)))
                return false;
            seen.push_back(line);
            if (line == wanted)
                return true;
        }
    }

    std::string next_line() {
        std::string line;
        long long left = deadline - monotonic_ms();
        if (left <= 0 || !child_read_line(&program, &line, static_cast<int>(left)))
            return "<no line>";
        seen.push_back(line);
        return line;
    }

    std::string transcript() const {
        std::string all;
        for (const std::string& s : seen) {
            if (!is_live_line(s))
                all += s + "\n";
        }
        return all;
    }

    // Ends the program with a signal; its exit status.
    int end_with(int sig) {
        kill(program.pid, sig);
        EXPECT_TRUE(child_wait(&program, 20000));
        return program.status;
    }

    SimulatedDevice device;
    ChildProcess program;
    std::vector<std::string> seen;
    long long deadline = 0;
};

// --- A successful update, answered No: the whole cycle's lines, the running
// percentage, the question, exit status 0, and the device's flash.

struct UpdateCase {
    const char* name;
    const char* profile;
    bool echo;
    std::vector<const char*> lines; // appended lines of the cycle, as patterns
    int unit_slot;                  // image the unit ends with
    int module_slot;                // image the module ends with, -1: no module
};

// Test listings show the case by its name.
static void PrintTo(const UpdateCase& c, std::ostream* os) {
    *os << c.name;
}

#define ID_LINE(h) R"(ID \(\d{5}:\d{5}\) H:)" h R"( B:0235 S:013E)"

static const std::vector<const char*> PLAIN_CYCLE_EN = {R"(USB adapter o\.k\.)",
                                                        R"(Device searching\.\.\.)",
                                                        R"(Device detected\.)",
                                                        ID_LINE("0A31"),
                                                        R"(ZT650_EN ver\. 01\.09)",
                                                        "",
                                                        ID_LINE("0A31"),
                                                        "",
                                                        R"(Update done o\.k\.)",
                                                        R"(Disconnect device please\.)"};

static const std::vector<const char*> BRIDGED_CYCLE = {R"(USB adapter o\.k\.)",
                                                       R"(Device searching\.\.\.)",
                                                       R"(Device detected\.)",
                                                       ID_LINE("0A31"),
                                                       R"(Bridge mode activated)",
                                                       R"(Device searching\.\.\.)",
                                                       R"(Device detected\.)",
                                                       ID_LINE("0A32"),
                                                       R"(ZT650_CZ ver\. 01\.09)",
                                                       "",
                                                       ID_LINE("0A32"),
                                                       ID_LINE("0A31"),
                                                       R"(ZT650_EN ver\. 01\.09)",
                                                       "",
                                                       ID_LINE("0A31"),
                                                       "",
                                                       R"(Update done o\.k\.)",
                                                       R"(Disconnect device please\.)"};

class LineModeUpdate : public LineMode, public testing::WithParamInterface<UpdateCase> {};

static void expect_holds_image(std::map<std::string, std::string>& state, const char* who,
                               int slot) {
    unsigned size = 0;
    std::string crc;
    image_in_flash(slot, &size, &crc);
    std::string w = who;
    EXPECT_EQ(state[w + ".s_version"], "0x013F") << who;
    EXPECT_EQ(state[w + ".image_committed"], "1") << who;
    EXPECT_EQ(state[w + ".image_size"], std::to_string(size)) << who;
    EXPECT_EQ(state[w + ".image_crc32"], crc) << who;
}

TEST_P(LineModeUpdate, RunsTheWholeCycleAndEndsOnNo) {
    const UpdateCase& c = GetParam();
    // The next unit comes long after the test is over: the state file keeps
    // showing the updated one.
    start({"--profile", c.profile, c.echo ? "--echo" : "--no-echo", "--unplug-after", "300",
           "--replug-after", "600000"});
    ASSERT_TRUE(read_until("Disconnect device please.")) << transcript();

    // The cycle: from its first line (a cycle starts with a cleared log) to
    // the worker's closing lines, live lines left out.
    size_t first = seen.size();
    while (first > 0 && seen[first - 1] != "USB adapter o.k.")
        first--;
    ASSERT_GT(first, 0u) << transcript();
    std::vector<std::string> cycle;
    std::vector<int> percents;
    for (size_t i = first - 1; i < seen.size(); i++) {
        if (!is_live_line(seen[i])) {
            cycle.push_back(seen[i]);
        } else if (seen[i][0] == 'P') {
            percents.push_back(std::stoi(seen[i].substr(strlen("Programming, please wait ("))));
        }
    }
    ASSERT_EQ(cycle.size(), c.lines.size()) << transcript();
    for (size_t i = 0; i < cycle.size(); i++)
        EXPECT_TRUE(std::regex_match(cycle[i], std::regex(c.lines[i])))
            << "line " << i << ": \"" << cycle[i] << "\" against " << c.lines[i];

    // The percentage runs from 0 to 100 without going back, once per image.
    int images = c.module_slot >= 0 ? 2 : 1;
    int runs = 0;
    for (size_t i = 0; i < percents.size(); i++) {
        if (percents[i] == 0 && (i == 0 || percents[i - 1] != 0))
            runs++;
        else
            EXPECT_GE(percents[i], percents[i - 1]) << "at " << i;
    }
    EXPECT_EQ(runs, images);
    EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), images);

    // The question, answered No: the program ends with status 0.
    EXPECT_EQ(next_line(), "=== Update done o.k. ===");
    EXPECT_EQ(next_line(), "Update another device?");
    EXPECT_EQ(next_line(), "[y/N]");
    std::map<std::string, std::string> state = device_state(&device);
    child_write(&program, "n\n");
    EXPECT_EQ(next_line(), "Answer: No");
    ASSERT_TRUE(child_wait(&program, 20000));
    EXPECT_EQ(program.status, 0) << program.err_text;

    EXPECT_EQ(state["units_updated"], "1");
    expect_holds_image(state, "unit", c.unit_slot);
    if (c.module_slot >= 0)
        expect_holds_image(state, "module", c.module_slot);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, LineModeUpdate,
    testing::Values(UpdateCase{"EnWithEcho", "en", true, PLAIN_CYCLE_EN, 0, -1},
                    UpdateCase{"EnWithoutEcho", "en", false, PLAIN_CYCLE_EN, 0, -1},
                    UpdateCase{"BridgeWithEcho", "bridge", true, BRIDGED_CYCLE, 0, 1}),
    [](const testing::TestParamInfo<UpdateCase>& p) { return std::string(p.param.name); });

// --- Devices that are not updated.

// The box waits for its line of input, as the question does; the end of
// input dismisses it too.
TEST_F(LineMode, UnsupportedDeviceShowsTheBoxAndIsNotTouched) {
    for (bool close_input : {false, true}) {
        SCOPED_TRACE(close_input ? "end of input" : "a line of input");
        seen.clear();
        start({"--profile", "foreign", "--unplug-after", "300", "--replug-after", "600000"});
        ASSERT_TRUE(read_until("=== Unsupported device ===")) << transcript();
        EXPECT_EQ(next_line(), "Firmware for your device is not included.");
        EXPECT_TRUE(std::regex_match(next_line(), std::regex(R"(Your device: \(\d{5}:\d{5}\) )"
                                                             R"(H:0B10 B:0235 S:0101)")));
        EXPECT_EQ(next_line(), "");
        EXPECT_EQ(next_line(), "Supported devices:");
        EXPECT_EQ(next_line(), "ZT650_EN (H:0A31), ZT650_CZ (H:0A32), ZT650_FR (H:0A33)");
        EXPECT_EQ(next_line(), "[Enter]");
        // Nothing more while the box is up.
        std::string line;
        EXPECT_FALSE(child_read_line(&program, &line, 1000)) << line;
        if (close_input)
            child_close_stdin(&program);
        else
            child_write(&program, "\n");
        EXPECT_EQ(next_line(), "Update error. Try again please.");

        EXPECT_EQ(end_with(SIGTERM), 143);
        std::map<std::string, std::string> state = device_state(&device);
        EXPECT_EQ(state["unit.frames.begin"], "0");
        EXPECT_EQ(state["unit.frames.write"], "0");
        EXPECT_EQ(state["unit.s_version"], "0x0101");
        child_stop(&program);
        device_stop(&device);
    }
}

TEST_F(LineMode, CurrentDeviceIsUpToDate) {
    start({"--profile", "current", "--unplug-after", "300", "--replug-after", "600000"});
    ASSERT_TRUE(read_until("Device is up to date")) << transcript();
    EXPECT_EQ(next_line(), "Update error. Try again please.");

    EXPECT_EQ(end_with(SIGINT), 130);
    std::map<std::string, std::string> state = device_state(&device);
    EXPECT_EQ(state["unit.frames.begin"], "0");
    EXPECT_EQ(state["unit.commits"], "0");
    EXPECT_EQ(state["unit.s_version"], "0x013F");
}

// --- Yes: the next unit the operator plugs in is updated as well.

TEST_F(LineMode, YesUpdatesTheNextUnit) {
    start({"--profile", "en", "--unplug-after", "300", "--replug-after", "3000"});
    ASSERT_TRUE(read_until("[y/N]")) << transcript();
    size_t first_cycle_end = seen.size();
    child_write(&program, "Yes\n");
    EXPECT_EQ(next_line(), "Answer: Yes");

    ASSERT_TRUE(read_until("[y/N]")) << transcript();
    std::map<std::string, std::string> state =
        device_state_when(&device, "units_updated", "2", 10000);
    child_write(&program, "\n"); // an empty answer is No
    EXPECT_EQ(next_line(), "Answer: No");
    ASSERT_TRUE(child_wait(&program, 20000));
    EXPECT_EQ(program.status, 0);

    // Two units, each identified with its own numbers and updated.
    std::vector<std::string> ids;
    int done = 0;
    for (size_t i = 0; i < seen.size(); i++) {
        if (seen[i].rfind("ID (", 0) == 0 && (ids.empty() || ids.back() != seen[i]))
            ids.push_back(seen[i]);
        if (seen[i] == "Update done o.k.")
            done++;
    }
    EXPECT_EQ(done, 2) << transcript();
    ASSERT_EQ(ids.size(), 2u) << transcript();
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_GT(seen.size(), first_cycle_end);

    ASSERT_FALSE(state.empty()) << "the second unit was not counted as updated";
    EXPECT_EQ(state["units"], "2");
    expect_holds_image(state, "unit", 0);
}

// --- The end of the program releases the port: its exclusive flag is clear
// again while another process (the test) keeps the tty open, so a user other
// than root can open it next.

struct SignalCase {
    const char* name;
    int signal;
};

// Test listings show the case by its name.
static void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class LineModeSignal : public LineMode, public testing::WithParamInterface<SignalCase> {
  protected:
    void TearDown() override {
        LineMode::TearDown();
        held_terminal_close(&port);
    }
    HeldTerminal port;
};

// No device answers on the held terminal: the program keeps the port open,
// searching, until the signal.
TEST_P(LineModeSignal, SignalReleasesThePort) {
    const SignalCase& c = GetParam();
    ASSERT_EQ(held_terminal_open(&port), 0);
    ASSERT_EQ(child_start(&program, {TAVORIN_PATH, "--port", port.path}, true), 0);
    deadline = monotonic_ms() + E2E_LIMIT_MS;
    ASSERT_TRUE(read_until("Device searching...")) << transcript();
    ASSERT_TRUE(exclusive_flag_becomes(port.slave, 1, 10000)) << "the port was never taken";

    EXPECT_EQ(end_with(c.signal), 128 + c.signal);
    EXPECT_EQ(exclusive_flag(port.slave), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, LineModeSignal,
                         testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Int", SIGINT},
                                         SignalCase{"Hup", SIGHUP}),
                         [](const testing::TestParamInfo<SignalCase>& p) {
                             return std::string(p.param.name);
                         });

// The reader of standard output goes away in the middle of an update: the
// next line raises SIGPIPE, which ends the program as it always did (141),
// now with the port released.
TEST_F(LineMode, ReaderGoneReleasesThePort) {
    start({"--profile", "en", "--no-echo", "--unplug-after", "300", "--replug-after", "600000"});
    HeldTerminal watch;
    watch.path = device.pty;
    watch.slave = open(device.pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watch.slave, 0);
    ASSERT_TRUE(read_until("Device detected.")) << transcript();
    ASSERT_TRUE(exclusive_flag_becomes(watch.slave, 1, 10000)) << "the port was never taken";

    close(program.out_fd);
    program.out_fd = -1;
    ASSERT_TRUE(child_wait(&program, 20000));
    EXPECT_EQ(program.status, 128 + SIGPIPE) << program.err_text;
    EXPECT_EQ(exclusive_flag(watch.slave), 0);
    held_terminal_close(&watch);
}

// Declining another device: the worker has closed the port before asking.
TEST_F(LineMode, DecliningAnotherDeviceLeavesThePortFree) {
    start({"--profile", "en", "--no-echo", "--unplug-after", "300", "--replug-after", "600000"});
    HeldTerminal watch;
    watch.path = device.pty;
    watch.slave = open(device.pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watch.slave, 0);
    ASSERT_TRUE(read_until("[y/N]")) << transcript();
    child_write(&program, "n\n");
    ASSERT_TRUE(child_wait(&program, 20000));
    EXPECT_EQ(program.status, 0) << program.err_text;
    EXPECT_EQ(exclusive_flag(watch.slave), 0);
    held_terminal_close(&watch);
}

// --- A signal ends the program even while its standard output is stalled:
// a pipe whose reader has stopped reading keeps the worker in a write with the
// output lock held.

TEST_P(LineModeSignal, SignalEndsTheProgramWhileItsOutputIsStalled) {
    const SignalCase& c = GetParam();
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The smallest pipe there is, nearly full already: the program's first
    // few lines fill it.
    ASSERT_GE(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
    int capacity = fcntl(out[1], F_GETPIPE_SZ);
    std::string filler(static_cast<size_t>(capacity - 96), '.');
    ASSERT_EQ(write(out[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    ASSERT_EQ(child_start_writing_to(&program, {TAVORIN_PATH, "--simulate"}, out[1]), 0);
    close(out[1]);

    long long limit = monotonic_ms() + E2E_LIMIT_MS;
    while (!writing_to_a_full_pipe(program.pid) && monotonic_ms() < limit)
        usleep(20000);
    int waiting = 0;
    ASSERT_EQ(ioctl(out[0], FIONREAD, &waiting), 0);
    ASSERT_GT(waiting, static_cast<int>(filler.size())) << "the program wrote nothing";
    ASSERT_TRUE(writing_to_a_full_pipe(program.pid)) << "the program never filled its output";

    kill(program.pid, c.signal);
    bool ended = child_wait(&program, 20000);
    close(out[0]);
    ASSERT_TRUE(ended) << "still running with its output stalled";
    EXPECT_EQ(program.status, 128 + c.signal) << program.err_text;
}

// --- A --port path is opened as it was checked, however long: a path of
// more than a thousand characters once was cut short when it was stored.

class LineModeLongPath : public LineMode, public testing::WithParamInterface<size_t> {
  protected:
    void TearDown() override {
        LineMode::TearDown();
        if (!top.empty()) {
            std::string cmd = "rm -rf '" + top + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
        held_terminal_close(&port);
    }
    HeldTerminal port;
    std::string top;
};

// A link of exactly `length` characters to `target`, under directories of
// long names made in `top`.
static std::string long_link(const std::string& top, const std::string& target, size_t length) {
    std::string path = top;
    const size_t LINK_NAME = 16; // room for "/" and the link's own name
    while (path.size() + LINK_NAME < length) {
        size_t n = std::min<size_t>(200, length - LINK_NAME - path.size());
        path += "/" + std::string(n, 'd');
        if (mkdir(path.c_str(), 0755) != 0)
            return "";
    }
    path += "/" + std::string(length - path.size() - 1, 'p');
    if (symlink(target.c_str(), path.c_str()) != 0)
        return "";
    return path;
}

TEST_P(LineModeLongPath, IsOpenedWhole) {
    ASSERT_EQ(held_terminal_open(&port), 0);
    char pattern[] = "/tmp/tavorin-long-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    top = pattern;
    std::string path = long_link(top, port.path, GetParam());
    ASSERT_EQ(path.size(), GetParam());

    ASSERT_EQ(child_start(&program, {TAVORIN_PATH, "--port", path}, true), 0);
    deadline = monotonic_ms() + E2E_LIMIT_MS;
    std::string line = next_line();
    EXPECT_EQ(line, "USB adapter o.k.") << transcript();
    EXPECT_TRUE(exclusive_flag_becomes(port.slave, 1, 10000)) << "the port was never taken";
    EXPECT_EQ(end_with(SIGTERM), 143);
}

// Past the old 1024-byte store, up to the longest path a file can have.
INSTANTIATE_TEST_SUITE_P(Lengths, LineModeLongPath, testing::Values(1100, PATH_MAX - 1),
                         [](const testing::TestParamInfo<size_t>& p) {
                             return std::to_string(p.param);
                         });
