#include "sim/line_frames.h"

#include <cstring>

uint16_t sim_crc16(const uint8_t* bytes, uint32_t count) {
    uint16_t crc = 0x7777;
    for (uint32_t i = 0; i < count; i++) {
        crc = uint16_t(crc ^ bytes[i]);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return crc;
}

uint32_t sim_crc32(uint32_t crc, const uint8_t* bytes, uint32_t count) {
    crc = ~crc;
    for (uint32_t i = 0; i < count; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

uint32_t sim_build_reply(uint8_t key, const uint8_t* payload, uint8_t n, uint8_t* out) {
    out[0] = 0xAD;
    out[1] = key;
    out[2] = n;
    for (uint32_t i = 0; i < n; i++)
        out[3 + i] = uint8_t((payload[i] ^ key) - 0x6A);
    uint16_t crc = sim_crc16(out, 3u + n);
    out[3 + n] = uint8_t(crc & 0xFF);
    out[4 + n] = uint8_t(crc >> 8);
    return 5u + n;
}

uint32_t sim_build_request(uint8_t key, uint8_t cmd, const uint8_t* data, uint16_t n,
                           uint8_t* out) {
    out[0] = 0x35;
    out[1] = key;
    out[2] = cmd;
    out[3] = uint8_t(n & 0xFF);
    out[4] = uint8_t(n >> 8);
    if (n)
        memcpy(out + 5, data, n);
    uint16_t crc = sim_crc16(out, 5u + n);
    out[5 + n] = uint8_t(crc & 0xFF);
    out[6 + n] = uint8_t(crc >> 8);
    return 7u + n;
}

SimHeard sim_heard_request(const uint8_t* bytes, uint32_t count, uint32_t max_data) {
    SimHeard h = {SIM_HEARD_MORE, 0, 0};
    while (h.skip < count && bytes[h.skip] != 0x35)
        h.skip++;
    const uint8_t* b = bytes + h.skip;
    uint32_t left = count - h.skip;
    if (left < 5)
        return h;
    if (memcmp(b, SIM_PING, sizeof SIM_PING) == 0) {
        h.kind = SIM_HEARD_PING;
        h.length = 5;
        return h;
    }
    uint32_t n = uint32_t(b[3] | b[4] << 8);
    if (n > max_data) {
        h.kind = SIM_HEARD_NOT_A_FRAME;
        return h;
    }
    h.length = n + 7;
    if (left >= h.length)
        h.kind = SIM_HEARD_FRAME;
    return h;
}

SimHeard sim_heard_reply(const uint8_t* bytes, uint32_t count) {
    SimHeard h = {SIM_HEARD_MORE, 0, 0};
    while (h.skip < count && bytes[h.skip] != 0xAD)
        h.skip++;
    uint32_t left = count - h.skip;
    if (left < 3)
        return h;
    h.length = uint32_t(bytes[h.skip + 2]) + 5;
    if (left >= h.length)
        h.kind = SIM_HEARD_FRAME;
    return h;
}
