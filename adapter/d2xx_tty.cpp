#include "adapter/d2xx_tty.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "adapter/adapter_link.h"
#include "adapter/d2xx.h"
#include "adapter/ft232r_finder.h"

// ---------------------------------------------------------------------------
// Which devices the list shows

// Any path the system accepts fits whole: a cut one would name another file.
static char port_path[PATH_MAX] = "";
static SerialFilter serial_filter = {};

// A write that makes no progress for this long has met a line that no longer
// takes bytes; D2XX would block for ever, but the worker must get on.
static const int WRITE_STALL_MS = 2000;

int d2xx_tty_set_port(const char* path) {
    if (!path)
        path = "";
    if (strlen(path) >= sizeof port_path)
        return -1;
    snprintf(port_path, sizeof port_path, "%s", path);
    return 0;
}

void d2xx_tty_set_serial_filter(const SerialFilter* filter) {
    serial_filter = filter ? *filter : SerialFilter{};
}

// The port given by path, as the one device of the list. A real ttyUSB keeps
// its USB identity and its sysfs node; anything else (a pseudo-terminal of the
// device simulator) is presented as the adapter the program looks for.
static bool port_device(TtyDevice* out) {
    *out = {};
    if (access(port_path, F_OK) != 0)
        return false;
    TtyDevice usb = {};
    if (usb_serial_tty_of(port_path, &usb) && usb.id != 0)
        *out = usb;
    snprintf(out->dev_path, sizeof out->dev_path, "%s", port_path);
    if (out->id == 0)
        out->id = FTDI_VENDOR << 16 | FT232R_PRODUCT;
    snprintf(out->description, sizeof out->description, "%s", FT232R_DESCRIPTION);
    return true;
}

// The devices the list shows: the given port, or the FTDI ttys found whose
// serial number the filter keeps.
static int current_devices(TtyDevice* out, int max) {
    if (port_path[0])
        return port_device(out) ? 1 : 0;
    int found = ftdi_ttys_now(out, max);
    int n = 0;
    for (int i = 0; i < found; i++)
        if (serial_filter_keeps(&serial_filter, out[i].serial))
            out[n++] = out[i];
    return n;
}

// ---------------------------------------------------------------------------
// Open ports

// Bytes taken from the tty and not yet handed to the program. The program
// asks for its bytes one at a time, as the adapter's driver serves them from
// its own buffer; taking them from the kernel a chunk at a time keeps that
// cheap enough that a long echo is read well inside its time window, even on
// a busy machine.
static const uint32_t RX_BUFFER_SIZE = 4096;

struct TtyPort {
    int fd; // -1 while the slot is free
    bool lost;
    uint32_t generation;
    bool is_pty;
    TtyDevice device;
    uint8_t rx[RX_BUFFER_SIZE];
    uint32_t rx_head, rx_count;
    // When a poll last found the tty neither hung up nor failed (monotonic
    // nanoseconds; 0: not since the last check used it).
    int64_t seen_live_ns;
};

static const int MAX_PORTS = 4;
static TtyPort ports[MAX_PORTS];

// The descriptor of each slot that may hold the exclusive flag, for
// d2xx_tty_release_ports: it runs on another thread (or in a signal handler)
// while the worker may be inside any call here, so it reads nothing else.
// Whoever takes a descriptor out of here (-1 left behind) clears its flag and
// closes it, so it is closed exactly once.
static_assert(std::atomic<int>::is_always_lock_free);
static std::atomic<int> exclusive_fd[MAX_PORTS];
// Set for good by d2xx_tty_release_ports: the program is ending, and no port
// is taken any more.
static std::atomic<bool> ports_released{false};

// Runs before main: every slot starts free.
static const bool ports_free = [] {
    for (TtyPort& p : ports)
        p.fd = -1;
    for (std::atomic<int>& fd : exclusive_fd)
        fd = -1;
    return true;
}();

// Clears the exclusive flag and closes the descriptor the slot holds, if it
// still holds one. Only system calls: safe from a signal handler.
static void release_slot(int slot) {
    int fd = exclusive_fd[slot].exchange(-1);
    if (fd < 0)
        return;
    // The tty may outlive this open (a simulator keeps its pseudo-terminal,
    // a modem manager may hold the port), and the next open must not be
    // refused.
    ioctl(fd, TIOCNXCL);
    close(fd);
}

