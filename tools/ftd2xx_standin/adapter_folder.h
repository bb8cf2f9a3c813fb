// The bench folder (TAVORIN_STANDIN_DIR): what every process that loads the
// stand-in shares about the adapters at the bench. Each process simulates
// only the adapter it opens; the folder tells them all which adapters are
// plugged in, which of them some process has open, and where each unit's
// state goes.
//
//   plugged          the serial numbers of the adapters plugged in, one a
//                    line, in the order the driver lists them. Without this
//                    file, TVSIM001 .. TVSIMnnn for the setting `adapters`.
//                    Whoever plugs and pulls adapters replaces it whole.
//   SERIAL.lock      exists while a process has that adapter open: opened
//                    by one process only, and removed by the system when it
//                    closes or its process ends however it ends.
//   SERIAL.K.state   the K-th unit the operator put behind that adapter
//                    (see unit_tracker.h).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t FOLDER_MAX_ADAPTERS = 64;
constexpr size_t FOLDER_SERIAL_SIZE = 16; // as the driver's serial number field

struct PluggedList {
    uint32_t count;
    char serials[FOLDER_MAX_ADAPTERS][FOLDER_SERIAL_SIZE];
};

// The adapters plugged in now. Lines that cannot be a serial number (empty,
// too long, other than letters, digits, '-' and '_') are passed over; the
// first FOLDER_MAX_ADAPTERS count.
PluggedList read_plugged(const char* folder, uint32_t adapters);

// Where `serial` is in the list, or -1.
int plugged_index(const PluggedList& plugged, const char* serial);

// Takes the adapter for this process: its lock handle, or null when a
// process has it open already (or the folder cannot be written).
void* take_adapter(const char* folder, const char* serial);
// Gives it back; the lock file goes with it.
void release_adapter(void* lock);
// Some process has the adapter open (this one included).
bool adapter_taken(const char* folder, const char* serial);

// The state file of the unit-th unit behind an adapter; false when the
// path does not fit.
bool unit_state_path(const char* folder, const char* serial, uint32_t unit, char* out, size_t size);
bool unit_state_exists(const char* folder, const char* serial, uint32_t unit);
