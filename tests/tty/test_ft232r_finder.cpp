// Finding the adapters through udev, on umockdev's fake sysfs: the tty
// backend's device list and open by description, the FT232R adapters with
// their serial numbers and USB ports, the serial filter, and the monitor.
#include <gtest/gtest.h>

#include <poll.h>

#include "adapter/ft232r_finder.h"
#include "fake_udev.h"
#include "tty_backend_fixture.h"
#include "tty_helpers.h"

// ---------------------------------------------------------------------------
// The tty backend's search

// A tree shaped like the kernel's: the USB device with idVendor, its
// interface, the driver's usb-serial port and the tty, whose device node
// leads to a pseudo-terminal of its own; and a tty that is not on USB.
class FakeSysfs : public TtyBackend {
  protected:
    void SetUp() override {
        TtyBackend::SetUp();
        udev.add_platform_tty("ttyS0");
    }

    // Adds a USB serial tty on the next USB port; returns the
    // pseudo-terminal behind its node.
    PtyPair* add(const FakeUsbTty& t) {
        FakeTty tty = udev.add(t, "1-" + std::to_string(ttys.size() + 1));
        ttys.push_back(tty);
        return tty.pty;
    }

    FakeUdev udev;
    std::vector<FakeTty> ttys;
};

static const FakeUsbTty FT230X = {"ttyUSB0", 0x0403, 0x6015, "FT230X Basic UART", "DK0AB1"};
static const FakeUsbTty FT232R = {"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "A10K1234"};
static const FakeUsbTty PROLIFIC = {"ttyUSB2", 0x067b, 0x2303, "USB-Serial Controller", ""};

TEST_F(FakeSysfs, DeviceListCountsFtdiDevicesOnly) {
    add(FT230X);
    add(FT232R);
    add(PROLIFIC);
    FT_DWORD n = 0;
    ASSERT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    ASSERT_EQ(n, 2u);
    FT_DEVICE_LIST_INFO_NODE nodes[4] = {};
    FT_DWORD listed = n;
    ASSERT_EQ(d2xx.FT_GetDeviceInfoList(nodes, &listed), FT_OK);
    ASSERT_EQ(listed, 2u);
    EXPECT_EQ(nodes[0].ID, 0x04036015u);
    EXPECT_STREQ(nodes[0].Description, "FT230X Basic UART");
    EXPECT_EQ(nodes[1].ID, 0x04036001u);
    EXPECT_STREQ(nodes[1].Description, "FT232R USB UART");
    EXPECT_STREQ(nodes[1].SerialNumber, "A10K1234");
    EXPECT_EQ(nodes[1].Type, FT_DWORD(FT_DEVICE_232R));
}

TEST_F(FakeSysfs, NothingAttachedListsNothing) {
    FT_DWORD n = 99;
    ASSERT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);
    FT_STATUS s = FT_OK;
    EXPECT_EQ(open_adapter(&s), nullptr);
    EXPECT_EQ(s, FT_STATUS(FT_DEVICE_NOT_FOUND));
}

// The list is kept between calls, and made again when udev tells of a tty
// coming or going.
TEST_F(FakeSysfs, DeviceListFollowsCablesPluggedInAndPulledOut) {
    FT_DWORD n = 99;
    ASSERT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);
    add(FT232R); // the testbed sends udev's add events
    ASSERT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 1u);
    add(FT230X);
    ASSERT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_NE(open_adapter(), nullptr);

    udev.uevent(ttys[0], "remove");
    udev.remove(ttys[0]);
    ASSERT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 1u);
    FT_DEVICE_LIST_INFO_NODE nodes[2] = {};
    FT_DWORD listed = 2;
    ASSERT_EQ(d2xx.FT_GetDeviceInfoList(nodes, &listed), FT_OK);
    ASSERT_EQ(listed, 1u);
    EXPECT_STREQ(nodes[0].Description, "FT230X Basic UART");
}

struct OpenCase {
    const char* label;
    std::vector<FakeUsbTty> ttys;
    std::vector<const char*> serial_prefixes; // --serial
    int opened; // index into ttys of the one that must be opened, -1 for none
};

class FakeSysfsOpen : public FakeSysfs, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(FakeSysfsOpen, OpensTheFirstFt232rByItsProductText) {
    const OpenCase& c = GetParam();
    std::vector<PtyPair*> ptys_of;
    for (const FakeUsbTty& t : c.ttys)
        ptys_of.push_back(add(t));
    SerialFilter filter = {};
    for (const char* prefix : c.serial_prefixes)
        filter.prefixes[filter.count++] = prefix;
    d2xx_tty_set_serial_filter(&filter);

