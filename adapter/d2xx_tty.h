// The D2XX operations on the kernel's tty layer (Linux). The FT232R cable
// shows up as a ttyUSB device bound to the ftdi_sio driver; it is found
// (adapter/ft232r_finder.h) by the USB product text, exactly as FT_OpenEx
// finds it by description, and driven with termios and a few ioctls.
#pragma once
#include <cstddef>

#include "adapter/ft232r_finder.h"

// The udev rule file that packaging/ installs: it lets the dialout group open
// the FT232R. Named in the hint written when the port cannot be opened.
constexpr const char D2XX_TTY_UDEV_RULE[] = "99-tavorin-ft232r.rules";

// Fills the process-wide table `d2xx` with the tty backend.
void d2xx_tty_install();

// Uses this one serial device instead of searching sysfs (for --port PATH):
// the device list then holds just this port and FT_OpenEx by description
// opens it. A null or empty path goes back to searching. Returns non-zero,
// and changes nothing, for a path too long to be a file name (PATH_MAX or
// more); any shorter path is kept whole.
int d2xx_tty_set_port(const char* path);

// Clears the exclusive flag of every open port and closes it, for the end of
// the program: a tty that another process keeps open (a simulator's
// pseudo-terminal, a modem manager) would otherwise stay refused to everyone
// but root after this process is gone. Makes only system calls, so it may run
// on any thread or in a signal handler while the worker is anywhere, even
// inside a call on the port. No port is opened afterwards.
void d2xx_tty_release_ports();

// While searching, lists only the adapters whose USB serial number the
// filter keeps (--serial). The filter is copied, its texts are not; null
// keeps every adapter.
void d2xx_tty_set_serial_filter(const SerialFilter* filter);

// Checks before anything is drawn that `path` can serve as the port: it
// exists, is not a directory, can be opened and is a terminal device.
// Returns 0 when it can; otherwise writes a one-line reason without the path
// ("no such file", "is a directory", "not a terminal device", ...) to `why`
// and returns non-zero.
int d2xx_tty_check_port(const char* path, char* why, size_t why_size);

// What a look at a port found.
enum class PortCheck {
    usable,
    missing,       // no such file
    is_directory,  // a directory
    no_permission, // the user may not open it
    in_use,        // another program holds it
    not_terminal,  // opens, but is no terminal device
    failed,        // another error, said in the text
};

// The check above, and also whether another program holds the port (its
// exclusive flag or its lock, as this program takes them): "in use by
// another program". The port is opened for a moment and left as it was.
// Writes the reason as d2xx_tty_check_port does.
PortCheck d2xx_tty_check_open(const char* path, char* why, size_t why_size);
