// Small hand-made firmware images for tests: a header and whatever records a
// case needs, with frames the simulated ZT650 understands.
#pragma once
#include <cstdint>
#include <vector>

#include "bundle/bundle.h"
#include "link/frame_exchange.h"
#include "sim/far_end.h"

namespace test_images {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A request frame: 0x35, key, command, length, data, CRC-16 (the line's own,
// not the program's: a fault in either shows).
inline Bytes frame(uint8_t key, uint8_t command, const Bytes& data) {
    Bytes f(data.size() + 7);
    sim_build_request(key, command, data.data(), uint16_t(data.size()), f.data());
    return f;
}

inline Bytes header(uint8_t marker, uint16_t h_code, uint16_t b_code, uint16_t s_version) {
    Bytes h = {marker, 0, 0, 0, 0, 0};
    put16(h, h_code);
    put16(h, b_code);
    put16(h, s_version);
    h.insert(h.end(), 4, 0xFF);
    return h;
}

inline void record(Bytes& image, int type, const Bytes& payload) {
    uint32_t n = uint32_t(payload.size());
    image.push_back(uint8_t(type | ((n >> 4) & 0xF0)));
    image.push_back(uint8_t(n));
    image.insert(image.end(), payload.begin(), payload.end());
}

// A record header with no payload (types 0 and 6..15).
inline void bare_record(Bytes& image, int type, uint32_t length_bits = 0) {
    image.push_back(uint8_t(type | ((length_bits >> 4) & 0xF0)));
    image.push_back(uint8_t(length_bits));
}

inline Bytes begin_frame(uint8_t key, uint16_t h, uint16_t b, uint16_t s, const Bytes& data,
                         uint16_t block) {
    Bytes d;
    put16(d, h);
    put16(d, b);
    put16(d, s);
    put32(d, uint32_t(data.size()));
    put32(d, sim_crc32(0, data.data(), uint32_t(data.size())));
    put16(d, block);
    d.insert(d.end(), 147, 0);
    return frame(key, 0x20, d);
}

inline Bytes write_frame(uint8_t key, uint32_t address, const Bytes& chunk) {
    Bytes d;
    put32(d, address);
    put16(d, uint32_t(chunk.size()));
    d.insert(d.end(), 16, 0xA5); // tag
    d.push_back(0);              // flags
    d.insert(d.end(), chunk.begin(), chunk.end());
    return frame(key, 0x21, d);
}

inline Bytes zero_frame(uint8_t key, uint8_t command) {
    return frame(key, command, Bytes(163, 0));
}

inline Bytes data_bytes(uint32_t n, uint32_t seed) {
    Bytes d(n);
    uint32_t x = seed | 1;
    for (auto& byte : d) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = uint8_t(x);
    }
    return d;
}

// A complete, valid image: begin, `blocks` writes, finish (type 2), commit
// (type 3), end. Data blocks of `block` bytes.
inline Bytes full_image(uint16_t h, uint16_t b, uint16_t s, const Bytes& data, uint32_t block,
                        uint8_t marker = IMAGE_USABLE) {
    Bytes image = header(marker, h, b, s);
    uint8_t key = 0x41;
    record(image, 1, begin_frame(key++, h, b, s, data, uint16_t(block)));
    for (uint32_t at = 0; at < data.size(); at += block) {
        uint32_t n = std::min<uint32_t>(block, uint32_t(data.size()) - at);
        record(image, 1, write_frame(key++, at, Bytes(data.begin() + at, data.begin() + at + n)));
    }
    record(image, 2, zero_frame(key++, 0x22));
    record(image, 3, zero_frame(key++, 0x23));
    bare_record(image, 0);
    return image;
}

} // namespace test_images
