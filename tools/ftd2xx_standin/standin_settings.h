// What the stand-in driver is told by its environment, read once at the
// first call into it (see ftd2xx_standin.cpp for the whole list).
#pragma once
#include <cstdint>

#include "sim/zt650.h"

constexpr uint32_t STANDIN_PATH_SIZE = 260;

struct StandinSettings {
    char profile[32];
    bool echo;
    uint32_t unplug_ms;
    uint32_t replug_ms;
    uint32_t adapter_ms;
    int id_a, id_b; // -1: the profile's own
    // With a bench folder: how many adapters (TVSIM001, TVSIM002, ...) are
    // plugged in while the folder holds no list of its own.
    uint32_t adapters;
    // Units the operator brings to each adapter in all; 0: no end.
    uint32_t units;
    char state_path[STANDIN_PATH_SIZE]; // TAVORIN_STANDIN_STATE, or empty
    char folder[STANDIN_PATH_SIZE];     // TAVORIN_STANDIN_DIR, or empty
};

extern StandinSettings standin;

// Fills `standin` from TAVORIN_STANDIN, TAVORIN_STANDIN_STATE and
// TAVORIN_STANDIN_DIR. An unknown profile falls back to "en".
void read_standin_settings();

// The unit's configuration: the profile with the identities asked for.
Zt650Config standin_unit_config();

// A bench folder was given: adapters are plugged and pulled through it.
inline bool standin_has_folder() {
    return standin.folder[0] != 0;
}
