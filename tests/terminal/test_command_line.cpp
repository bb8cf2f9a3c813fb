// The command line: help, version, about, usage errors, and --port paths that are
// refused before any screen is drawn.
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sim/zt650.h"
#include "tools/child_process/child_process.h"

static const int RUN_LIMIT_MS = 20000;

struct RunResult {
    int status;
    std::string out, err;
};

static RunResult run_tavorin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TAVORIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r;
    r.status = run_program(argv, &r.out, &r.err, RUN_LIMIT_MS);
    return r;
}

TEST(CommandLine, HelpShowsUsageAndEveryProfile) {
    RunResult r = run_tavorin({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: tavorin [--port PATH] [--simulate[=PROFILE]]", 0), 0u) << r.out;
    for (const char* name : zt650_profile_names)
        EXPECT_NE(r.out.find(std::string(" ") + name), std::string::npos) << name;
    for (const char* option : {"--serial PREFIX", "--list"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_EQ(r.err, "");
}

TEST(CommandLine, VersionIsTheProjectVersion) {
    RunResult r = run_tavorin({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("tavorin ") + PROJECT_VERSION_TEXT + "\n");
}

// The About box's text, as the full screen's box shows it, without a look
// for an adapter: a port that could not be used is not even checked.
TEST(CommandLine, AboutPrintsTheAboutBoxText) {
    const std::string about = "TAVORIN, Version 1.2\n"
                              "Firmware updater for ZT650 devices\n"
                              "\n"
                              "Firmware update:\n"
                              "  ZT650_EN ver. 01.09\n"
                              "  ZT650_CZ ver. 01.09\n"
                              "  ZT650_FR ver. 01.09\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--about"},
          std::vector<std::string>{"--about", "--port", "/no/such/port"}}) {
        RunResult r = run_tavorin(args);
        EXPECT_EQ(r.status, 0) << args.size();
        EXPECT_EQ(r.out, about) << args.size();
        EXPECT_EQ(r.err, "") << args.size();
    }
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* complaint; // part of the message on standard error
};

// Test listings show the case by its name.
static void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class UsageError : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, IsRefusedWithStatus2) {
    const UsageCase& c = GetParam();
    RunResult r = run_tavorin(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("tavorin: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a control character reached the terminal";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageError,
    testing::Values(
        UsageCase{"UnknownOption", {"--bogus"}, "unknown option: --bogus"},
        UsageCase{"UnknownProfile",
                  {"--simulate=mars"},
                  "unknown profile: mars (profiles: en cz fr current newer foreign bridge "
                  "bridge-current)"},
        UsageCase{"EmptyProfile", {"--simulate="}, "option needs a profile name: --simulate="},
        UsageCase{"ControlCharactersAreShownNotObeyed",
                  {"--simulate=a\x1b]0;x\x07"},
                  "unknown profile: a\\x1B]0;x\\x07 ("},
        UsageCase{"LongProfile", {"--simulate=" + std::string(5000, 'p')}, "unknown profile: ppp"},
        UsageCase{"EmptyPort", {"--port="}, "option needs a path: --port="},
        UsageCase{"PortWithoutPath", {"--port"}, "needs a path"},
        UsageCase{"StrayArgument", {"ttyUSB0"}, "unexpected argument: ttyUSB0"},
        UsageCase{"PortAndSimulate", {"--port=/dev/tty", "--simulate"}, "exclude each other"},
        UsageCase{"SerialWithoutPrefix", {"--serial"}, "option needs a serial number prefix"},
        UsageCase{"EmptySerial", {"--serial="}, "option needs a serial number prefix: --serial="},
        UsageCase{"SerialAndPort",
                  {"--serial", "A1", "--port=/dev/tty"},
                  "--serial and --port exclude each other"},
        UsageCase{"SerialAndSimulate",
                  {"--simulate", "--serial=A1"},
                  "--serial and --simulate exclude each other"},
        UsageCase{
            "ListAndPort", {"--list", "--port=/dev/tty"}, "--list and --port exclude each other"},
        UsageCase{"ListAndSimulate",
                  {"--simulate=en", "--list"},
                  "--list and --simulate exclude each other"},
        UsageCase{"ListTakesNoValue", {"--list=all"}, "unknown option: --list=all"},
        UsageCase{"TooManySerialPrefixes", std::vector<std::string>(17, "--serial=A"),
                  "too many serial number prefixes"},
        UsageCase{"StationsWithoutSimulate", {"--stations", "2"}, "--stations needs --simulate"},
        UsageCase{
            "NoStations", {"--simulate", "--stations=0"}, "number of stations must be 1 to 32"},
        UsageCase{"TooManyStations",
                  {"--simulate", "--stations", "33"},
                  "number of stations must be 1 to 32"},
        UsageCase{"StationsNotANumber",
                  {"--simulate", "--stations", "2x"},
                  "number of stations must be 1 to 32: --stations"},
        UsageCase{
            "AllAndPort", {"--all", "--port=/dev/tty"}, "--all and --port exclude each other"},
        UsageCase{"EventsWithSeveralStations",
                  {"--events", "--simulate", "--stations", "2"},
                  "--events drives one station"},
        UsageCase{"EventsWithAll", {"--events", "--all"}, "--events drives one station"},
        UsageCase{"RecordWithoutFile", {"--record"}, "option needs a file: --record"},
        UsageCase{"OnceTakesNoValue", {"--once=1"}, "unknown option: --once=1"},
        UsageCase{"NamesAreNotShortened", {"--sim"}, "unknown option: --sim"},
        UsageCase{"ShortHelpStandsAlone", {"-hh"}, "unknown option: -hh"}),
    [](const testing::TestParamInfo<UsageCase>& p) { return std::string(p.param.name); });

// --port paths that cannot be a serial port: told on standard error as
// "tavorin: PATH: REASON", status 2, nothing on standard output (so no screen
// was started).
struct BadPortCase {
    const char* name;
    const char* path; // relative to a fresh temporary directory
    const char* reason;
};

// Test listings show the case by its name.
static void PrintTo(const BadPortCase& c, std::ostream* os) {
    *os << c.name;
}

class BadPort : public testing::TestWithParam<BadPortCase> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavorin-port-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        int fd = open((dir + "/plain-file").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(mkdir((dir + "/a-directory").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo((dir + "/a-fifo").c_str(), 0644), 0);
    }
    void TearDown() override {
        unlink((dir + "/a-fifo").c_str());
        unlink((dir + "/plain-file").c_str());
        rmdir((dir + "/a-directory").c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_P(BadPort, IsRefusedBeforeTheScreen) {
    const BadPortCase& c = GetParam();
    std::string path = c.path[0] == '/' ? c.path : dir + "/" + c.path;
    if (c.path[0] == 0)
        path = dir + "/" + std::string(5000, 'a');
    for (const char* form : {"separate", "joined"}) {
        std::vector<std::string> args = form[0] == 's' ? std::vector<std::string>{"--port", path}
                                                       : std::vector<std::string>{"--port=" + path};
        RunResult r = run_tavorin(args);
        EXPECT_EQ(r.status, 2) << form;
        EXPECT_EQ(r.out, "") << form;
        EXPECT_EQ(r.err, "tavorin: " + path + ": " + c.reason + "\n") << form;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadPort,
    testing::Values(BadPortCase{"Missing", "no-such-port", "no such file"},
                    BadPortCase{"RegularFile", "plain-file", "not a terminal device"},
                    BadPortCase{"Directory", "a-directory", "is a directory"},
                    BadPortCase{"CharacterDeviceNotATerminal", "/dev/null",
                                "not a terminal device"},
                    // Opening a named pipe would wait for a writer for ever.
                    BadPortCase{"NamedPipe", "a-fifo", "not a terminal device"},
                    BadPortCase{"PathTooLong", "", "File name too long"}),
    [](const testing::TestParamInfo<BadPortCase>& p) { return std::string(p.param.name); });
