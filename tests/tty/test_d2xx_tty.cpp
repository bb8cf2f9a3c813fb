// The tty backend against pseudo-terminals opened by the test. Its search
// through udev is in test_ft232r_finder.cpp.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include "tty_backend_fixture.h"
#include "tty_helpers.h"

TEST_F(TtyBackend, PortByPathIsTheOneListedAdapter) {
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    d2xx_tty_set_port(pty.slave.c_str());

    FT_DWORD n = 0;
    ASSERT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    ASSERT_EQ(n, 1u);
    FT_DEVICE_LIST_INFO_NODE nodes[2] = {};
    FT_DWORD listed = 2;
    ASSERT_EQ(d2xx.FT_GetDeviceInfoList(nodes, &listed), FT_OK);
    ASSERT_EQ(listed, 1u);
    EXPECT_EQ(nodes[0].ID, 0x04036001u); // never 0: the link would take it as not ready
    EXPECT_STREQ(nodes[0].Description, "FT232R USB UART");

    EXPECT_NE(open_adapter(), nullptr);

    // A port that is not there lists nothing and opens nothing.
    d2xx_tty_set_port("/dev/no-such-tavorin-port");
    ASSERT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);
    FT_STATUS s = FT_OK;
    EXPECT_EQ(open_adapter(&s), nullptr);
    EXPECT_NE(s, FT_OK);
}