void d2xx_tty_release_ports() {
    int saved = errno;
    ports_released = true;
    for (int slot = 0; slot < MAX_PORTS; slot++)
        release_slot(slot);
    errno = saved;
}

// A handle carries its slot and the slot's generation, so that a handle kept
// after FT_Close never reaches a port opened later in the same slot.
static FT_HANDLE make_handle(int slot) {
    uintptr_t value = uintptr_t(ports[slot].generation) << 8 | uintptr_t(slot + 1);
    return reinterpret_cast<FT_HANDLE>(value);
}

static TtyPort* port_of(FT_HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    uintptr_t slot = (value & 0xFF) - 1;
    if (slot >= uintptr_t(MAX_PORTS))
        return nullptr;
    TtyPort* p = &ports[slot];
    if (p->fd < 0 || uintptr_t(p->generation) != value >> 8)
        return nullptr;
    return p;
}

// A port that still works; a lost one fails every call until it is closed.
static TtyPort* live_port(FT_HANDLE handle) {
    TtyPort* p = port_of(handle);
    if (!p || p->lost)
        return nullptr;
    return p;
}

static bool is_pty_fd(int fd) {
    struct stat st = {};
    if (fstat(fd, &st) != 0)
        return false;
    // Unix98 pseudo-terminal slaves use majors 136..143.
    unsigned int m = major(st.st_rdev);
    return S_ISCHR(st.st_mode) && m >= 136 && m <= 143;
}

static void set_hint_for_errno(int err, const char* path) {
    if (err == EACCES || err == EPERM)
        snprintf(adapter_open_hint, sizeof adapter_open_hint,
                 "No permission for %.120s: join the dialout group or install %s", path,
                 D2XX_TTY_UDEV_RULE);
    else if (err == EBUSY || err == EWOULDBLOCK)
        snprintf(adapter_open_hint, sizeof adapter_open_hint, "%.160s is in use by another program",
                 path);
}

// Opens one device for the program's exclusive use. Returns the slot or -1.
static int open_device(const TtyDevice* d) {
    int slot = -1;
    for (int i = 0; i < MAX_PORTS && slot < 0; i++)
        if (ports[i].fd < 0)
            slot = i;
    if (slot < 0)
        return -1;

    int fd = open(d->dev_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        set_hint_for_errno(errno, d->dev_path);
        return -1;
    }
    if (!isatty(fd)) {
        snprintf(adapter_open_hint, sizeof adapter_open_hint, "%.160s is not a terminal device",
                 d->dev_path);
        close(fd);
        return -1;
    }
    // The lock refuses a port that another program (or another of our own
    // handles) holds, even for root, whom TIOCEXCL does not stop. It is taken
    // before TIOCEXCL so that a refused open leaves the holder's flag alone.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        set_hint_for_errno(EBUSY, d->dev_path);
        close(fd);
        return -1;
    }
    // Known to d2xx_tty_release_ports before the flag is set: a release that
    // comes in between closes the descriptor, and the TIOCEXCL below then
    // fails instead of leaving the flag behind.
    exclusive_fd[slot] = fd;
    if (ports_released) {
        release_slot(slot);
        return -1;
    }
    ioctl(fd, TIOCEXCL);
    // Start with empty queues, as a freshly opened adapter does.
    tcflush(fd, TCIOFLUSH);

    TtyPort* p = &ports[slot];
    p->fd = fd;
    p->lost = false;
    p->generation = (p->generation + 1) & 0xFFFFFF;
    p->is_pty = is_pty_fd(fd);
    p->device = *d;
    p->rx_head = 0;
    p->rx_count = 0;
    p->seen_live_ns = 0;
    return slot;
}

static int64_t monotonic_ns() {
    timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A poll that saw the tty alive this recently answers for the hang-up check:
// a device search asks for the status and then for the device's information
// every round, and the second poll would only repeat the first. A hang-up
// in between shows at the next round's status poll, 6 ms later.
static const int64_t SEEN_LIVE_NS = 1000000;

// Has the device gone? The tty hangs up when the cable is pulled (or the far
// side of a pseudo-terminal closes), and its sysfs node and device node
// vanish soon after.
static bool check_gone(TtyPort* p) {
    if (p->lost)
        return true;
    bool seen_live = p->seen_live_ns != 0 && monotonic_ns() - p->seen_live_ns < SEEN_LIVE_NS;
    p->seen_live_ns = 0;
    pollfd pfd = {p->fd, POLLIN, 0};
    if (!seen_live && (poll(&pfd, 1, 0) < 0 || (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))))
        p->lost = true;
    else if (p->device.sysfs_node[0] && access(p->device.sysfs_node, F_OK) != 0)
        p->lost = true;
    // A pseudo-terminal's node stays while we hold it open; its far side
    // closing shows as the hang-up above. A device search asks this every
    // few milliseconds, and the path lookup would be most of its cost.
    else if (!p->is_pty && access(p->device.dev_path, F_OK) != 0)
        p->lost = true;
    return p->lost;
}

