// tavorin --list run as a user runs it, on umockdev's fake sysfs: which
// adapters it shows, and why one cannot be opened (no permission, held by
// another program), as root and as an unprivileged user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "fake_udev.h"
#include "tools/child_process/child_process.h"

static const int RUN_LIMIT_MS = 20000;
static const char NOBODY[] = "65534";

struct ListRun {
    int status;
    std::string out, err;
};

// Runs tavorin with `args` as root.
static ListRun run_list(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TAVORIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ListRun r;
    r.status = run_program(argv, &r.out, &r.err, RUN_LIMIT_MS);
    return r;
}

// Runs a copy of tavorin as the user nobody (through setpriv). The copy lies
// in the testbed, which nobody may enter; the build tree may lie where
// nobody may not.
static ListRun run_list_as_nobody(FakeUdev* udev, const std::vector<std::string>& args) {
    std::string copy = udev->root + "/tavorin";
    std::string cmd =
        std::string("cp '") + TAVORIN_PATH + "' '" + copy + "' && chmod 755 '" + copy + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    udev->open_to_all_users();
    std::vector<std::string> argv = {"/usr/bin/setpriv", std::string("--reuid=") + NOBODY,
                                     std::string("--regid=") + NOBODY, "--clear-groups", copy};
    argv.insert(argv.end(), args.begin(), args.end());
    ListRun r;
    r.status = run_program(argv, &r.out, &r.err, RUN_LIMIT_MS);
    return r;
}

static const char PERMISSION[] =
    "no: permission denied (join the dialout group or install 99-tavorin-ft232r.rules)";

// Four FT232R adapters and another FTDI chip: one anybody may open, one only
// root may, one whose holder set the exclusive flag (as terminal programs
// do), one another tavorin holds (lock and flag).
class AdapterList : public ::testing::Test {
  protected:
    void SetUp() override {
        open_one = udev.add({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "A10K0001"}, "1-1.4");
        root_only = udev.add({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "A10K0002"}, "1-1.3");
        held = udev.add({"ttyUSB2", 0x0403, 0x6001, "FT232R USB UART", "B20K0003"}, "1-2");
        locked = udev.add({"ttyUSB10", 0x0403, 0x6001, "FT232R USB UART", "B20K0004"}, "3-1");
        udev.add({"ttyUSB3", 0x0403, 0x6015, "FT230X Basic UART", "DK0AB1"}, "1-3");
        ASSERT_EQ(chmod(open_one.pty->slave.c_str(), 0666), 0);
        ASSERT_EQ(chmod(root_only.pty->slave.c_str(), 0600), 0);
        ASSERT_EQ(chmod(held.pty->slave.c_str(), 0666), 0);
        ASSERT_EQ(chmod(locked.pty->slave.c_str(), 0666), 0);

        // Through the node, whose ioctls reach the pseudo-terminal.
        holder = open(held.dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
        other_tavorin = open(locked.dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(other_tavorin, 0);
        ASSERT_EQ(flock(other_tavorin, LOCK_EX | LOCK_NB), 0);
        ASSERT_EQ(ioctl(other_tavorin, TIOCEXCL), 0);
    }
    void TearDown() override {
        for (int fd : {holder, other_tavorin}) {
            if (fd >= 0) {
                ioctl(fd, TIOCNXCL);
                close(fd);
            }
        }
    }

    FakeUdev udev;
    FakeTty open_one, root_only, held, locked;
    int holder = -1, other_tavorin = -1;
};

TEST_F(AdapterList, AsAUserSaysWhichCanBeOpenedAndWhyNot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a program as another user";
    ListRun r = run_list_as_nobody(&udev, {"--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("DEVICE         SERIAL    USB PORT  OPENS\n"
                                 "/dev/ttyUSB0   A10K0001  1-1.4     yes\n"
                                 "/dev/ttyUSB1   A10K0002  1-1.3     ") +
                         PERMISSION +
                         "\n"
                         "/dev/ttyUSB2   B20K0003  1-2       no: in use by another program\n"
                         "/dev/ttyUSB10  B20K0004  3-1       no: in use by another program\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(AdapterList, AsRootHoldersAreStillSeen) {
    ListRun r = run_list({"--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "DEVICE         SERIAL    USB PORT  OPENS\n"
                     "/dev/ttyUSB0   A10K0001  1-1.4     yes\n"
                     "/dev/ttyUSB1   A10K0002  1-1.3     yes\n"
                     "/dev/ttyUSB2   B20K0003  1-2       no: in use by another program\n"
                     "/dev/ttyUSB10  B20K0004  3-1       no: in use by another program\n");
}

TEST_F(AdapterList, LookingLeavesTheHoldersAndTheFreePortsAsTheyWere) {
    ASSERT_EQ(run_list({"--list"}).status, 0);
    // The holders keep their flag and lock; a free port is free to open.
    int exclusive = 0;
    ASSERT_EQ(ioctl(holder, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    int again = open(locked.dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(again, 0);
    EXPECT_NE(flock(again, LOCK_EX | LOCK_NB), 0);
    close(again);
    int free_port = open(open_one.dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(free_port, 0);
    EXPECT_EQ(ioctl(free_port, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_EQ(flock(free_port, LOCK_EX | LOCK_NB), 0);
    close(free_port);
}

struct SerialListCase {
    const char* label;
    std::vector<std::string> args;
    std::string out;
};

// Test listings show the case by its name.
static void PrintTo(const SerialListCase& c, std::ostream* os) {
    *os << c.label;
}

class AdapterListSerial : public AdapterList,
                          public ::testing::WithParamInterface<SerialListCase> {};

TEST_P(AdapterListSerial, ShowsOnlyTheAdaptersTheFilterKeeps) {
    const SerialListCase& c = GetParam();
    ListRun r = run_list(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdapterListSerial,
    ::testing::Values(
        SerialListCase{"OnePrefix",
                       {"--list", "--serial", "A10"},
                       "DEVICE        SERIAL    USB PORT  OPENS\n"
                       "/dev/ttyUSB0  A10K0001  1-1.4     yes\n"
                       "/dev/ttyUSB1  A10K0002  1-1.3     yes\n"},
        SerialListCase{"SeveralPrefixes",
                       {"--serial=B20K0004", "--list", "--serial", "A10K0002"},
                       "DEVICE         SERIAL    USB PORT  OPENS\n"
                       "/dev/ttyUSB1   A10K0002  1-1.3     yes\n"
                       "/dev/ttyUSB10  B20K0004  3-1       no: in use by another program\n"},
        SerialListCase{"NoneKept",
                       {"--list", "--serial", "Q", "--serial", "DK0"},
                       "No FT232R adapter found with a serial number starting with Q or DK0.\n"}),
    [](const ::testing::TestParamInfo<SerialListCase>& p) { return std::string(p.param.label); });

TEST(AdapterListEmpty, SaysSoWhenThereIsNone) {
    FakeUdev udev;
    udev.add_platform_tty("ttyS0");
    udev.add({"ttyUSB0", 0x0403, 0x6015, "FT230X Basic UART", "DK0AB1"}, "1-1");
    ListRun r = run_list({"--list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "No FT232R adapter found.\n");
    EXPECT_EQ(r.err, "");
}
