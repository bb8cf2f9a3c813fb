#include "fake_udev.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The event socket whose queue is to overflow, -1 for none. libudev reads
// its events with recvmsg, which this binary takes over: a socket of the
// testbed cannot overflow as the kernel's netlink socket does.
static std::atomic<int> overflowing_fd{-1};

extern "C" ssize_t recvmsg(int fd, msghdr* message, int flags) {
    using Recvmsg = ssize_t (*)(int, msghdr*, int);
    // The next in line is umockdev's own, which hands the testbed's events on.
    static const Recvmsg next = reinterpret_cast<Recvmsg>(dlsym(RTLD_NEXT, "recvmsg"));
    int expected = fd;
    if (fd >= 0 && overflowing_fd.compare_exchange_strong(expected, -1)) {
        // Past every wrapper: the waiting datagrams are thrown away unread.
        char lost[8192];
        while (syscall(SYS_recvfrom, fd, lost, sizeof lost, MSG_DONTWAIT, nullptr, nullptr) >= 0) {
        }
        errno = ENOBUFS;
        return -1;
    }
    return next(fd, message, flags);
}

// The node leads to a real pseudo-terminal, and every ioctl on it (termios,
// the exclusive flag, ...) is passed on to it unchanged instead of being
// emulated.
static gboolean pass_ioctl_on(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    int err = 0;
    int result = umockdev_ioctl_client_execute(client, &err, nullptr);
    umockdev_ioctl_client_complete(client, result, err);
    return TRUE;
}

FakeUdev::FakeUdev() {
    testbed = umockdev_testbed_new();
    gchar* dir = umockdev_testbed_get_root_dir(testbed);
    root = dir;
    g_free(dir);
    make_dirs(root + "/dev");
}

FakeUdev::~FakeUdev() {
    for (UMockdevIoctlBase* h : handlers)
        g_object_unref(h);
    g_object_unref(testbed);
}

static std::string hex4(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%04x", value);
    return text;
}

FakeTty FakeUdev::add(const FakeUsbTty& t, const std::string& usb_path,
                      const std::string& node_target) {
    std::string dev = std::string("/dev/") + t.name;
    FakeTty made = {"", "", dev, nullptr, "", ""};
    // The node first, as udev makes it before it tells of the device: a
    // program that opens the tty on its add event finds it there.
    std::string target = node_target;
    if (target.empty()) {
        ptys.push_back(std::make_unique<PtyPair>());
        made.pty = ptys.back().get();
        target = made.pty->slave;
    }
    EXPECT_EQ(symlink(target.c_str(), in_testbed(dev).c_str()), 0);
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(pass_ioctl_on), nullptr);
    // A node pulled out earlier (remove) may come back with another adapter.
    GError* not_attached = nullptr;
    umockdev_testbed_detach_ioctl(testbed, dev.c_str(), &not_attached);
    g_clear_error(&not_attached);
    EXPECT_TRUE(umockdev_testbed_attach_ioctl(testbed, dev.c_str(), handler, nullptr));
    handlers.push_back(handler);

    std::string vendor = hex4(t.vendor), product = hex4(t.product);
    gchar* usb = umockdev_testbed_add_device(testbed, "usb", usb_path.c_str(), nullptr, "idVendor",
                                             vendor.c_str(), "idProduct", product.c_str(),
                                             "product", t.product_text, "serial", t.serial, nullptr,
                                             "DEVTYPE", "usb_device", nullptr);
    gchar* intf = umockdev_testbed_add_device(testbed, "usb", (usb_path + ":1.0").c_str(), usb,
                                              "bInterfaceNumber", "00", nullptr, "DEVTYPE",
                                              "usb_interface", nullptr);
    gchar* port = umockdev_testbed_add_device(testbed, "usb-serial", t.name, intf, "latency_timer",
                                              "16", nullptr, nullptr);
    // The ftdi_sio driver's major number; each tty a minor of its own.
    std::string numbers = "188:" + std::to_string(next_minor++);
    gchar* tty = umockdev_testbed_add_device(testbed, "tty", t.name, port, "dev", numbers.c_str(),
                                             nullptr, "DEVNAME", dev.c_str(), nullptr);
    made.syspath = tty ? tty : "";
    made.port = port ? port : "";
    made.usb_interface = intf ? intf : "";
    made.usb_device = usb ? usb : "";
    g_free(usb);
    g_free(intf);
    g_free(port);
    g_free(tty);
    return made;
}

void FakeUdev::add_platform_tty(const char* name) {
    gchar* platform =
        umockdev_testbed_add_device(testbed, "platform", "serial8250", nullptr, nullptr, nullptr);
    std::string dev = std::string("/dev/") + name;
    gchar* tty = umockdev_testbed_add_device(testbed, "tty", name, platform, nullptr, "DEVNAME",
                                             dev.c_str(), nullptr);
    g_free(platform);
    g_free(tty);
}

void FakeUdev::uevent(const FakeTty& tty, const char* action) {
    umockdev_testbed_uevent(testbed, tty.syspath.c_str(), action);
}

void FakeUdev::remove(const FakeTty& tty) {
    // The whole USB device goes, the tty first: another adapter may take its
    // USB port later.
    for (const std::string* path : {&tty.syspath, &tty.port, &tty.usb_interface, &tty.usb_device})
        if (!path->empty())
            umockdev_testbed_remove_device(testbed, path->c_str());
    unlink(in_testbed(tty.dev).c_str());
}

// umockdev hands its events to a socket in the testbed named after the
// listener's descriptor.
void FakeUdev::stop_events(int fd) {
    std::string socket = root + "/event" + std::to_string(fd);
    EXPECT_EQ(unlink(socket.c_str()), 0) << socket;
}

void FakeUdev::overflow_events(int fd) {
    overflowing_fd = fd;
}

void FakeUdev::open_to_all_users() {
    chmod(root.c_str(), 0755);
    std::string cmd = "chmod -R a+rwX '" + root + "/ioctl'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

bool in_fake_udev() {
    const char* preload = getenv("LD_PRELOAD");
    return preload && strstr(preload, "libumockdev-preload");
}