// An I/O error on a tty means it has been hung up.
static FT_STATUS io_failed(TtyPort* p, int err) {
    if (err == EIO || err == ENXIO || err == ENODEV || err == EBADF)
        p->lost = true;
    return FT_IO_ERROR;
}

// Reads the line settings, lets `change` adjust them, writes them back.
// Every change keeps the line raw, with the receiver on and modem lines
// ignored, and reads that return at once.
template <typename Change> static FT_STATUS change_termios(FT_HANDLE handle, Change change) {
    TtyPort* p = live_port(handle);
    if (!p)
        return FT_INVALID_HANDLE;
    termios t = {};
    if (tcgetattr(p->fd, &t) != 0)
        return io_failed(p, errno);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (!change(t))
        return FT_INVALID_PARAMETER;
    if (tcsetattr(p->fd, TCSANOW, &t) != 0)
        return io_failed(p, errno);
    return FT_OK;
}

// ---------------------------------------------------------------------------
// The D2XX operations

static TtyDevice listed[MAX_TTY_DEVICES];
static int listed_count = 0;

static FT_STATUS FT_API tty_create_list(FT_DWORD* count) {
    listed_count = current_devices(listed, MAX_TTY_DEVICES);
    if (count)
        *count = FT_DWORD(listed_count);
    return FT_OK;
}

static FT_STATUS FT_API tty_get_list(FT_DEVICE_LIST_INFO_NODE* list, FT_DWORD* count) {
    if (!list || !count)
        return FT_INVALID_PARAMETER;
    FT_DWORD n = FT_DWORD(listed_count);
    if (n > *count)
        n = *count;
    for (FT_DWORD i = 0; i < n; i++) {
        const TtyDevice* d = &listed[i];
        FT_DEVICE_LIST_INFO_NODE* node = &list[i];
        *node = {};
        node->Type = (d->id & 0xFFFF) == FT232R_PRODUCT ? FT_DWORD(FT_DEVICE_232R) : 0u;
        node->ID = d->id;
        // The driver's list holds 16 bytes of a serial number: a longer one
        // is cut there, as the driver cuts it.
        memcpy(node->SerialNumber, d->serial, strnlen(d->serial, sizeof node->SerialNumber - 1));
        snprintf(node->Description, sizeof node->Description, "%s", d->description);
        for (int s = 0; s < MAX_PORTS; s++) {
            if (ports[s].fd >= 0 && strcmp(ports[s].device.dev_path, d->dev_path) == 0) {
                node->Flags = 1; // opened
                node->ftHandle = make_handle(s);
            }
        }
    }
    *count = n;
    return FT_OK;
}

static FT_STATUS FT_API tty_open_ex(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    if (!handle)
        return FT_INVALID_PARAMETER;
    *handle = nullptr;
    const char* wanted = static_cast<const char*>(arg);
    TtyDevice devices[MAX_TTY_DEVICES];
    int n = current_devices(devices, MAX_TTY_DEVICES);
    bool matched = false;
    for (int i = 0; i < n; i++) {
        const TtyDevice* d = &devices[i];
        // A port given by path is the adapter, whatever it is asked by.
        if (!port_path[0]) {
            if (!wanted)
                continue;
            if (flags == FT_OPEN_BY_DESCRIPTION && strcmp(d->description, wanted) != 0)
                continue;
            if (flags == FT_OPEN_BY_SERIAL_NUMBER && strcmp(d->serial, wanted) != 0)
                continue;
            if (flags != FT_OPEN_BY_DESCRIPTION && flags != FT_OPEN_BY_SERIAL_NUMBER)
                continue;
        }
        matched = true;
        int slot = open_device(d);
        if (slot >= 0) {
            *handle = make_handle(slot);
            return FT_OK;
        }
    }
    return matched ? FT_DEVICE_NOT_OPENED : FT_DEVICE_NOT_FOUND;
}

