// zt650-sim's state file: a key=value summary of one bench (the unit, its
// module, the operator's count), rewritten whenever something in it changes.
// Readers see the old file or the new one, never half of one.
#pragma once
#include <cstdint>

#include "sim/zt650.h"

// Writes the summary to `path` through a side file moved over it.
void write_state_file(const char* path, const char* profile, const Zt650Bench& bench,
                      uint32_t units_updated);

// What the state file shows, reduced to the values that change with it
// (pings are left out: they change nothing on the device).
struct StateFingerprint {
    bool plugged, bridged;
    uint32_t units, units_updated;
    uint32_t frames[2], commits[2], sessions[2], versions[2], refusals[2];
};

StateFingerprint state_fingerprint(const Zt650Bench& bench, uint32_t units_updated);
bool same_state(const StateFingerprint& a, const StateFingerprint& b);