TEST_F(TtyBackend, LineIsSetUpRawAt38400EightNoneOneWithoutFlowControl) {
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    d2xx_tty_set_port(pty.slave.c_str());
    // Start from settings that the backend must undo.
    termios t = {};
    tcgetattr(pty.master, &t);
    t.c_lflag |= ICANON | ECHO;
    t.c_cflag |= CRTSCTS | PARENB;
    t.c_iflag |= IXON | IXOFF;
    cfsetspeed(&t, B9600);
    tcsetattr(pty.master, TCSANOW, &t);

    FT_HANDLE h = open_adapter();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d2xx.FT_SetFlowControl(h, FT_FLOW_NONE, 0, 0), FT_OK);
    EXPECT_EQ(d2xx.FT_SetDataCharacteristics(h, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
    EXPECT_EQ(d2xx.FT_SetBaudRate(h, 38400), FT_OK);
    // A pseudo-terminal has no latency timer and cannot carry a break: both
    // succeed quietly, as does the event character.
    EXPECT_EQ(d2xx.FT_SetLatencyTimer(h, 4), FT_OK);
    EXPECT_EQ(d2xx.FT_SetChars(h, 13, 1, 0, 0), FT_OK);
    EXPECT_EQ(d2xx.FT_SetBreakOn(h), FT_OK);
    EXPECT_EQ(d2xx.FT_SetBreakOff(h), FT_OK);

    // The master reads the slave's settings.
    ASSERT_EQ(tcgetattr(pty.master, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B38400));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    // A rate the backend cannot set is refused, and leaves the line as it was.
    EXPECT_NE(d2xx.FT_SetBaudRate(h, 12345), FT_OK);
    ASSERT_EQ(tcgetattr(pty.master, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));
}

TEST_F(TtyBackend, WritesReadsAndCountsWaitingBytes) {
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    d2xx_tty_set_port(pty.slave.c_str());
    FT_HANDLE h = open_adapter();
    ASSERT_NE(h, nullptr);

    // A frame as long as the longest image frame, every byte value in it.
    std::vector<uint8_t> frame(2078);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = uint8_t(i * 7 + 3);
    FT_DWORD put = 0;
    ASSERT_EQ(d2xx.FT_Write(h, frame.data(), FT_DWORD(frame.size()), &put), FT_OK);
    EXPECT_EQ(put, frame.size());
    EXPECT_EQ(pty.read_bytes(frame.size()), frame);

    // Bytes from the far side, including CR and LF, come through untouched.
    const uint8_t reply[] = {0xAD, 0x3A, 0x0D, 0x0A, 0x00, 0xFF, 0x11, 0x13, 0x03, 0x7F};
    ASSERT_EQ(write(pty.master, reply, sizeof reply), ssize_t(sizeof reply));
    ASSERT_EQ(wait_rx(h, sizeof reply), sizeof reply);
    uint8_t got[64] = {};
    FT_DWORD n = 0;
    ASSERT_EQ(d2xx.FT_Read(h, got, 4, &n), FT_OK);
    EXPECT_EQ(n, 4u);
    FT_DWORD rx = 0, tx = 0, ev = 0;
    EXPECT_EQ(d2xx.FT_GetStatus(h, &rx, &tx, &ev), FT_OK);
    EXPECT_EQ(rx, sizeof reply - 4);
    ASSERT_EQ(d2xx.FT_Read(h, got + 4, rx, &n), FT_OK);
    EXPECT_EQ(n, sizeof reply - 4);
    EXPECT_EQ(std::vector<uint8_t>(got, got + sizeof reply),
              std::vector<uint8_t>(reply, reply + sizeof reply));

    // Nothing waiting: a read returns at once with nothing.
    EXPECT_EQ(d2xx.FT_Read(h, got, 1, &n), FT_OK);
    EXPECT_EQ(n, 0u);
}

TEST_F(TtyBackend, ClosedFarSideMakesEveryCallFail) {
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    d2xx_tty_set_port(pty.slave.c_str());
    FT_HANDLE h = open_adapter();
    ASSERT_NE(h, nullptr);
    FT_DWORD type = 0, id = 0;
    char serial[16], description[64];
    ASSERT_EQ(d2xx.FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(id, 0x04036001u);

    const uint8_t pending[] = {1, 2, 3};
    ASSERT_EQ(write(pty.master, pending, sizeof pending), ssize_t(sizeof pending));
    ASSERT_EQ(wait_rx(h, 3), 3u);
    pty.close_master();

    EXPECT_NE(d2xx.FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_OK);
    FT_DWORD rx = 99, tx = 99, ev = 99;
    EXPECT_NE(d2xx.FT_GetStatus(h, &rx, &tx, &ev), FT_OK);
    EXPECT_EQ(rx, 0u); // a failed status reads as nothing waiting
    uint8_t buffer[8];
    FT_DWORD n = 99;
    EXPECT_NE(d2xx.FT_Read(h, buffer, 1, &n), FT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(d2xx.FT_Write(h, buffer, 1, &n), FT_OK);
    EXPECT_NE(d2xx.FT_SetBaudRate(h, 38400), FT_OK);

    // Closing releases the handle; afterwards it is refused like any stale one.
    EXPECT_EQ(d2xx.FT_Close(h), FT_OK);
    opened.clear();
    EXPECT_NE(d2xx.FT_Close(h), FT_OK);
    EXPECT_NE(d2xx.FT_GetStatus(h, &rx, &tx, &ev), FT_OK);
    EXPECT_EQ(rx, 0u);
}

TEST_F(TtyBackend, HandleOfAClosedOpenNeverReachesALaterOne) {
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    d2xx_tty_set_port(pty.slave.c_str());
    FT_HANDLE first = open_adapter();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(d2xx.FT_Close(first), FT_OK);
    opened.clear();
    FT_HANDLE second = open_adapter();
    ASSERT_NE(second, nullptr);

    uint8_t byte = 0x55;
    FT_DWORD n = 0;
    EXPECT_NE(d2xx.FT_Write(first, &byte, 1, &n), FT_OK);
    EXPECT_TRUE(pty.drain().empty());
    EXPECT_EQ(d2xx.FT_Write(second, &byte, 1, &n), FT_OK);
    EXPECT_EQ(pty.read_bytes(1), std::vector<uint8_t>{0x55});
}

TEST_F(TtyBackend, PortHeldByAnotherOpenIsRefusedWithAHint) {
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    d2xx_tty_set_port(pty.slave.c_str());
    FT_HANDLE first = open_adapter();
    ASSERT_NE(first, nullptr);

    FT_STATUS s = FT_OK;
    EXPECT_EQ(open_adapter(&s), nullptr);
    EXPECT_NE(s, FT_OK);
    EXPECT_EQ(std::string(adapter_open_hint), pty.slave + " is in use by another program");
    EXPECT_LT(strlen(adapter_open_hint), 100u);

    // Once the holder lets go, the port opens again.
    ASSERT_EQ(d2xx.FT_Close(first), FT_OK);
    opened.clear();
    EXPECT_NE(open_adapter(), nullptr);
}

// TIOCEXCL as the tty reports it: 1 set, 0 clear, -1 when it cannot be read.
static int exclusive_flag(int fd) {
    int flag = -1;
    return ioctl(fd, TIOCGEXCL, &flag) == 0 ? flag : -1;
}

// The end of the program clears the flag of the port it holds while the test
// keeps the tty open (as a simulator or a modem manager would), and takes no
// port afterwards. A release is for good, so it runs in a child process; each
// step that goes wrong there is one bit of its exit status.
TEST_F(TtyBackend, ReleaseClearsTheExclusiveFlagForGood) {
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    int held = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(exclusive_flag(held), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failed = 0;
        d2xx_tty_set_port(pty.slave.c_str());
        FT_HANDLE h = open_adapter();
        if (!h || exclusive_flag(held) != 1)
            failed |= 1;
        d2xx_tty_release_ports();
        if (exclusive_flag(held) != 0)
            failed |= 2;
        FT_STATUS s = FT_OK;
        if (open_adapter(&s) || s == FT_OK)
            failed |= 4;
        // The released descriptor is closed once: a file opened since (it
        // may have its number) stays open through FT_Close.
        int later = open("/dev/null", O_RDONLY);
        if (h)
            d2xx.FT_Close(h);
        if (later < 0 || fcntl(later, F_GETFD) < 0)
            failed |= 8;
        _exit(failed);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0)
        << "bits: 1 not opened exclusively, 2 flag kept, 4 opened after the release, "
           "8 closed twice";
    EXPECT_EQ(exclusive_flag(held), 0);
    close(held);
}

// A path is kept whole or not at all: one cut short would name another file.
TEST_F(TtyBackend, PortPathTooLongForAFileNameIsRefused) {
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    ASSERT_EQ(d2xx_tty_set_port(pty.slave.c_str()), 0);
    std::string too_long = pty.slave + "/" + std::string(PATH_MAX, 'a');
    EXPECT_NE(d2xx_tty_set_port(too_long.c_str()), 0);

    // The refused path left the port as it was.
    FT_DWORD n = 99;
    ASSERT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_NE(open_adapter(), nullptr);
}

TEST_F(TtyBackend, PortWithoutPermissionGivesTheHint) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens a file of mode 000";
    TempDir dir;
    std::string path = dir / "ttyUSB0";
    ASSERT_TRUE(write_file(path, ""));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    d2xx_tty_set_port(path.c_str());
    FT_STATUS s = FT_OK;
    EXPECT_EQ(open_adapter(&s), nullptr);
    std::string hint = adapter_open_hint;
    EXPECT_NE(hint.find("No permission for " + path), std::string::npos) << hint;
    EXPECT_NE(hint.find("dialout"), std::string::npos) << hint;
    EXPECT_NE(hint.find(D2XX_TTY_UDEV_RULE), std::string::npos) << hint;
}

// ---------------------------------------------------------------------------
// The check before start-up

struct CheckCase {
    const char* label;
    const char* kind; // "missing", "file", "dir", "pty"
    int result;
    const char* why;
};

class CheckPort : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckPort, SaysWhyAPathCannotServe) {
    const CheckCase& c = GetParam();
    TempDir dir;
    PtyPair pty;
    std::string path = dir / "port";
    if (strcmp(c.kind, "file") == 0)
        ASSERT_TRUE(write_file(path, "not a tty\n"));
    else if (strcmp(c.kind, "dir") == 0)
        ASSERT_TRUE(make_dirs(path));
    else if (strcmp(c.kind, "pty") == 0)
        path = pty.slave;
    char why[128] = "unchanged";
    EXPECT_EQ(d2xx_tty_check_port(path.c_str(), why, sizeof why) != 0, c.result != 0);
    EXPECT_STREQ(why, c.why);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckPort,
    ::testing::Values(CheckCase{"Missing", "missing", 1, "no such file"},
                      CheckCase{"RegularFile", "file", 1, "not a terminal device"},
                      CheckCase{"Directory", "dir", 1, "is a directory"},
                      CheckCase{"PseudoTerminal", "pty", 0, ""}),
    [](const ::testing::TestParamInfo<CheckCase>& p) { return std::string(p.param.label); });

// The look that --list takes: the checks above, and whether another program
// holds the port. Root opens a port with the exclusive flag set and must
// read the flag; anybody else is refused by the open itself.
struct OpenCheckCase {
    const char* label;
    const char* kind; // "missing", "file", "free", "exclusive", "locked"
    PortCheck expected;
    const char* why;
};

class CheckOpen : public ::testing::TestWithParam<OpenCheckCase> {};

TEST_P(CheckOpen, TellsAFreePortFromOneAnotherProgramHolds) {
    const OpenCheckCase& c = GetParam();
    TempDir dir;
    PtyPair pty;
    std::string path = dir / "port";
    int holder = -1;
    if (strcmp(c.kind, "file") == 0) {
        ASSERT_TRUE(write_file(path, "not a tty\n"));
    } else if (strcmp(c.kind, "missing") != 0) {
        path = pty.slave;
        if (strcmp(c.kind, "free") != 0) {
            holder = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            ASSERT_GE(holder, 0);
            if (strcmp(c.kind, "locked") == 0)
                ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
            else
                ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
        }
    }
    char why[128] = "unchanged";
    PortCheck got = d2xx_tty_check_open(path.c_str(), why, sizeof why);
    EXPECT_EQ(int(got), int(c.expected));
    EXPECT_STREQ(why, c.why);
    // The holder keeps its hold; a free port stays free.
    if (holder >= 0) {
        int exclusive = 0;
        ASSERT_EQ(ioctl(holder, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, strcmp(c.kind, "exclusive") == 0 ? 1 : 0);
        ioctl(holder, TIOCNXCL);
        close(holder);
    } else if (strcmp(c.kind, "free") == 0) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOpen,
    ::testing::Values(
        OpenCheckCase{"Missing", "missing", PortCheck::missing, "no such file"},
        OpenCheckCase{"RegularFile", "file", PortCheck::not_terminal, "not a terminal device"},
        OpenCheckCase{"Free", "free", PortCheck::usable, ""},
        OpenCheckCase{"ExclusiveFlag", "exclusive", PortCheck::in_use, "in use by another program"},
        OpenCheckCase{"Locked", "locked", PortCheck::in_use, "in use by another program"}),
    [](const ::testing::TestParamInfo<OpenCheckCase>& p) { return std::string(p.param.label); });