static FT_STATUS FT_API tty_set_flow(FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff) {
    return change_termios(handle, [&](termios& t) {
        t.c_cflag &= ~tcflag_t(CRTSCTS);
        t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
        if (flow == FT_FLOW_NONE)
            return true;
        if (flow == FT_FLOW_RTS_CTS) {
            t.c_cflag |= CRTSCTS;
            return true;
        }
        if (flow == 0x0400) { // XON/XOFF
            t.c_iflag |= IXON | IXOFF;
            t.c_cc[VSTART] = cc_t(xon);
            t.c_cc[VSTOP] = cc_t(xoff);
            return true;
        }
        return false;
    });
}

static FT_STATUS FT_API tty_set_data(FT_HANDLE handle, uint8_t bits, uint8_t stop, uint8_t parity) {
    return change_termios(handle, [&](termios& t) {
        t.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD);
        if (bits == FT_BITS_8)
            t.c_cflag |= CS8;
        else if (bits == FT_BITS_7)
            t.c_cflag |= CS7;
        else
            return false;
        if (stop == FT_STOP_BITS_2)
            t.c_cflag |= CSTOPB;
        else if (stop != FT_STOP_BITS_1)
            return false;
        if (parity == FT_PARITY_ODD)
            t.c_cflag |= PARENB | PARODD;
        else if (parity == FT_PARITY_EVEN)
            t.c_cflag |= PARENB;
        else if (parity != FT_PARITY_NONE)
            return false;
        return true;
    });
}

static speed_t speed_of(FT_DWORD baud) {
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    default:
        return B0;
    }
}

static FT_STATUS FT_API tty_set_baud(FT_HANDLE handle, FT_DWORD baud) {
    speed_t speed = speed_of(baud);
    return change_termios(handle,
                          [&](termios& t) { return speed != B0 && cfsetspeed(&t, speed) == 0; });
}

// The FT232R's latency timer is a setting of the ftdi_sio driver, in sysfs.
// Where that file cannot be written, the driver's low-latency flag gives the
// shortest wait it has. A pseudo-terminal has no such wait at all.
static FT_STATUS FT_API tty_set_latency(FT_HANDLE handle, uint8_t ms) {
    TtyPort* p = live_port(handle);
    if (!p)
        return FT_INVALID_HANDLE;
    if (p->device.port_node[0]) {
        char path[sizeof p->device.port_node + 16];
        snprintf(path, sizeof path, "%s/latency_timer", p->device.port_node);
        FILE* f = fopen(path, "w");
        if (f) {
            bool ok = fprintf(f, "%u\n", unsigned(ms)) > 0;
            ok = fclose(f) == 0 && ok;
            if (ok)
                return FT_OK;
        }
    }
    if (p->is_pty)
        return FT_OK;
    serial_struct ss = {};
    if (ioctl(p->fd, TIOCGSERIAL, &ss) != 0)
        return errno == ENOTTY || errno == EINVAL ? FT_OK : io_failed(p, errno);
    if (ms <= 4)
        ss.flags |= ASYNC_LOW_LATENCY;
    else
        ss.flags &= ~ASYNC_LOW_LATENCY;
    if (ioctl(p->fd, TIOCSSERIAL, &ss) != 0)
        return io_failed(p, errno);
    return FT_OK;
}

// The event and error characters only shape how the chip batches what it
// receives; the kernel hands bytes over as they come.
static FT_STATUS FT_API tty_set_chars(FT_HANDLE handle, uint8_t, uint8_t, uint8_t, uint8_t) {
    return live_port(handle) ? FT_OK : FT_INVALID_HANDLE;
}

static FT_STATUS set_break(FT_HANDLE handle, bool on) {
    TtyPort* p = live_port(handle);
    if (!p)
        return FT_INVALID_HANDLE;
    if (ioctl(p->fd, on ? TIOCSBRK : TIOCCBRK) == 0)
        return FT_OK;
    // A pseudo-terminal cannot carry a break; the simulator behind it knows.
    if (p->is_pty)
        return FT_OK;
    return io_failed(p, errno);
}

static FT_STATUS FT_API tty_break_on(FT_HANDLE handle) {
    return set_break(handle, true);
}
static FT_STATUS FT_API tty_break_off(FT_HANDLE handle) {
    return set_break(handle, false);
}

