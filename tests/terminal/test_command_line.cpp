// The command line: help, version, about, usage errors, and --port paths that are
// refused before any screen is drawn.
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"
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
    std::string complaint; // part of the message on standard error
};

// Every profile the simulator knows, as the complaint about another lists them.
static std::string every_profile() {
    std::string list;
    for (const char* name : zt650_profile_names)
        list += (list.empty() ? "" : " ") + std::string(name);
    return list;
}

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
                  "unknown profile: mars (profiles: " + every_profile() + ")"},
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
        // Options that would be ignored, or would change what another means,
        // are refused with both named.
        UsageCase{"EventsWithOneStationCount",
                  {"--events", "--simulate", "--stations", "1"},
                  "--events and --stations exclude each other"},
        UsageCase{"EventsWithRecord",
                  {"--port=/dev/tty", "--events", "--record", "units.csv"},
                  "--events and --record exclude each other"},
        UsageCase{"EventsWithStationTimeout",
                  {"--simulate", "--events", "--station-timeout", "30"},
                  "--events and --station-timeout exclude each other"},
        UsageCase{"EventsWithSecondPort",
                  {"--events", "--port=/dev/tty", "--port=/dev/null"},
                  "--events and a second --port exclude each other"},
        UsageCase{"EventsWithSummary",
                  {"--events", "--summary", "units.csv"},
                  "--summary and --events exclude each other"},
        UsageCase{"OnceAndUnattended",
                  {"--simulate", "--stations", "2", "--once", "--unattended"},
                  "--once and --unattended exclude each other"},
        UsageCase{"SummaryAndPort",
                  {"--summary", "units.csv", "--port=/dev/tty"},
                  "--summary and --port exclude each other"},
        UsageCase{"SummaryAndSimulate",
                  {"--simulate", "--summary=units.csv"},
                  "--summary and --simulate exclude each other"},
        UsageCase{"SummaryAndSerial",
                  {"--summary=units.csv", "--serial", "A1"},
                  "--summary and --serial exclude each other"},
        UsageCase{"SummaryAndList",
                  {"--list", "--summary=units.csv"},
                  "--summary and --list exclude each other"},
        UsageCase{"SummaryAndAll", {"--summary=units.csv", "--all"}, "--summary and --all exclude"},
        UsageCase{"SummaryAndOnce", {"--once", "--summary=units.csv"}, "--summary and --once"},
        UsageCase{"SummaryAndRecord",
                  {"--summary=units.csv", "--record=other.csv"},
                  "--summary and --record exclude each other"},
        UsageCase{"ListAndAll", {"--list", "--all"}, "--list and --all exclude each other"},
        UsageCase{"ListAndUnattended",
                  {"--unattended", "--list", "--serial=A1"},
                  "--list and --unattended exclude each other"},
        UsageCase{"ListAndRecord",
                  {"--list", "--record", "units.csv"},
                  "--list and --record exclude each other"},
        UsageCase{
            "ListAndEvents", {"--list", "--events"}, "--list and --events exclude each other"},
        UsageCase{"StationsWithoutSimulateWithOnce",
                  {"--once", "--stations", "3"},
                  "--stations needs --simulate"},
        UsageCase{"StationTimeoutWithoutABench",
                  {"--station-timeout", "30"},
                  "--station-timeout needs the production bench"},
        UsageCase{"StationTimeoutWithOnePort",
                  {"--port=/dev/tty", "--station-timeout=30"},
                  "--station-timeout needs the production bench"},
        UsageCase{"StationTimeoutWithOneSimulatedDevice",
                  {"--simulate=current", "--station-timeout", "30"},
                  "--station-timeout needs the production bench"},
        // A station says it is alive every 5 seconds: a shorter time-out than
        // two of those would end a working station for one late heartbeat.
        UsageCase{"StationTimeoutBelowTwoHeartbeats",
                  {"--simulate", "--stations", "2", "--station-timeout", "9"},
                  "station time-out must be 10 to 3600 seconds: --station-timeout"},
        UsageCase{"StationTimeoutOfOneSecond",
                  {"--all", "--station-timeout=1"},
                  "station time-out must be 10 to 3600 seconds: --station-timeout=1"},
        UsageCase{"StationTimeoutTooLong",
                  {"--all", "--station-timeout", "3601"},
                  "station time-out must be 10 to 3600 seconds"},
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

// --- Combinations the usage lines, the guide and the tests use are taken:
// with a port that does not exist, getting past the command line shows as
// that port's own complaint, not a usage error.

static const char MISSING_PORT[] = "/no/such/port";

struct AcceptedCase {
    const char* name;
    std::vector<std::string> args;
};

static void PrintTo(const AcceptedCase& c, std::ostream* os) {
    *os << c.name;
}

class Accepted : public testing::TestWithParam<AcceptedCase> {};

