// zt650-sim driven through the tty backend: first on its own, then by the
// program's core on the real clock. The device's state file is the ground
// truth: after an update it must hold the image's data, committed.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

#include "adapter/adapter_link.h"
#include "adapter/d2xx_tty.h"
#include "bundle/bundle.h"
#include "link/frame_exchange.h"
#include "platform/clock.h"
#include "sim/zt650.h"
#include "status/status_log.h"
#include "tty_helpers.h"
#include "worker/program_state.h"
#include "worker/ui_hooks.h"
#include "worker/update_cycle.h"

#ifndef ZT650_SIM_PATH
#error "ZT650_SIM_PATH must name the zt650-sim executable"
#endif

// One zt650-sim process with its pseudo-terminals.
struct SimProcess {
    pid_t pid = -1;
    int out = -1;
    std::string pty;               // the first terminal
    std::vector<std::string> ptys; // every terminal, unit 1 first

    // Starts zt650-sim with these options and reads the paths of its
    // `terminals` terminals.
    bool start(const std::vector<std::string>& args, size_t terminals = 1) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            // The simulator must not outlive a test that dies.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(pipe_fds[1], 1);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(ZT650_SIM_PATH));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(ZT650_SIM_PATH, argv.data());
            _exit(127);
        }
        close(pipe_fds[1]);
        out = pipe_fds[0];
        if (pid < 0)
            return false;
        uint64_t begin = test_now_ms();
        std::string line;
        while (test_now_ms() - begin < 10000) {
            pollfd pfd = {out, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            char c;
            if (read(out, &c, 1) != 1)
                return false;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.empty())
                return false;
            ptys.push_back(line);
            line.clear();
            pty = ptys.front();
            if (ptys.size() == terminals)
                return true;
        }
        return false;
    }

    // Waits for the process to end by itself; its exit status, or -1.
    int wait_exit(int limit_ms) {
        uint64_t begin = test_now_ms();
        while (pid > 0 && test_now_ms() - begin < uint64_t(limit_ms)) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            pause_ms(10);
        }
        return -1;
    }

    // Asks it to stop; its exit status.
    int stop() {
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        int r = wait_exit(10000);
        if (r < 0 && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        return r;
    }

    ~SimProcess() {
        stop();
        if (out >= 0)
            close(out);
    }
};

static std::map<std::string, std::string> read_state(const std::string& path) {
    std::map<std::string, std::string> state;
    std::string text = read_file(path);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            state[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return state;
}

// "0x%08X" of the CRC-32 of the data that an image writes.
static std::string image_crc_text(int slot) {
    static uint8_t data[ZT650_FLASH_SIZE];
    memset(data, 0xFF, sizeof data);
    uint32_t size = zt650_image_data(bundle_carried.slots[slot].image, data, sizeof data);
    char text[16];
    snprintf(text, sizeof text, "0x%08X", sim_crc32(0, data, size));
    return text;
}

static long number(const std::map<std::string, std::string>& state, const std::string& key) {
    auto it = state.find(key);
    return it == state.end() ? -1 : strtol(it->second.c_str(), nullptr, 0);
}

class Zt650Sim : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        state_file = dir / "device.state";
        reset_program_state();
        d2xx_tty_install();
    }
    void TearDown() override {
        adapter_close();
        d2xx_tty_set_port(nullptr);
        reset_program_state();
    }

    bool start(std::vector<std::string> args, size_t terminals = 1) {
        args.push_back("--state-file");
        args.push_back(state_file);
        if (!sim.start(args, terminals))
            return false;
        d2xx_tty_set_port(sim.pty.c_str());
        return true;
    }

    TempDir dir;
    std::string state_file;
    SimProcess sim;
};

struct PingCase {
    const char* label;
    const char* echo_option;
    std::vector<uint8_t> expected; // what comes back for one ping
};

class Zt650SimPing : public Zt650Sim, public ::testing::WithParamInterface<PingCase> {};

