#include "fuzz/fuzz_bundle.h"

#include <cstring>
#include <vector>

#include "link/frame_exchange.h"
#include "sim/far_end.h"
#include "sim/zt650.h"

Bundle fuzz_bundle = {};

namespace {

using Bytes = std::vector<uint8_t>;

uint8_t next_key = 0x41;

void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A request frame with a key byte of its own.
Bytes frame(uint8_t command, const Bytes& data) {
    Bytes f(data.size() + 7);
    sim_build_request(next_key++, command, data.data(), uint16_t(data.size()), f.data());
    return f;
}

Bytes header(uint8_t marker, uint16_t h, uint16_t b, uint16_t s) {
    Bytes image = {marker, 0, 0, 0, 0, 0};
    put16(image, h);
    put16(image, b);
    put16(image, s);
    image.insert(image.end(), 4, 0xFF);
    return image;
}

void record(Bytes& image, int type, const Bytes& payload) {
    uint32_t n = uint32_t(payload.size());
    image.push_back(uint8_t(type | ((n >> 4) & 0xF0)));
    image.push_back(uint8_t(n));
    image.insert(image.end(), payload.begin(), payload.end());
}

void bare_record(Bytes& image, int type, uint32_t length_bits) {
    image.push_back(uint8_t(type | ((length_bits >> 4) & 0xF0)));
    image.push_back(uint8_t(length_bits));
}

Bytes data_bytes(uint32_t n, uint32_t seed) {
    Bytes d(n);
    uint32_t x = seed | 1;
    for (uint8_t& byte : d) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = uint8_t(x);
    }
    return d;
}

Bytes begin_frame(uint16_t h, uint16_t b, uint16_t s, const Bytes& data, uint16_t block) {
    Bytes d;
    put16(d, h);
    put16(d, b);
    put16(d, s);
    put32(d, uint32_t(data.size()));
    put32(d, sim_crc32(0, data.data(), uint32_t(data.size())));
    put16(d, block);
    d.insert(d.end(), 147, 0);
    return frame(ZT650_BEGIN, d);
}

Bytes write_frame(uint32_t address, const Bytes& data, uint32_t count) {
    Bytes d;
    put32(d, address);
    put16(d, count);
    d.insert(d.end(), 16, 0xA5);
    d.push_back(0);
    d.insert(d.end(), data.begin() + address, data.begin() + address + count);
    return frame(ZT650_WRITE, d);
}

Bytes zero_frame(uint8_t command) {
    return frame(command, Bytes(163, 0));
}

// Begin, writes of `block` bytes, finish, commit, end.
Bytes plain_image(uint16_t h, uint16_t b, uint16_t s, uint32_t size, uint32_t block) {
    Bytes data = data_bytes(size, h);
    Bytes image = header(IMAGE_USABLE, h, b, s);
    record(image, 1, begin_frame(h, b, s, data, uint16_t(block)));
    for (uint32_t at = 0; at < size; at += block)
        record(image, 1, write_frame(at, data, size - at < block ? size - at : block));
    record(image, 2, zero_frame(ZT650_FINISH));
    record(image, 3, zero_frame(ZT650_COMMIT));
    bare_record(image, 0, 0);
    return image;
}

// Every record kind: skipped records, a check frame, the commit held back
// before a type-4 record that ends programming early.
Bytes mixed_image(uint16_t h, uint16_t b) {
    Bytes data = data_bytes(100, h);
    Bytes image = header(IMAGE_USABLE, h, b, ANY_VERSION);
    bare_record(image, 6, 0);
    record(image, 5, frame(ZT650_CHECK, Bytes(4, 0x5A)));
    record(image, 1, begin_frame(h, b, 0x0150, data, 64));
    bare_record(image, 15, 0xFFF);
    record(image, 1, write_frame(0, data, 64));
    record(image, 1, write_frame(64, data, 36));
    record(image, 2, zero_frame(ZT650_FINISH));
    record(image, 3, zero_frame(ZT650_COMMIT));
    bare_record(image, 9, 0);
    record(image, 4, Bytes(3, 0));
    record(image, 1, zero_frame(ZT650_FINISH)); // never sent: after the type-4 record
    bare_record(image, 0, 0);
    return image;
}

Bytes images[BUNDLE_SLOTS];
const uint8_t VERSION[2] = {0x09, 0x01};

} // namespace

void fuzz_bundle_init() {
    next_key = 0x41;
    images[0] = plain_image(0x0A31, 0x0235, 0x013F, 2300, 2048);
    images[1] = mixed_image(0x0A32, 0x0235);
    images[2] = plain_image(0x0A33, 0x0235, 0x013F, 40, 32);
    images[2][0] = IMAGE_SWITCHED_OFF;
    images[3] = plain_image(0x0A34, 0x0235, 0x013F, 40, 32);
    images[3][0] = 0x07;
    static const char* const NAMES[BUNDLE_SLOTS] = {"FUZZ_EN", "FUZZ_CZ", "FUZZ_FR", "FUZZ_XX"};
    for (int k = 0; k < BUNDLE_SLOTS; k++)
        fuzz_bundle.slots[k] = {NAMES[k], VERSION, images[k].data()};
    fuzz_bundle.identity_record = bundle_carried.identity_record;
    fuzz_bundle.bridge_record = bundle_carried.bridge_record;
}
