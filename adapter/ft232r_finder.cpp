#include "adapter/ft232r_finder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libudev.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

bool serial_filter_keeps(const SerialFilter* filter, const char* serial) {
    if (!filter || filter->count == 0)
        return true;
    for (int i = 0; i < filter->count; i++) {
        const char* prefix = filter->prefixes[i];
        if (prefix && strncmp(serial, prefix, strlen(prefix)) == 0)
            return true;
    }
    return false;
}

bool tty_is_ft232r(const TtyDevice* d) {
    return d->id >> 16 == FTDI_VENDOR && strcmp(d->description, FT232R_DESCRIPTION) == 0;
}

// Copies a sysfs attribute of `dev` into out, without its line end; empty
// when the attribute is missing.
static void copy_attribute(udev_device* dev, const char* name, char* out, size_t size) {
    const char* value = udev_device_get_sysattr_value(dev, name);
    snprintf(out, size, "%s", value ? value : "");
    out[strcspn(out, "\r\n")] = 0;
}

static uint32_t hex_attribute(udev_device* dev, const char* name) {
    const char* value = udev_device_get_sysattr_value(dev, name);
    return value ? uint32_t(strtoul(value, nullptr, 16)) : 0;
}

// Fits `text` into out whole; false when it is too long to be used.
static bool copy_whole(const char* text, char* out, size_t size) {
    if (!text || strlen(text) >= size)
        return false;
    memcpy(out, text, strlen(text) + 1);
    return true;
}

// Describes a tty from its udev device: its node, its sysfs directories and
// what the USB device that carries it says about itself. False when the tty
// is not on USB or its paths do not fit.
static bool describe_tty(udev_device* tty, TtyDevice* out) {
    *out = {};
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (!usb)
        return false;
    const char* name = udev_device_get_sysname(tty);
    if (!copy_whole(name, out->name, sizeof out->name) ||
        !copy_whole(udev_device_get_syspath(tty), out->sysfs_node, sizeof out->sysfs_node) ||
        !copy_whole(udev_device_get_sysname(usb), out->usb_path, sizeof out->usb_path))
        return false;
    // The node udev made; a tty that udev has not seen lives by its name in /dev.
    const char* node = udev_device_get_devnode(tty);
    if (node)
        snprintf(out->dev_path, sizeof out->dev_path, "%s", node);
    else
        snprintf(out->dev_path, sizeof out->dev_path, "/dev/%s", name);
    udev_device* port = udev_device_get_parent_with_subsystem_devtype(tty, "usb-serial", nullptr);
    if (port && !copy_whole(udev_device_get_syspath(port), out->port_node, sizeof out->port_node))
        out->port_node[0] = 0;
    out->id = hex_attribute(usb, "idVendor") << 16 | hex_attribute(usb, "idProduct");
    copy_attribute(usb, "serial", out->serial, sizeof out->serial);
    copy_attribute(usb, "product", out->description, sizeof out->description);
    return true;
}

static int by_name(const void* a, const void* b) {
    return strverscmp(static_cast<const TtyDevice*>(a)->name,
                      static_cast<const TtyDevice*>(b)->name);
}

// The FTDI ttys, those that `keep` accepts, in name order.
template <typename Keep> static int find_ttys(udev* u, Keep keep, TtyDevice* out, int max) {
    udev_enumerate* e = udev_enumerate_new(u);
    if (!e)
        return 0;
    udev_enumerate_add_match_subsystem(e, "tty");
    // The ftdi_sio driver names its ttys so; the console's ttys are many.
    udev_enumerate_add_match_sysname(e, "ttyUSB*");
    udev_enumerate_scan_devices(e);
    int n = 0;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        if (n >= max)
            break;
        udev_device* tty = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        if (!tty)
            continue;
        if (describe_tty(tty, &out[n]) && out[n].id >> 16 == FTDI_VENDOR && keep(&out[n]))
            n++;
        udev_device_unref(tty);
    }
    udev_enumerate_unref(e);
    qsort(out, size_t(n), sizeof out[0], by_name);
    return n;
}

int ftdi_find_ttys(TtyDevice* out, int max) {
    udev* u = udev_new();
    if (!u)
        return 0;
    int n = find_ttys(
        u, [](const TtyDevice*) { return true; }, out, max);
    udev_unref(u);
    return n;
}

// The kept list, and the watch that tells when it is out of date. Used from
// the worker's thread only.
static const uint64_t LIST_KEPT_MS = 1000;
static struct {
    udev* u;
    udev_monitor* watch;
    bool watch_tried;
    bool valid;
    uint64_t made_ms;
    int count;
    TtyDevice devices[MAX_TTY_DEVICES];
} kept;

