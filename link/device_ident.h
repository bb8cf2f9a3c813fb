// Who is on the line: the identity request, its display, and the bridge request.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/link_status.h"

// The identity the device reported; all 0 while none is known.
struct DeviceIdent {
    uint16_t h_code;    // hardware code: an image fits only its own
    uint16_t b_code;    // board code: an image fits only its own, too
    uint16_t s_version; // firmware version the device runs
    uint16_t id_a;      // the unit's identification number, first part
    uint16_t id_b;      // the unit's identification number, second part
};

extern DeviceIdent device_ident;

// Sends the identity request held in `request_record` (a type-1 record of the
// bundle) until the device answers: ok, or ident_not_read after five failed
// attempts (identity cleared, line logged). Also settles echo_absent for the
// rest of the cycle.
LinkStatus read_device_ident(const uint8_t* request_record);

// After a commit: the device that answered last (device_ident) identifies
// itself once more, its version possibly new. Retried like read_device_ident
// (five requests, a ping after each failure), but on the echo setting the
// cycle has settled: the cable has not changed, and probing it again would
// cost a line without echo a whole time-out, long enough for a bridge that
// ends on silence to hand the line back to the unit. An answer from another
// device (its codes or identification numbers differ) counts as no answer.
// ok with device_ident updated, or ident_not_read (identity cleared, line
// logged).
LinkStatus read_device_ident_again(const uint8_t* request_record);

// Appends "ID " and the identity text, if an identity is known.
void show_device_ident();

// Room for the identity text, NUL included.
constexpr size_t IDENT_TEXT_SIZE = 64;

// "(%05d:%05d) H:%04X B:%04X S:%04X" into buffer, which holds buffer_size bytes.
void format_device_ident(char* buffer, size_t buffer_size);

// Sends the bridge request held in `request_record` up to three times: ok
// when the device answered, else bridge_unanswered.
LinkStatus request_bridge_mode(const uint8_t* request_record);

// After three unanswered bridge requests: either the unit has no module and
// ignored them, or its "R7" was lost and it passes everything on to its
// module, which ignores bridge requests. One identity request (retried like
// read_device_ident, keeping the echo setting) tells them apart by comparing
// the answer with device_ident: ok when the unit itself answers,
// in_bridge_mode when another device does, ident_not_read when nothing
// answers (identity cleared, line logged).
LinkStatus check_unanswered_bridge(const uint8_t* request_record);
