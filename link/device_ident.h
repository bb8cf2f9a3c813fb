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

// Results of check_unanswered_bridge besides IDENT_NOT_READ.
constexpr int LINE_TO_UNIT = 0;    // the unit identified before answers: it has no module
constexpr int LINE_TO_MODULE = 14; // another device answers: the unit is in bridge mode

// 0 identity read; 7 five attempts failed (identity cleared, line logged).
// Also settles echo_absent for the rest of the cycle.
int read_device_ident();

// Appends "ID " and the identity text, if an identity is known.
void show_device_ident();

// "(%05d:%05d) H:%04X B:%04X S:%04X" into buffer (at least 64 bytes).
void format_device_ident(char* buffer);

// 0 when the device answered one of three bridge requests, else 13.
int request_bridge_mode();

// After three unanswered bridge requests: either the unit has no module and
// ignored them, or its "R7" was lost and it passes everything on to its
// module, which ignores bridge requests. One identity request (retried like
// read_device_ident, keeping the echo setting) tells them apart by comparing
// the answer with device_ident. LINE_TO_UNIT, LINE_TO_MODULE, or 7 when
// nothing answers (identity cleared, line logged).
int check_unanswered_bridge();