static uint64_t monotonic_ms() {
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// Starts watching for ttys coming and going; without a watch the list is
// made on every call.
static void start_watch() {
    kept.u = udev_new();
    if (kept.u)
        kept.watch = udev_monitor_new_from_netlink(kept.u, "udev");
    if (!kept.watch ||
        udev_monitor_filter_add_match_subsystem_devtype(kept.watch, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(kept.watch) < 0)
        ftdi_ttys_forget();
    // Tried once: a process that may not listen lists on every call.
    kept.watch_tried = true;
}

// Reads every waiting event; true when there was one (or events were lost).
static bool watch_saw_change() {
    bool changed = false;
    for (;;) {
        pollfd pfd = {udev_monitor_get_fd(kept.watch), POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0)
            return changed;
        changed = true;
        udev_device* dev = udev_monitor_receive_device(kept.watch);
        if (dev)
            udev_device_unref(dev);
        else if (errno != ENOBUFS)
            return changed;
    }
}

int ftdi_ttys_now(TtyDevice* out, int max) {
    if (!kept.watch_tried)
        start_watch();
    uint64_t now = monotonic_ms();
    bool stale = !kept.watch || !kept.valid || now - kept.made_ms >= LIST_KEPT_MS;
    // The events are read even when the list is stale anyway: they are old
    // news once it is made again.
    if (kept.watch && watch_saw_change())
        stale = true;
    if (stale) {
        kept.count = ftdi_find_ttys(kept.devices, MAX_TTY_DEVICES);
        kept.made_ms = now;
        kept.valid = true;
    }
    int n = kept.count < max ? kept.count : max;
    for (int i = 0; i < n; i++)
        out[i] = kept.devices[i];
    return n;
}

void ftdi_ttys_forget() {
    if (kept.watch)
        udev_monitor_unref(kept.watch);
    if (kept.u)
        udev_unref(kept.u);
    kept.watch = nullptr;
    kept.u = nullptr;
    kept.watch_tried = false;
    kept.valid = false;
}

static int find_adapters(udev* u, const SerialFilter* filter, TtyDevice* out, int max) {
    return find_ttys(
        u,
        [&](const TtyDevice* d) {
            return tty_is_ft232r(d) && serial_filter_keeps(filter, d->serial);
        },
        out, max);
}

int ft232r_find(const SerialFilter* filter, TtyDevice* out, int max) {
    udev* u = udev_new();
    if (!u)
        return 0;
    int n = find_adapters(u, filter, out, max);
    udev_unref(u);
    return n;
}

bool usb_serial_tty_of(const char* path, TtyDevice* out) {
    struct stat st = {};
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    udev* u = udev_new();
    if (!u)
        return false;
    // What udev_device_new_from_devnum does, by the link sysfs keeps for
    // each device number.
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/char/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    udev_device* tty = udev_device_new_from_syspath(u, link);
    const char* subsystem = tty ? udev_device_get_subsystem(tty) : nullptr;
    const char* name = tty ? udev_device_get_sysname(tty) : nullptr;
    bool found = subsystem && strcmp(subsystem, "tty") == 0 && name &&
                 strncmp(name, "ttyUSB", 6) == 0 && describe_tty(tty, out);
    if (tty)
        udev_device_unref(tty);
    udev_unref(u);
    return found;
}

// ---------------------------------------------------------------------------
// The monitor

struct Ft232rMonitor {
    udev* u;
    udev_monitor* monitor; // null when libudev could not listen
    bool daemon_at_open;
    SerialFilter filter;
    // The adapters reported so far, present or added: a removal names only
    // the tty, and its USB device is gone by the time it comes.
    TtyDevice known[MAX_TTY_DEVICES];
    int known_count;
    // What the last rescan found, until every difference from `known` has
    // been read.
    TtyDevice found[MAX_TTY_DEVICES];
    int found_count;
    bool rescanned;
};

// udev's daemon announces itself by its control socket, which is what libudev
// itself asks before it subscribes to the daemon's events.
static bool udev_daemon_runs(udev* u) {
    udev_queue* queue = udev_queue_new(u);
    bool runs = queue && udev_queue_get_udev_is_active(queue);
    if (queue)
        udev_queue_unref(queue);
    return runs;
}

Ft232rMonitor* ft232r_monitor_open(const SerialFilter* filter) {
    udev* u = udev_new();
    if (!u)
        return nullptr;
    Ft232rMonitor* m = new Ft232rMonitor{};
    m->u = u;
    if (filter)
        m->filter = *filter;
    m->daemon_at_open = udev_daemon_runs(u);
    // Events from udev rather than the kernel: by then the rules have set
    // the node's group and the latency timer.
    m->monitor = udev_monitor_new_from_netlink(u, "udev");
    if (m->monitor &&
        (udev_monitor_filter_add_match_subsystem_devtype(m->monitor, "tty", nullptr) < 0 ||
         udev_monitor_enable_receiving(m->monitor) < 0)) {
        udev_monitor_unref(m->monitor);
        m->monitor = nullptr;
    }
    return m;
}

void ft232r_monitor_close(Ft232rMonitor* m) {
    if (!m)
        return;
    if (m->monitor)
        udev_monitor_unref(m->monitor);
    udev_unref(m->u);
    delete m;
}

int ft232r_monitor_fd(const Ft232rMonitor* m) {
    return m->monitor ? udev_monitor_get_fd(m->monitor) : -1;
}

bool ft232r_monitor_has_events(const Ft232rMonitor* m) {
    // A daemon started later sends to a monitor that libudev may have left
    // deaf when it opened.
    return m->monitor && m->daemon_at_open && udev_daemon_runs(m->u);
}

static int known_index(const Ft232rMonitor* m, const char* sysfs_node) {
    for (int i = 0; i < m->known_count; i++)
        if (strcmp(m->known[i].sysfs_node, sysfs_node) == 0)
            return i;
    return -1;
}

// The same tty with the same serial number: another adapter plugged into the
// same USB port between two scans is another adapter.
static bool holds(const TtyDevice* list, int count, const TtyDevice* d) {
    for (int i = 0; i < count; i++)
        if (strcmp(list[i].sysfs_node, d->sysfs_node) == 0 &&
            strcmp(list[i].serial, d->serial) == 0)
            return true;
    return false;
}

static void forget_known(Ft232rMonitor* m, int i) {
    memmove(&m->known[i], &m->known[i + 1], size_t(m->known_count - i - 1) * sizeof m->known[0]);
    m->known_count--;
}

static bool note_known(Ft232rMonitor* m, const TtyDevice* d) {
    if (m->known_count >= MAX_TTY_DEVICES)
        return false;
    m->known[m->known_count++] = *d;
    return true;
}

int ft232r_monitor_present(Ft232rMonitor* m, TtyDevice* out, int max) {
    int n = find_adapters(m->u, &m->filter, out, max);
    m->known_count = 0;
    for (int i = 0; i < n; i++)
        note_known(m, &out[i]);
    m->rescanned = false;
    return n;
}

void ft232r_monitor_rescan(Ft232rMonitor* m) {
    m->found_count = find_adapters(m->u, &m->filter, m->found, MAX_TTY_DEVICES);
    m->rescanned = true;
}

// The next difference between what the last rescan found and what was
// reported: the adapters gone first, then the new ones.
static AdapterChange next_difference(Ft232rMonitor* m, TtyDevice* out) {
    for (int i = 0; i < m->known_count; i++) {
        if (!holds(m->found, m->found_count, &m->known[i])) {
            *out = m->known[i];
            forget_known(m, i);
            return AdapterChange::removed;
        }
    }
    for (int i = 0; i < m->found_count; i++) {
        if (!holds(m->known, m->known_count, &m->found[i]) && note_known(m, &m->found[i])) {
            *out = m->found[i];
            return AdapterChange::added;
        }
    }
    return AdapterChange::none;
}

AdapterChange ft232r_monitor_read(Ft232rMonitor* m, TtyDevice* out) {
    if (m->rescanned) {
        AdapterChange change = next_difference(m, out);
        if (change != AdapterChange::none)
            return change;
        m->rescanned = false;
    }
    if (!m->monitor)
        return AdapterChange::none;
    udev_device* dev = udev_monitor_receive_device(m->monitor);
    if (!dev) {
        if (errno != ENOBUFS)
            return AdapterChange::none;
        // Whatever the lost events told, the adapters present now tell too.
        ft232r_monitor_rescan(m);
        return AdapterChange::missed;
    }
    AdapterChange change = AdapterChange::none;
    const char* action = udev_device_get_action(dev);
    const char* syspath = udev_device_get_syspath(dev);
    int known = syspath ? known_index(m, syspath) : -1;
    if (action && strcmp(action, "add") == 0 && known < 0) {
        TtyDevice d;
        if (describe_tty(dev, &d) && tty_is_ft232r(&d) &&
            serial_filter_keeps(&m->filter, d.serial) && note_known(m, &d)) {
            *out = d;
            change = AdapterChange::added;
        }
    } else if (action && strcmp(action, "remove") == 0 && known >= 0) {
        *out = m->known[known];
        forget_known(m, known);
        change = AdapterChange::removed;
    }
    udev_device_unref(dev);
    return change;
}