// Tops the port's buffer up with what the kernel holds. Done only while few
// bytes are buffered, so that most one-byte reads cost no system call.
static const uint32_t RX_TOP_UP_BELOW = 64;

// The program looks for bytes every millisecond while it waits, and almost
// every look finds none. One poll answers that with a single system call; a
// read on an empty raw tty returns 0 just as it does on a hung-up one, so it
// would need further calls to tell the two apart.
static FT_STATUS fill_rx(TtyPort* p) {
    if (p->rx_count >= RX_TOP_UP_BELOW)
        return FT_OK;
    pollfd pfd = {p->fd, POLLIN, 0};
    int ready = poll(&pfd, 1, 0);
    if (ready < 0)
        return errno == EINTR ? FT_OK : io_failed(p, errno);
    if (ready == 0) {
        p->seen_live_ns = monotonic_ns();
        return FT_OK;
    }
    if (!(pfd.revents & POLLIN)) {
        // Hung up (cable pulled, far side of a pseudo-terminal closed) with
        // nothing left to read.
        p->lost = true;
        return FT_IO_ERROR;
    }
    memmove(p->rx, p->rx + p->rx_head, p->rx_count);
    p->rx_head = 0;
    ssize_t n = read(p->fd, p->rx + p->rx_count, sizeof p->rx - p->rx_count);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return FT_OK;
        return io_failed(p, errno);
    }
    // End of file on a tty in raw mode means it was hung up.
    if (n == 0 && check_gone(p))
        return FT_IO_ERROR;
    p->rx_count += uint32_t(n);
    return FT_OK;
}

static FT_STATUS FT_API tty_get_status(FT_HANDLE handle, FT_DWORD* rx, FT_DWORD* tx,
                                       FT_DWORD* event) {
    if (rx)
        *rx = 0;
    if (tx)
        *tx = 0;
    if (event)
        *event = 0;
    TtyPort* p = live_port(handle);
    if (!p)
        return FT_INVALID_HANDLE;
    FT_STATUS status = fill_rx(p);
    if (status != FT_OK)
        return status;
    // Writes return only once their bytes are out: nothing waits to be sent.
    if (rx)
        *rx = p->rx_count;
    return FT_OK;
}

static FT_STATUS FT_API tty_read(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* got) {
    if (got)
        *got = 0;
    TtyPort* p = live_port(handle);
    if (!p)
        return FT_INVALID_HANDLE;
    if (count == 0)
        return FT_OK;
    FT_STATUS status = fill_rx(p);
    if (status != FT_OK)
        return status;
    uint32_t n = count < p->rx_count ? count : p->rx_count;
    memcpy(buffer, p->rx + p->rx_head, n);
    p->rx_head += n;
    p->rx_count -= n;
    if (got)
        *got = n;
    return FT_OK;
}

// Like the adapter's write: returns once every byte has left, or failed.
static FT_STATUS FT_API tty_write(FT_HANDLE handle, void* buffer, FT_DWORD count, FT_DWORD* put) {
    if (put)
        *put = 0;
    TtyPort* p = live_port(handle);
    if (!p)
        return FT_INVALID_HANDLE;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    FT_DWORD done = 0;
    int stalled_ms = 0;
    while (done < count) {
        ssize_t n = write(p->fd, bytes + done, count - done);
        if (n > 0) {
            done += FT_DWORD(n);
            stalled_ms = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            if (put)
                *put = done;
            return io_failed(p, errno);
        }
        if (stalled_ms >= WRITE_STALL_MS) {
            if (put)
                *put = done;
            return FT_IO_ERROR;
        }
        pollfd pfd = {p->fd, POLLOUT, 0};
        poll(&pfd, 1, 100);
        stalled_ms += 100;
        if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            p->lost = true;
            if (put)
                *put = done;
            return FT_IO_ERROR;
        }
    }
    if (put)
        *put = done;
    // A pseudo-terminal has no line to drain: the other side has the bytes
    // as soon as they are written.
    if (!p->is_pty && tcdrain(p->fd) != 0 && errno != EINTR)
        return io_failed(p, errno);
    return FT_OK;
}

