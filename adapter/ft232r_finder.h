// Finding FTDI USB serial adapters through libudev (Linux): the ttys whose
// USB device is an FTDI chip, the FT232R adapters among them, and a monitor
// that tells when one is plugged in or pulled out.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>

constexpr uint32_t FTDI_VENDOR = 0x0403;
constexpr uint32_t FT232R_PRODUCT = 0x6001;
// The product text the adapter is known by, as the FTDI driver opens it by
// description.
constexpr char FT232R_DESCRIPTION[] = "FT232R USB UART";

// At most this many adapters are found at once.
constexpr int MAX_TTY_DEVICES = 32;

// A USB string descriptor holds at most 126 UTF-16 code units, which sysfs
// gives as UTF-8 of at most three bytes each: a serial number of any length a
// device can report fits whole, with its terminating NUL.
constexpr size_t USB_SERIAL_SIZE = 384;

// One tty whose USB device is an FTDI chip.
struct TtyDevice {
    char name[64];                // ttyUSB0
    char dev_path[PATH_MAX];      // /dev/ttyUSB0
    char sysfs_node[512];         // the tty's sysfs directory: gone when the cable is pulled
    char port_node[512];          // the driver's port directory (latency_timer); empty off USB
    char usb_path[32];            // the USB port it is plugged into: bus-port.port ("1-1.4")
    uint32_t id;                  // vendor << 16 | product
    char serial[USB_SERIAL_SIZE]; // the USB serial number, whole
    char description[64];         // the USB product text
};

// Serial-number prefixes (--serial): an adapter is kept when its serial
// number starts with one of them. No prefixes keep every adapter. The texts
// are not copied: they must outlive the filter (command-line arguments do).
struct SerialFilter {
    static constexpr int MAX_PREFIXES = 16;
    const char* prefixes[MAX_PREFIXES];
    int count;
};

bool serial_filter_keeps(const SerialFilter* filter, const char* serial);

// Is this the adapter the program drives: an FTDI tty with the FT232R's
// product text (the text, not the product number, exactly as the driver's
// open by description matches)?
bool tty_is_ft232r(const TtyDevice* d);

// Every tty on an FTDI USB device, in name order (ttyUSB2 before ttyUSB10).
// Returns how many were found, at most `max`.
int ftdi_find_ttys(TtyDevice* out, int max);

// The same list, kept between calls: it is made again only when udev tells
// of a tty coming or going, or when it is older than a second (udev sends
// nothing where no udev daemon runs). A scan costs about half a millisecond,
// and the program asks ten times a second while it waits for a cable.
int ftdi_ttys_now(TtyDevice* out, int max);

// Drops the kept list and stops watching (for a sysfs that was replaced, as
// tests do).
void ftdi_ttys_forget();

// The FT232R adapters that `filter` keeps (null keeps all), in name order.
int ft232r_find(const SerialFilter* filter, TtyDevice* out, int max);

// The USB serial tty (ttyUSBn) behind a device node, by the node's device
// number: /dev/ttyUSB0 as well as a link to it (/dev/serial/by-id/...).
// False when the node is something else (a pseudo-terminal, a file).
bool usb_serial_tty_of(const char* path, TtyDevice* out);

// ---------------------------------------------------------------------------
// Watching for adapters coming and going
//
// A caller follows the adapters so:
//   - opens a monitor and takes the adapters present (ft232r_monitor_present);
//   - polls ft232r_monitor_fd (a negative descriptor is never readable) with a
//     time-out of at most a second;
//   - while ft232r_monitor_has_events is false, calls ft232r_monitor_rescan
//     about once a second, since no event will come;
//   - after each wake-up, calls ft232r_monitor_read until it gives `none`,
//     and acts on `added` and `removed` (`missed` needs nothing more).
// Each adapter is reported once when it comes and once when it goes,
// whichever way the monitor learnt of it.

struct Ft232rMonitor;

enum class AdapterChange {
    none,    // nothing that concerns an adapter (another tty, or nothing waiting)
    added,   // an FT232R that the filter keeps was plugged in
    removed, // one that was reported (present or added) was pulled out
    missed,  // the kernel dropped events (its queue was full); the monitor has
             // looked again, and the reads that follow give what changed meanwhile
             // as `removed` and `added`
};

// Starts watching for FT232R adapters that the filter keeps. The filter is
// copied (its texts are not). Null only when libudev cannot be used at all; a
// monitor that cannot listen for events is still given, and finds adapters by
// rescanning.
Ft232rMonitor* ft232r_monitor_open(const SerialFilter* filter);
void ft232r_monitor_close(Ft232rMonitor* monitor);

// A descriptor that polls readable when an event waits; -1 when the monitor
// does not listen.
int ft232r_monitor_fd(const Ft232rMonitor* monitor);

// True when udev's daemon runs (and ran when the monitor opened) and the
// monitor listens to it: adapters plugged in or pulled out are told on the
// descriptor. False where no daemon runs (a container, a system without
// udevd): the descriptor may open, yet nothing ever comes on it.
bool ft232r_monitor_has_events(const Ft232rMonitor* monitor);

// The adapters present now, as ft232r_find gives them. Call it once after
// opening: an adapter plugged in meanwhile then shows up here or as a change,
// never in neither, and never twice. It starts the list of reported adapters
// afresh, and drops what a rescan found but was not read yet.
int ft232r_monitor_present(Ft232rMonitor* monitor, TtyDevice* out, int max);

// Looks at the adapters present now (a scan of sysfs, about half a
// millisecond) and compares them with those reported so far: the next
// ft232r_monitor_read calls give `removed` for each reported adapter no longer
// there (or there with another serial number), then `added` for each new one.
void ft232r_monitor_rescan(Ft232rMonitor* monitor);

// Gives one change without blocking: first what a rescan found, then udev's
// waiting events. For `added` and `removed`, `out` is the adapter; a removed
// one is described as it was when it came, since its sysfs directory is gone
// by then.
AdapterChange ft232r_monitor_read(Ft232rMonitor* monitor, TtyDevice* out);