TEST_P(Zt650SimPing, AnswersAPingBehindTheCable) {
    const PingCase& c = GetParam();
    ASSERT_TRUE(start({"--pace", "real", c.echo_option}));
    FT_HANDLE h = nullptr;
    char description[] = "FT232R USB UART";
    ASSERT_EQ(d2xx.FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    ASSERT_EQ(d2xx.FT_SetBaudRate(h, 38400), FT_OK);

    uint8_t ping[sizeof SIM_PING];
    memcpy(ping, SIM_PING, sizeof ping);
    FT_DWORD n = 0;
    ASSERT_EQ(d2xx.FT_Write(h, ping, sizeof ping, &n), FT_OK);
    FT_DWORD waiting = wait_rx(h, FT_DWORD(c.expected.size()));
    pause_ms(50); // anything more would show now
    FT_DWORD rx = 0, tx = 0, ev = 0;
    d2xx.FT_GetStatus(h, &rx, &tx, &ev);
    EXPECT_GE(rx, waiting);
    std::vector<uint8_t> got(rx);
    ASSERT_EQ(d2xx.FT_Read(h, got.data(), rx, &n), FT_OK);
    got.resize(n);
    EXPECT_EQ(got, c.expected);
    d2xx.FT_Close(h);

    EXPECT_EQ(sim.stop(), 0); // SIGTERM ends it cleanly
    auto state = read_state(state_file);
    EXPECT_EQ(number(state, "unit.pings"), 1);
    EXPECT_EQ(number(state, "unit.frames"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Zt650SimPing,
    ::testing::Values(PingCase{"Echo", "--echo", {0x35, 0x3A, 0xF0, 0x01, 0x64, 0xAC, 0x3A, 0x00}},
                      PingCase{"NoEcho", "--no-echo", {0xAC, 0x3A, 0x00}}),
    [](const ::testing::TestParamInfo<PingCase>& p) { return std::string(p.param.label); });

// Options it cannot use are refused at once with status 2, before a
// pseudo-terminal is offered.
TEST_F(Zt650Sim, BadOptionsAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--profile", "nonesuch"},
        {"--echo", "--profile"},
        {"--units", "-1"},
        {"--units", "99999999999999999999"},
        {"--units", "0"},
        {"--units", "65"},
        {"--exit-after", "soon"},
        {"--units", "2", "--state-file", "/nonexistent-folder/state"},
        {"--units", "2", "--trace", "/nonexistent-folder/trace"},
        {"--lose-reply", "0"},
        {"--pace", "slow"},
        {"--state-file", "/nonexistent-folder/state"},
        {"--state-file", ""},
        {"--bogus"},
    };
    for (const std::vector<std::string>& args : cases) {
        SimProcess bad;
        EXPECT_FALSE(bad.start(args)) << args[0] << " " << args.back();
        EXPECT_EQ(bad.wait_exit(5000), 2) << args[0] << " " << args.back();
    }
}

TEST_F(Zt650Sim, RunUpdateProgramsTheDeviceOverThePty) {
    ASSERT_TRUE(start({"--profile", "en", "--pace", "fast"}));
    EXPECT_EQ(run_update(), CycleOutcome::updated);
    char lines[LOG_LINES][LOG_LINE_SIZE];
    log_snapshot(lines);
    EXPECT_STREQ(lines[0], "USB adapter o.k.");
    EXPECT_STREQ(lines[4], "ZT650_EN ver. 01.09");
    adapter_close();

    ASSERT_EQ(sim.stop(), 0);
    auto state = read_state(state_file);
    EXPECT_EQ(state["unit.s_version"], "0x013F");
    EXPECT_EQ(state["unit.image_committed"], "1");
    EXPECT_EQ(state["unit.image_crc32"], image_crc_text(0));
    EXPECT_EQ(state["unit.session"], "none");
    EXPECT_EQ(number(state, "unit.frames.begin"), 1);
    EXPECT_GE(number(state, "unit.frames.write"), 68); // a retry may repeat one
    EXPECT_GE(number(state, "unit.frames.commit"), 1);
    EXPECT_EQ(number(state, "unit.refusals"), 0);
}

// The whole worker against a unit with an expansion module: the module is
// updated in bridge mode, which ends by the line's silence (a pty carries no
// break); the operator then unplugs the finished unit and the simulator ends
// after that one unit.
TEST_F(Zt650Sim, WorkerUpdatesModuleAndUnitThenTheOperatorTakesTheUnit) {
    ASSERT_TRUE(start(
        {"--profile", "bridge", "--pace", "fast", "--unplug-after", "300", "--exit-after", "1"}));
    static std::vector<std::string> at_question;
    static std::atomic<int> questions{0};
    static std::atomic<bool> exit_posted{false};
    at_question.clear();
    questions = 0;
    exit_posted = false;
    ui_hooks.message_box = [](const char* text, const char*, MessageKind kind) {
        if (kind == MSG_QUESTION_YES_NO && strcmp(text, "Update another device?") == 0) {
            questions++;
            char lines[LOG_LINES][LOG_LINE_SIZE];
            log_snapshot(lines);
            at_question.assign(lines, lines + LOG_LINES);
            return ANSWER_NO;
        }
        return ANSWER_OK;
    };
    ui_hooks.post_exit = [] { exit_posted = true; };

    // A stuck worker is stopped so that the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        uint64_t begin = test_now_ms();
        while (!done && test_now_ms() - begin < 120000)
            pause_ms(50);
        worker_keep_running = false;
    });
    worker_main();
    done = true;
    watchdog.join();

    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(exit_posted);
    ASSERT_EQ(at_question.size(), size_t(LOG_LINES));
    EXPECT_EQ(at_question[8], "Update done o.k.");
    EXPECT_EQ(at_question[9], "Disconnect device please.");

    EXPECT_EQ(sim.wait_exit(10000), 0); // --exit-after 1: the unit was updated and taken away
    auto state = read_state(state_file);
    EXPECT_EQ(state["units_updated"], "1");
    EXPECT_EQ(state["plugged"], "0");
    EXPECT_GE(number(state, "bridge_entries"), 1);
    EXPECT_EQ(state["module.s_version"], "0x013F");
    EXPECT_EQ(state["module.image_committed"], "1");
    EXPECT_EQ(state["module.image_crc32"], image_crc_text(1)); // the module is a ZT650_CZ
    EXPECT_EQ(state["unit.s_version"], "0x013F");
    EXPECT_EQ(state["unit.image_committed"], "1");
    EXPECT_EQ(state["unit.image_crc32"], image_crc_text(0));
}

