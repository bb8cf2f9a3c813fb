// A fake udev for the tests: umockdev's testbed holds a sysfs tree of USB
// serial adapters that libudev enumerates and watches as it would the real
// one, and each adapter's /dev node leads to a pseudo-terminal of the test's
// own. The test binary runs under umockdev's preload library (see
// udev_test_main.cpp), which sends /sys and /dev to the testbed.
#pragma once
#include <umockdev.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tty_helpers.h"

struct FakeUsbTty {
    const char* name; // ttyUSBn
    uint32_t vendor, product;
    const char* product_text;
    const char* serial;
};

// An adapter in the testbed.
struct FakeTty {
    std::string syspath;                   // the tty's, as libudev names it (/sys/devices/...)
    std::string port;                      // the usb-serial port's, which holds latency_timer
    std::string dev;                       // /dev/ttyUSBn
    PtyPair* pty;                          // behind the node; null when it leads elsewhere
    std::string usb_interface, usb_device; // the USB device's, which the tty sits under
};

class FakeUdev {
  public:
    FakeUdev();
    ~FakeUdev();
    FakeUdev(const FakeUdev&) = delete;
    FakeUdev& operator=(const FakeUdev&) = delete;

    // Adds a USB serial adapter plugged into USB port `usb_path` ("1-3"):
    // the USB device, its interface, the driver's port and the tty. Its /dev
    // node leads to `node_target`, a pseudo-terminal another program serves,
    // or when that is empty to a pseudo-terminal of the test's own (pty).
    FakeTty add(const FakeUsbTty& t, const std::string& usb_path,
                const std::string& node_target = "");

    // A tty that is not on USB (ttyS0 on the platform's serial port).
    void add_platform_tty(const char* name);

    // Sends udev's event for a device ("add", "remove").
    void uevent(const FakeTty& tty, const char* action);

    // Takes an adapter out of sysfs (its USB device with it) and /dev, as
    // pulling the cable does.
    void remove(const FakeTty& tty);

    // Nothing the testbed sends reaches the event socket `fd` any more, as
    // where no udev daemon passes the kernel's events on.
    void stop_events(int fd);

    // The next read on the event socket `fd` finds that the kernel's queue
    // for it overflowed: the events waiting there are lost, and the reader is
    // told so (ENOBUFS) once.
    void overflow_events(int fd);

    // Lets another user read the testbed and reach its ioctl sockets, for a
    // program run as that user.
    void open_to_all_users();

    // The testbed's own path of a sysfs or /dev path.
    std::string in_testbed(const std::string& path) const { return root + path; }

    UMockdevTestbed* testbed;
    std::string root;

  private:
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<UMockdevIoctlBase*> handlers;
    int next_minor = 0;
};

// True when this process runs under umockdev's preload library.
bool in_fake_udev();