static FT_STATUS FT_API tty_get_info(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id, char* serial,
                                     char* description, void*) {
    TtyPort* p = live_port(handle);
    if (!p || check_gone(p))
        return p ? FT_IO_ERROR : FT_INVALID_HANDLE;
    if (type)
        *type = (p->device.id & 0xFFFF) == FT232R_PRODUCT ? FT_DWORD(FT_DEVICE_232R) : 0u;
    if (id)
        *id = p->device.id;
    // Asked on every round of a device search: plain copies of the stored,
    // terminated texts (the buffers are the sizes the library defines).
    // The driver's call fills 16 bytes of serial number: a longer one is cut
    // there, as the driver cuts it.
    static_assert(sizeof p->device.serial >= 16 && sizeof p->device.description == 64);
    if (serial) {
        memcpy(serial, p->device.serial, 15);
        serial[15] = 0;
    }
    if (description)
        memcpy(description, p->device.description, sizeof p->device.description);
    return FT_OK;
}

// Sleeps in the kernel until the line has bytes for the program, or at most
// max_ms: one wake-up per arrival instead of one per millisecond of waiting.
// A line that has hung up will never bring any, so its wait lasts its whole
// time rather than returning at once and spinning.
static void tty_wait_for_bytes(FT_HANDLE handle, uint32_t max_ms) {
    int wait_ms = max_ms > 0 ? int(max_ms) : 1;
    TtyPort* p = live_port(handle);
    if (p && p->rx_count > 0)
        return;
    if (!p || p->lost) {
        poll(nullptr, 0, wait_ms);
        return;
    }
    pollfd pfd = {p->fd, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) > 0 && !(pfd.revents & POLLIN)) {
        p->lost = true;
        poll(nullptr, 0, wait_ms);
    }
}

static FT_STATUS FT_API tty_close(FT_HANDLE handle) {
    TtyPort* p = port_of(handle);
    if (!p)
        return FT_INVALID_HANDLE;
    // The flag is cleared and the descriptor closed once, here or by a
    // release at the end of the program.
    release_slot(int(p - ports));
    p->fd = -1;
    p->lost = false;
    return FT_OK;
}

void d2xx_tty_install() {
    ftdi_ttys_forget();
    d2xx = D2xxTable{
        tty_create_list, tty_get_list,    tty_open_ex,   tty_set_flow, tty_set_data,
        tty_set_baud,    tty_set_latency, tty_set_chars, tty_break_on, tty_break_off,
        tty_get_status,  tty_read,        tty_write,     tty_get_info, tty_close,
    };
    adapter_wait_for_bytes = tty_wait_for_bytes;
}

// ---------------------------------------------------------------------------
// The check before start-up

// The checks of both: `in_use_too` adds the questions that only an open
// held for a moment can answer without disturbing the holder.
static PortCheck check_port(const char* path, bool in_use_too, char* why, size_t why_size) {
    auto say = [&](PortCheck outcome, const char* text) {
        if (why && why_size)
            snprintf(why, why_size, "%s", text);
        return outcome;
    };
    if (why && why_size)
        why[0] = 0;
    if (!path || !path[0])
        return say(PortCheck::failed, "no port given");
    struct stat st = {};
    if (stat(path, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? say(PortCheck::missing, "no such file")
                                                   : say(PortCheck::failed, strerror(errno));
    if (S_ISDIR(st.st_mode))
        return say(PortCheck::is_directory, "is a directory");
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == EACCES || err == EPERM) {
            char text[160];
            snprintf(text, sizeof text, "no permission: join the dialout group or install %s",
                     D2XX_TTY_UDEV_RULE);
            return say(PortCheck::no_permission, text);
        }
        if (err == EBUSY)
            return say(PortCheck::in_use, "in use by another program");
        return say(PortCheck::failed, strerror(err));
    }
    bool terminal = isatty(fd) != 0;
    bool held = false;
    if (terminal && in_use_too) {
        // Root opens a port whose holder set the exclusive flag, but can
        // read the flag; a holder that locks the port (as this program
        // does) refuses the lock.
        int exclusive = 0;
        held = (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) ||
               flock(fd, LOCK_EX | LOCK_NB) != 0;
    }
    close(fd);
    if (!terminal)
        return say(PortCheck::not_terminal, "not a terminal device");
    if (held)
        return say(PortCheck::in_use, "in use by another program");
    return PortCheck::usable;
}

int d2xx_tty_check_port(const char* path, char* why, size_t why_size) {
    return check_port(path, false, why, why_size) == PortCheck::usable ? 0 : 1;
}

PortCheck d2xx_tty_check_open(const char* path, char* why, size_t why_size) {
    return check_port(path, true, why, why_size);
}
