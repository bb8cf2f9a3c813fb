// The one adapter handle: finding the FT232R, opening it, setting the line up
// for the device, break pulses and closing.
#pragma once
#include "adapter/d2xx.h"

struct AdapterLink {
    FT_HANDLE handle; // null while no adapter is open
    int adapter_lost; // 0 after a good open; counts failed writes; 1 when the adapter went away
};

extern AdapterLink adapter_link;

// Status codes of adapter_open.
constexpr int ADAPTER_LIST_FAILED = 101;
constexpr int ADAPTER_NOT_OPENED = 102;

// `quiet` keeps the log as it is when no adapter can be opened: no adapter
// lines and no device-list error.
int adapter_open(bool quiet);
void adapter_tune();
void adapter_break_pulse();
void adapter_close();

// Counts the COM ports that can be opened. On Windows this also nudges a
// freshly plugged adapter's driver; elsewhere it does nothing and returns 0.
int probe_com_ports();

// Set by a backend that can tell why the adapter it found could not be opened
// (no permission, in use); adapter_open adds it to the log after the two
// "connection" lines. Empty when there is nothing to add.
extern char adapter_open_hint[260];

// Set by the front end when the adapter's driver library could not be loaded:
// adapter_open then logs this text where it would otherwise report
// "Error USB adapter invalid" for the device list it cannot build (neither
// when quiet).
extern const char* adapter_driver_missing;
