#include "link/device_ident.h"

#include <cstdio>
#include <cstring>

#include "link/device_presence.h"
#include "link/frame_exchange.h"
#include "status/status_log.h"

DeviceIdent device_ident = {};

static constexpr uint32_t REPLY_TIMEOUT_MS = 1500;
static constexpr int IDENT_ATTEMPTS = 5;
static constexpr int BRIDGE_ATTEMPTS = 3;
// "R1" with its fields: the identity payload is 17 bytes long.
static constexpr uint8_t IDENT_PAYLOAD_LEN = 17;

// Copies a fixed request frame (a type-1 record of the bundle) into tx_frame.
// Its length is the record's second byte.
static void load_fixed_frame(const uint8_t* record) {
    frame_buffers.tx_len = record[1];
    memcpy(frame_buffers.tx_frame, record + 2, frame_buffers.tx_len);
}

static uint16_t rx16(int offset) {
    return uint16_t(frame_buffers.rx_frame[offset] | (frame_buffers.rx_frame[offset + 1] << 8));
}

// One identity request as the line stands; true when a full "R1" came back,
// its fields then in `out`. `exchanged` tells how the exchange itself ended.
static bool identity_exchange(const uint8_t* request_record, DeviceIdent* out,
                              LinkStatus* exchanged) {
    load_fixed_frame(request_record);
    LinkStatus r = exchange_frame(REPLY_TIMEOUT_MS);
    *exchanged = r;
    // A short "R1" would leave the later fields to stale buffer bytes: such a
    // reply counts as no answer.
    if (r != LinkStatus::ok || !reply_code_is('1') || frame_buffers.rx_frame[2] < IDENT_PAYLOAD_LEN)
        return false;
    out->h_code = rx16(6);
    out->b_code = rx16(9);
    out->s_version = rx16(12);
    out->id_a = rx16(15);
    out->id_b = rx16(18);
    return true;
}

LinkStatus read_device_ident(const uint8_t* request_record) {
    frame_buffers.echo_absent = false;
    bool resending = false;
    for (int attempt = 0; attempt < IDENT_ATTEMPTS; attempt++) {
        if (resending)
            frames_resent++;
        LinkStatus r = LinkStatus::ok;
        if (identity_exchange(request_record, &device_ident, &r))
            return LinkStatus::ok;
        // A request the line did not return is how a line without echo shows
        // itself: the next attempt, without waiting for an echo, is part of
        // finding that out rather than a retry.
        resending = r != LinkStatus::no_echo;
        frame_buffers.echo_absent = !frame_buffers.echo_absent;
        ping_device();
    }
    device_ident = {};
    log_append("Error_GetDeviceInfo !!!");
    return LinkStatus::ident_not_read;
}

// The same device, whatever version it runs.
static bool same_unit(const DeviceIdent& a, const DeviceIdent& b) {
    return a.h_code == b.h_code && a.b_code == b.b_code && a.id_a == b.id_a && a.id_b == b.id_b;
}

static bool same_device(const DeviceIdent& a, const DeviceIdent& b) {
    return same_unit(a, b) && a.s_version == b.s_version;
}

LinkStatus check_unanswered_bridge(const uint8_t* request_record) {
    // The echo is settled already: every attempt keeps it, so that a unit
    // without a module pays one identity exchange and nothing more.
    for (int attempt = 0; attempt < IDENT_ATTEMPTS; attempt++) {
        DeviceIdent answer = {};
        LinkStatus r = LinkStatus::ok;
        if (attempt > 0)
            frames_resent++;
        if (identity_exchange(request_record, &answer, &r))
            return same_device(answer, device_ident) ? LinkStatus::ok : LinkStatus::in_bridge_mode;
        ping_device();
    }
    device_ident = {};
    log_append("Error_GetDeviceInfo !!!");
    return LinkStatus::ident_not_read;
}

LinkStatus read_device_ident_again(const uint8_t* request_record) {
    DeviceIdent before = device_ident;
    for (int attempt = 0; attempt < IDENT_ATTEMPTS; attempt++) {
        DeviceIdent answer = {};
        LinkStatus r = LinkStatus::ok;
        if (attempt > 0)
            frames_resent++;
        if (identity_exchange(request_record, &answer, &r) && same_unit(answer, before)) {
            device_ident = answer;
            return LinkStatus::ok;
        }
        ping_device();
    }
    device_ident = {};
    log_append("Error_GetDeviceInfo !!!");
    return LinkStatus::ident_not_read;
}

void format_device_ident(char* buffer, size_t buffer_size) {
    snprintf(buffer, buffer_size, "(%05d:%05d) H:%04X B:%04X S:%04X", device_ident.id_a,
             device_ident.id_b, device_ident.h_code, device_ident.b_code, device_ident.s_version);
}

void show_device_ident() {
    if (device_ident.h_code == 0)
        return;
    char text[LOG_LINE_SIZE];
    char ident[IDENT_TEXT_SIZE];
    format_device_ident(ident, sizeof ident);
    snprintf(text, sizeof text, "ID %s", ident);
    log_append(text);
}

LinkStatus request_bridge_mode(const uint8_t* request_record) {
    load_fixed_frame(request_record);
    for (int attempt = 0; attempt < BRIDGE_ATTEMPTS; attempt++) {
        if (exchange_frame(REPLY_TIMEOUT_MS) == LinkStatus::ok)
            return LinkStatus::ok;
    }
    return LinkStatus::bridge_unanswered;
}
