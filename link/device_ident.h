// Who is on the line: the identity request, its display, and the bridge request.
#pragma once
#include <cstdint>

struct DeviceIdent {
    uint16_t h_code;    // hardware code
    uint16_t b_code;    // second code
    uint16_t s_version; // firmware version the device runs
    uint16_t id_a;
    uint16_t id_b;
};

extern DeviceIdent device_ident;

constexpr int IDENT_NOT_READ = 7;
constexpr int BRIDGE_UNANSWERED = 13;

// 0 identity read; 7 five attempts failed (identity cleared, line logged).
// Also settles echo_absent for the rest of the cycle.
int read_device_ident();

// Appends "ID " and the identity text, if an identity is known.
void show_device_ident();

// "(%05d:%05d) H:%04X B:%04X S:%04X" into buffer (at least 64 bytes).
void format_device_ident(char* buffer);

// 0 when the device answered one of three bridge requests, else 13.
int request_bridge_mode();