    FT_STATUS s = FT_OK;
    FT_HANDLE h = open_adapter(&s);
    if (c.opened < 0) {
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(s, FT_STATUS(FT_DEVICE_NOT_FOUND));
        return;
    }
    ASSERT_NE(h, nullptr);
    uint8_t byte = 0xA5;
    FT_DWORD n = 0;
    ASSERT_EQ(d2xx.FT_Write(h, &byte, 1, &n), FT_OK);
    for (size_t i = 0; i < ptys_of.size(); i++) {
        std::vector<uint8_t> got = ptys_of[i]->drain();
        if (int(i) == c.opened)
            EXPECT_EQ(got, std::vector<uint8_t>{0xA5}) << c.ttys[i].name;
        else
            EXPECT_TRUE(got.empty()) << c.ttys[i].name << " was written to";
    }
}

static const FakeUsbTty FT232R_A = {"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "A10K0001"};
static const FakeUsbTty FT232R_B = {"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "B20K0002"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeSysfsOpen,
    ::testing::Values(OpenCase{"Ft232rAmongOthers", {FT230X, FT232R, PROLIFIC}, {}, 1},
                      OpenCase{"OtherFtdiProductIsNotOpened", {FT230X, PROLIFIC}, {}, -1},
                      OpenCase{"ProductTextMustMatchExactly",
                               {{"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART2", "X"}},
                               {},
                               -1},
                      OpenCase{"NameOrderCountsNumbers",
                               {{"ttyUSB10", 0x0403, 0x6001, "FT232R USB UART", "B"},
                                {"ttyUSB9", 0x0403, 0x6001, "FT232R USB UART", "A"}},
                               {},
                               1},
                      OpenCase{"SerialFilterSkipsTheFirst", {FT232R_A, FT232R_B}, {"B2"}, 1},
                      OpenCase{"AnyOfSeveralPrefixes", {FT232R_A, FT232R_B}, {"Q", "A10"}, 0},
                      OpenCase{"SerialFilterKeepsNone", {FT232R_A, FT232R_B}, {"A10K0002"}, -1}),
    [](const ::testing::TestParamInfo<OpenCase>& p) { return std::string(p.param.label); });

TEST_F(FakeSysfs, LatencyTimerIsWrittenToTheDriver) {
    add(FT232R);
    FT_HANDLE h = open_adapter();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(d2xx.FT_SetLatencyTimer(h, 4), FT_OK);
    EXPECT_EQ(read_file(udev.in_testbed(ttys[0].port) + "/latency_timer"), "4\n");
}

TEST_F(FakeSysfs, DeviceIsGoneOnceItsSysfsNodeVanishes) {
    add(FT232R);
    FT_HANDLE h = open_adapter();
    ASSERT_NE(h, nullptr);
    FT_DWORD type = 0, id = 0;
    char serial[16] = "", description[64] = "";
    ASSERT_EQ(d2xx.FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(id, 0x04036001u);
    EXPECT_STREQ(serial, "A10K1234");
    EXPECT_STREQ(description, "FT232R USB UART");

    udev.remove(ttys[0]);
    EXPECT_NE(d2xx.FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_OK);
    uint8_t byte = 0;
    FT_DWORD n = 0;
    EXPECT_NE(d2xx.FT_Write(h, &byte, 1, &n), FT_OK);
}

// A port named by path that is an adapter keeps the adapter's USB identity.
TEST_F(FakeSysfs, PortByPathOfAnAdapterKeepsItsSerialNumber) {
    add(FT232R);
    d2xx_tty_set_port("/dev/ttyUSB1");
    FT_HANDLE h = open_adapter();
    ASSERT_NE(h, nullptr);
    FT_DWORD type = 0, id = 0;
    char serial[16] = "", description[64] = "";
    ASSERT_EQ(d2xx.FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(id, 0x04036001u);
    EXPECT_STREQ(serial, "A10K1234");
}

// ---------------------------------------------------------------------------
// The FT232R adapters

class Finder : public ::testing::Test {
  protected:
    FakeUdev udev;
};

TEST_F(Finder, GivesEachAdapterItsNodeSerialNumberAndUsbPort) {
    udev.add_platform_tty("ttyS0");
    udev.add({"ttyUSB3", 0x0403, 0x6001, "FT232R USB UART", "A10K0003"}, "1-1.4");
    udev.add(FT230X, "1-2");
    FakeTty first = udev.add({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "A10K0001"}, "2-1");

    TtyDevice found[MAX_TTY_DEVICES];
    ASSERT_EQ(ft232r_find(nullptr, found, MAX_TTY_DEVICES), 2);
    EXPECT_STREQ(found[0].name, "ttyUSB1");
    EXPECT_STREQ(found[0].dev_path, "/dev/ttyUSB1");
    EXPECT_STREQ(found[0].serial, "A10K0001");
    EXPECT_STREQ(found[0].usb_path, "2-1");
    EXPECT_EQ(found[0].sysfs_node, first.syspath);
    EXPECT_EQ(found[0].port_node, first.port);
    EXPECT_EQ(found[0].id, 0x04036001u);
    EXPECT_STREQ(found[1].name, "ttyUSB3");
    EXPECT_STREQ(found[1].serial, "A10K0003");
    EXPECT_STREQ(found[1].usb_path, "1-1.4");

    // Every FTDI tty, for the driver's device list.
    ASSERT_EQ(ftdi_find_ttys(found, MAX_TTY_DEVICES), 3);
    EXPECT_STREQ(found[0].name, "ttyUSB0");
    EXPECT_STREQ(found[0].description, "FT230X Basic UART");

    // No more than asked for.
    EXPECT_EQ(ft232r_find(nullptr, found, 1), 1);
}

// Serial numbers as long as a USB string descriptor holds (126 UTF-16 code
// units, here each three bytes of UTF-8) are kept whole: adapters whose
// serial numbers differ only past the first sixteen characters are told
// apart, by the filter too.
TEST_F(Finder, KeepsLongSerialNumbersWhole) {
    const std::string shared = "BENCH-7-STATION-0";
    const std::string first = shared + "1", second = shared + "2";
    std::string longest;
    for (int i = 0; i < 126; i++)
        longest += "\u20ac";
    ASSERT_EQ(longest.size(), 378u);
    const std::string longer = longest + "x"; // the filter keeps pointers: it must outlive them
    udev.add({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", first.c_str()}, "1-1");
    udev.add({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", second.c_str()}, "1-2");
    udev.add({"ttyUSB2", 0x0403, 0x6001, "FT232R USB UART", longest.c_str()}, "1-3");

    struct Case {
        std::vector<const char*> prefixes;
        std::vector<std::string> kept; // serial numbers, in name order
    };
    const Case cases[] = {
        {{}, {first, second, longest}},
        {{second.c_str()}, {second}},
        {{shared.c_str()}, {first, second}},
        {{longest.c_str()}, {longest}},
        {{longer.c_str()}, {}},
    };
    for (const Case& c : cases) {
        SerialFilter filter = {};
        for (const char* prefix : c.prefixes)
            filter.prefixes[filter.count++] = prefix;
        TtyDevice found[MAX_TTY_DEVICES];
        int n = ft232r_find(&filter, found, MAX_TTY_DEVICES);
        std::vector<std::string> serials;
        for (int i = 0; i < n; i++)
            serials.push_back(found[i].serial);
        EXPECT_EQ(serials, c.kept) << (c.prefixes.empty() ? "no filter" : c.prefixes[0]);
    }
}

struct FilterCase {
    const char* label;
    std::vector<const char*> prefixes;
    std::vector<const char*> kept; // serial numbers, in name order
};

class SerialFilterCases : public Finder, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(SerialFilterCases, KeepsAdaptersWhoseSerialStartsWithAPrefix) {
    const FilterCase& c = GetParam();
    udev.add({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "A10K0001"}, "1-1");
    udev.add({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "A20K0002"}, "1-2");
    udev.add({"ttyUSB2", 0x0403, 0x6001, "FT232R USB UART", "B10K0003"}, "1-3");
    udev.add({"ttyUSB3", 0x0403, 0x6001, "FT232R USB UART", ""}, "1-4");
    SerialFilter filter = {};
    for (const char* prefix : c.prefixes)
        filter.prefixes[filter.count++] = prefix;
    TtyDevice found[MAX_TTY_DEVICES];
    int n = ft232r_find(&filter, found, MAX_TTY_DEVICES);
    std::vector<std::string> serials;
    for (int i = 0; i < n; i++)
        serials.push_back(found[i].serial);
    EXPECT_EQ(serials, std::vector<std::string>(c.kept.begin(), c.kept.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialFilterCases,
    ::testing::Values(FilterCase{"NoPrefixKeepsAll", {}, {"A10K0001", "A20K0002", "B10K0003", ""}},
                      FilterCase{"OnePrefix", {"A"}, {"A10K0001", "A20K0002"}},
                      FilterCase{"SeveralPrefixes", {"B1", "A2"}, {"A20K0002", "B10K0003"}},
                      FilterCase{"WholeSerialIsAPrefix", {"A10K0001"}, {"A10K0001"}},
                      FilterCase{"LongerThanTheSerial", {"A10K00011"}, {}},
                      FilterCase{"CaseCounts", {"a10"}, {}}),
    [](const ::testing::TestParamInfo<FilterCase>& p) { return std::string(p.param.label); });

// ---------------------------------------------------------------------------
// The monitor

// The next event that concerns an adapter, waiting for it with a generous
// limit; none when none came.
static AdapterChange next_change(Ft232rMonitor* m, TtyDevice* out, int limit_ms = WAIT_LIMIT_MS) {
    uint64_t start = test_now_ms();
    while (test_now_ms() - start < uint64_t(limit_ms)) {
        pollfd pfd = {ft232r_monitor_fd(m), POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0)
            continue;
        AdapterChange c = ft232r_monitor_read(m, out);
        if (c != AdapterChange::none)
            return c;
    }
    return AdapterChange::none;
}

// Whatever is still waiting after a short while.
static AdapterChange drain_changes(Ft232rMonitor* m) {
    TtyDevice d;
    return next_change(m, &d, 300);
}

class Monitor : public Finder {
  protected:
    void TearDown() override { ft232r_monitor_close(monitor); }
    Ft232rMonitor* monitor = nullptr;
};

TEST_F(Monitor, TellsOfAnAdapterPluggedInAndPulledOut) {
    FakeTty present = udev.add({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "A10K0001"}, "1-1");
    monitor = ft232r_monitor_open(nullptr);
    ASSERT_NE(monitor, nullptr);
    TtyDevice found[MAX_TTY_DEVICES];
    ASSERT_EQ(ft232r_monitor_present(monitor, found, MAX_TTY_DEVICES), 1);
    EXPECT_STREQ(found[0].serial, "A10K0001");

    // Plugged in while the monitor watches (the testbed sends udev's add
    // events for the USB device, its interface, port and tty).
    FakeTty plugged = udev.add({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "A10K0002"}, "1-2");
    TtyDevice d = {};
    ASSERT_EQ(next_change(monitor, &d), AdapterChange::added);
    EXPECT_STREQ(d.dev_path, "/dev/ttyUSB1");
    EXPECT_STREQ(d.serial, "A10K0002");
    EXPECT_STREQ(d.usb_path, "1-2");

    // Pulled out: described as it came, though its sysfs is gone.
    udev.uevent(plugged, "remove");
    udev.remove(plugged);
    d = {};
    ASSERT_EQ(next_change(monitor, &d), AdapterChange::removed);
    EXPECT_STREQ(d.dev_path, "/dev/ttyUSB1");
    EXPECT_STREQ(d.serial, "A10K0002");
    EXPECT_STREQ(d.usb_path, "1-2");

    // The one present at the start goes the same way.
    udev.uevent(present, "remove");
    d = {};
    ASSERT_EQ(next_change(monitor, &d), AdapterChange::removed);
    EXPECT_STREQ(d.serial, "A10K0001");
    EXPECT_EQ(drain_changes(monitor), AdapterChange::none);
}

TEST_F(Monitor, IgnoresOtherDevicesRepeatsAndAdaptersTheFilterDrops) {
    SerialFilter filter = {{"A1"}, 1};
    FakeTty present = udev.add({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "A10K0001"}, "1-1");
    monitor = ft232r_monitor_open(&filter);
    ASSERT_NE(monitor, nullptr);
    TtyDevice found[MAX_TTY_DEVICES];
    ASSERT_EQ(ft232r_monitor_present(monitor, found, MAX_TTY_DEVICES), 1);

    // Already reported as present: its add event is no news.
    udev.uevent(present, "add");
    // Another FTDI chip, an adapter of another serial number, and a change.
    udev.add({"ttyUSB4", 0x0403, 0x6015, "FT230X Basic UART", "A10K0004"}, "1-4");
    FakeTty dropped = udev.add({"ttyUSB5", 0x0403, 0x6001, "FT232R USB UART", "B10K0005"}, "1-5");
    udev.uevent(present, "change");
    // A removal of one never reported.
    udev.uevent(dropped, "remove");
    EXPECT_EQ(drain_changes(monitor), AdapterChange::none);

    // The filter still lets a kept one through.
    udev.add({"ttyUSB6", 0x0403, 0x6001, "FT232R USB UART", "A10K0006"}, "1-6");
    TtyDevice d = {};
    ASSERT_EQ(next_change(monitor, &d), AdapterChange::added);
    EXPECT_STREQ(d.serial, "A10K0006");
}

// Every change waiting now, as "added ttyUSB1 A10K0002", "removed ...",
// "missed", until the monitor has none.
static std::vector<std::string> changes_now(Ft232rMonitor* m) {
    std::vector<std::string> seen;
    for (;;) {
        TtyDevice d = {};
        AdapterChange c = ft232r_monitor_read(m, &d);
        if (c == AdapterChange::none)
            return seen;
        if (c == AdapterChange::missed)
            seen.push_back("missed");
        else
            seen.push_back(std::string(c == AdapterChange::added ? "added " : "removed ") + d.name +
                           " " + d.serial);
    }
}

static bool wait_readable(int fd) {
    pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, WAIT_LIMIT_MS) == 1;
}

TEST_F(Monitor, SaysSoWhenNoUdevDaemonSendsEvents) {
    if (access("/run/udev/control", F_OK) == 0)
        GTEST_SKIP() << "udev's daemon runs on this machine";
    monitor = ft232r_monitor_open(nullptr);
    ASSERT_NE(monitor, nullptr);
    EXPECT_FALSE(ft232r_monitor_has_events(monitor));
}

// Where no daemon sends events, rescans find the cables plugged in and
// pulled out, each once, and another adapter in the same USB port.
TEST_F(Monitor, RescansFollowCablesWithoutEvents) {
    FakeTty first = udev.add({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "A10K0001"}, "1-1");
    monitor = ft232r_monitor_open(nullptr);
    ASSERT_NE(monitor, nullptr);
    TtyDevice found[MAX_TTY_DEVICES];
    ASSERT_EQ(ft232r_monitor_present(monitor, found, MAX_TTY_DEVICES), 1);
    udev.stop_events(ft232r_monitor_fd(monitor));

    FakeTty second = udev.add({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "A10K0002"}, "1-2");
    udev.add({"ttyUSB2", 0x0403, 0x6015, "FT230X Basic UART", "DK0AB1"}, "1-3");
    udev.remove(first);
    EXPECT_TRUE(changes_now(monitor).empty());
    ft232r_monitor_rescan(monitor);
    EXPECT_EQ(changes_now(monitor),
              (std::vector<std::string>{"removed ttyUSB0 A10K0001", "added ttyUSB1 A10K0002"}));

    // Nothing changed: nothing to tell, however often it looks.
    ft232r_monitor_rescan(monitor);
    ft232r_monitor_rescan(monitor);
    EXPECT_TRUE(changes_now(monitor).empty());

    // Another adapter in the same port gets the same tty.
    udev.remove(second);
    udev.add({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "A10K0003"}, "1-2");
    ft232r_monitor_rescan(monitor);
    EXPECT_EQ(changes_now(monitor),
              (std::vector<std::string>{"removed ttyUSB1 A10K0002", "added ttyUSB1 A10K0003"}));
}

// The kernel dropped the events of a cable pulled out and one plugged in:
// the monitor tells of both, and goes on with the events that come later.
TEST_F(Monitor, AfterLostEventsTellsWhatCameAndWent) {
    udev.add({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", "A10K0001"}, "1-1");
    FakeTty pulled = udev.add({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", "A10K0002"}, "1-2");
    monitor = ft232r_monitor_open(nullptr);
    ASSERT_NE(monitor, nullptr);
    TtyDevice found[MAX_TTY_DEVICES];
    ASSERT_EQ(ft232r_monitor_present(monitor, found, MAX_TTY_DEVICES), 2);

    udev.uevent(pulled, "remove");
    udev.remove(pulled);
    FakeTty plugged = udev.add({"ttyUSB2", 0x0403, 0x6001, "FT232R USB UART", "A10K0003"}, "1-3");
    ASSERT_TRUE(wait_readable(ft232r_monitor_fd(monitor)));
    udev.overflow_events(ft232r_monitor_fd(monitor));
    EXPECT_EQ(changes_now(monitor), (std::vector<std::string>{"missed", "removed ttyUSB1 A10K0002",
                                                              "added ttyUSB2 A10K0003"}));

    udev.uevent(plugged, "remove");
    TtyDevice d = {};
    ASSERT_EQ(next_change(monitor, &d), AdapterChange::removed);
    EXPECT_STREQ(d.serial, "A10K0003");
    EXPECT_EQ(drain_changes(monitor), AdapterChange::none);
}