TEST_P(Accepted, ReachesThePortCheck) {
    RunResult r = run_tavorin(GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("tavorin: ") + MISSING_PORT + ": no such file\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Accepted,
    testing::Values(
        AcceptedCase{"OnePort", {"--port", MISSING_PORT}},
        AcceptedCase{"PortsOnceRecord",
                     {"--port", MISSING_PORT, "--port", "/no/such/other", "--once", "--record",
                      "units.csv"}},
        AcceptedCase{"PortsUnattendedRecordTimeout",
                     {"--port", MISSING_PORT, "--port", "/no/such/other", "--unattended",
                      "--record", "units.csv", "--station-timeout", "60"}},
        AcceptedCase{"OnePortOnceShortestTimeout",
                     {"--port=" + std::string(MISSING_PORT), "--once", "--station-timeout=10"}},
        AcceptedCase{"OnePortRecord", {"--port", MISSING_PORT, "--record", "units.csv"}},
        // A station, as the bench starts it.
        AcceptedCase{"StationOnce", {"--events", "--port", MISSING_PORT, "--once"}},
        AcceptedCase{"StationUnattended", {"--events", "--port", MISSING_PORT, "--unattended"}}),
    [](const testing::TestParamInfo<AcceptedCase>& p) { return std::string(p.param.name); });

// --- The same device given twice would be two stations fighting over one
// port: refused, naming both paths, however the paths lead to it.

class SameDevice : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(held_terminal_open(&first), 0);
        ASSERT_EQ(held_terminal_open(&second), 0);
        char pattern[] = "/tmp/tavorin-same-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        link = dir + "/link";
        link_to_link = dir + "/link-to-link";
        ASSERT_EQ(symlink(first.path.c_str(), link.c_str()), 0);
        ASSERT_EQ(symlink(link.c_str(), link_to_link.c_str()), 0);
    }
    void TearDown() override {
        unlink(link_to_link.c_str());
        unlink(link.c_str());
        rmdir(dir.c_str());
        held_terminal_close(&first);
        held_terminal_close(&second);
    }
    HeldTerminal first, second;
    std::string dir, link, link_to_link;
};

TEST_F(SameDevice, TwoPathsToOneDeviceAreRefusedNamingBoth) {
    struct Case {
        std::vector<std::string> ports;
        std::string named_first, named_second;
    };
    const std::vector<Case> cases = {
        {{first.path, first.path}, first.path, first.path},
        {{first.path, link}, first.path, link},
        {{link_to_link, first.path}, link_to_link, first.path},
        {{second.path, link, link_to_link}, link, link_to_link},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& p : c.ports)
            args.insert(args.end(), {"--port", p});
        args.push_back("--once");
        RunResult r = run_tavorin(args);
        SCOPED_TRACE(c.named_first + " " + c.named_second);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("tavorin: --port " + c.named_first + " and --port " + c.named_second +
                             " are the same device\n"),
                  std::string::npos)
            << r.err;
    }
}

// Two devices are two stations; a path that leads nowhere is left to the
// check of each port, which tells what is wrong with it.
TEST_F(SameDevice, DistinctDevicesAndMissingPathsAreLeftToThePortCheck) {
    const std::string missing = dir + "/no-such-port";
    for (const std::vector<std::string>& ports :
         {std::vector<std::string>{first.path, second.path, missing},
          std::vector<std::string>{missing, missing}}) {
        std::vector<std::string> args;
        for (const std::string& p : ports)
            args.insert(args.end(), {"--port", p});
        RunResult r = run_tavorin(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tavorin: " + missing + ": no such file\n");
    }
}

// --- What --once exits with, in --help and in the man page alike.

static std::string words_of(const std::string& text) {
    std::istringstream in(text);
    std::string word, words;
    while (in >> word)
        words += (words.empty() ? "" : " ") + word;
    return words;
}

// The man page's text without its requests and escapes.
static std::string man_page_text() {
    std::string path = __FILE__;
    path = path.substr(0, path.rfind("/tests/")) + "/ui/terminal/tavorin.1";
    std::ifstream in(path);
    std::string line, text;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '.') {
            size_t space = line.find(' ');
            line = space == std::string::npos ? "" : line.substr(space + 1);
        }
        for (const char* escape : {"\\fB", "\\fI", "\\fR"}) {
            for (size_t at; (at = line.find(escape)) != std::string::npos;)
                line.erase(at, 3);
        }
        for (size_t at; (at = line.find("\\-")) != std::string::npos;)
            line.erase(at, 1);
        text += line + "\n";
    }
    return text;
}

TEST(CommandLine, HelpAndManPageSayWhatOnceExitsWith) {
    RunResult r = run_tavorin({"--help"});
    ASSERT_EQ(r.status, 0);
    std::string help = words_of(r.out);
    std::string man = words_of(man_page_text());
    ASSERT_NE(man.find("EXIT STATUS"), std::string::npos) << "man page not read";
    std::string man_exit = man.substr(man.find("EXIT STATUS"));
    for (const char* says : {"0 only when every station finished a unit and every one was updated",
                             "a signal, a pulled cable, Exit, or a station that never finished",
                             "4 if any was unsupported", "3 (all up to date)"}) {
        EXPECT_NE(help.find(says), std::string::npos) << says << "\n" << r.out;
        EXPECT_NE(man_exit.find(says), std::string::npos) << says;
    }
}