#ifdef TAVORIN_PATH
// `tavorin --port PTY` in line mode as a user starts it, its answer to the
// closing question already typed; everything it writes goes to `log_path`.
static pid_t start_program(const std::string& pty, const std::string& log_path) {
    int answer[2];
    if (pipe(answer) != 0)
        return -1;
    ssize_t typed = write(answer[1], "n\n", 2);
    close(answer[1]);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(answer[0], 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        execl(TAVORIN_PATH, TAVORIN_PATH, "--port", pty.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(answer[0]);
    return typed == 2 ? pid : -1;
}

// Its exit status once it has ended, or -1 when it is still running after
// limit_ms (it is killed then).
static int wait_program(pid_t pid, int limit_ms) {
    uint64_t begin = test_now_ms();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (test_now_ms() - begin >= uint64_t(limit_ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        pause_ms(50);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct UnitsCase {
    const char* label;
    const char* profile;
    const char* echo_option;
    int units;
    int unit_slot, module_slot; // carried images the unit and its module end up holding
};

class Zt650SimUnits : public Zt650Sim, public ::testing::WithParamInterface<UnitsCase> {};

// Several units on one zt650-sim, each updated at the same time by its own
// program over its own terminal: every unit's flash holds its image,
// committed, in the state file of that unit alone.
TEST_P(Zt650SimUnits, EachUnitIsUpdatedByItsOwnProgram) {
    const UnitsCase& c = GetParam();
    size_t count = size_t(c.units);
    ASSERT_TRUE(start({"--units", std::to_string(c.units), "--profile", c.profile, "--pace", "fast",
                       c.echo_option, "--unplug-after", "300", "--exit-after", "1"},
                      count));
    std::set<std::string> distinct(sim.ptys.begin(), sim.ptys.end());
    EXPECT_EQ(distinct.size(), count);
    // One state file per unit, by its number; none under the bare name.
    for (size_t k = 1; k <= count; k++)
        EXPECT_EQ(read_state(state_file + "." + std::to_string(k))["units"], "1") << k;
    EXPECT_EQ(read_file(state_file), "");

    std::vector<pid_t> programs;
    for (size_t k = 0; k < count; k++)
        programs.push_back(start_program(sim.ptys[k], dir / ("program." + std::to_string(k + 1))));
    for (size_t k = 0; k < count; k++) {
        SCOPED_TRACE("unit " + std::to_string(k + 1));
        ASSERT_GT(programs[k], 0);
        EXPECT_EQ(wait_program(programs[k], 180000), 0);
        std::string log = read_file(dir / ("program." + std::to_string(k + 1)));
        EXPECT_NE(log.find("=== Update done o.k. ==="), std::string::npos) << log;
    }
    // --exit-after 1: it ends once every unit was updated and taken away.
    EXPECT_EQ(sim.wait_exit(20000), 0);

    for (size_t k = 1; k <= count; k++) {
        SCOPED_TRACE("unit " + std::to_string(k));
        auto state = read_state(state_file + "." + std::to_string(k));
        EXPECT_EQ(state["units_updated"], "1");
        EXPECT_EQ(state["unit.s_version"], "0x013F");
        EXPECT_EQ(state["unit.image_committed"], "1");
        EXPECT_EQ(state["unit.image_crc32"], image_crc_text(c.unit_slot));
        EXPECT_EQ(number(state, "unit.commits"), 1);
        EXPECT_EQ(number(state, "unit.frames.begin"), 1);
        if (c.module_slot >= 0) {
            EXPECT_EQ(state["module.s_version"], "0x013F");
            EXPECT_EQ(state["module.image_committed"], "1");
            EXPECT_EQ(state["module.image_crc32"], image_crc_text(c.module_slot));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Zt650SimUnits,
    ::testing::Values(UnitsCase{"ThreeEnWithEcho", "en", "--echo", 3, 0, -1},
                      UnitsCase{"TwoFrWithoutEcho", "fr", "--no-echo", 2, 2, -1},
                      UnitsCase{"TwoBridged", "bridge", "--echo", 2, 0, 1}),
    [](const ::testing::TestParamInfo<UnitsCase>& p) { return std::string(p.param.label); });
#endif
