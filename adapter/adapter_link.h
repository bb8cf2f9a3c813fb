// The one adapter handle: finding the FT232R, opening it, setting the line up
// for the device, break pulses and closing.
#pragma once
#include <cstdint>

#include "adapter/d2xx.h"

struct AdapterLink {
    FT_HANDLE handle; // null while no adapter is open
    // 0 after a good open. A failed write adds one; a failed device-info
    // check during a search sets it to 1. Any value but 0 means the adapter
    // may be gone, and ends every search until the next good open.
    int adapter_lost;
    // The one adapter to open, by its USB serial number, where several are
    // plugged in and each has a station of its own. Empty: the first FT232R,
    // found by its product description, as the single-station program
    // always opens it.
    char open_serial[16];
};

extern AdapterLink adapter_link;

// Outcomes of the adapter layer, numbered as the update cycle reports them.
enum class AdapterStatus {
    ok = 0,
    list_failed = 101, // the driver could not build its device list
    not_opened = 102,  // no FT232R could be opened
};

// Finds and opens the FT232R (the one named by adapter_link.open_serial, if
// set) and sets the line to 38400 8N1. `quiet` keeps the log as it is when no
// adapter can be opened: no adapter lines and no device-list error.
AdapterStatus adapter_open(bool quiet);

// Opens the adapter with this USB serial number from now on (at most 15
// characters; a longer one is refused, false); empty: by description again.
bool adapter_open_by_serial(const char* serial);
void adapter_tune();
void adapter_break_pulse();
void adapter_close();

// Waits until bytes may be waiting at the adapter, at most `max_ms`
// milliseconds and at least until the clock has moved on. A caller reads
// afterwards and waits again if nothing came. The default sleeps one
// millisecond and returns, so the caller polls the adapter every millisecond
// as the driver library expects; a backend that can block on its line until
// bytes arrive installs its own.
extern void (*adapter_wait_for_bytes)(FT_HANDLE handle, uint32_t max_ms);
extern void (*const adapter_wait_polling)(FT_HANDLE handle, uint32_t max_ms);

// Counts the COM ports that can be opened. On Windows this also nudges a
// freshly plugged adapter's driver, and the Windows backend installs its own;
// elsewhere it stays the default, which does nothing and returns 0.
extern int (*probe_com_ports)();

// Set by a backend that can tell why the adapter it found could not be opened
// (no permission, in use); adapter_open adds it to the log after the two
// "connection" lines. Empty when there is nothing to add.
extern char adapter_open_hint[260];

// Set by the front end when the adapter's driver library could not be loaded:
// adapter_open then logs this text where it would otherwise report
// "Error USB adapter invalid" for the device list it cannot build (neither
// when quiet).
extern const char* adapter_driver_missing;
