#include "fuzz/fuzz_bundle.h"

#include <cstring>
#include <vector>

#include "link/frame_exchange.h"
#include "sim/far_end.h"
#include "sim/zt650.h"
#include "tests/core/test_images.h"

Bundle fuzz_bundle = {};

namespace {

using namespace test_images;

// Begin, writes of `block` bytes, finish, commit, end.
Bytes plain_image(uint16_t h, uint16_t b, uint16_t s, uint32_t size, uint32_t block) {
    return full_image(h, b, s, data_bytes(size, h), block);
}

// Every record kind: skipped records, a check frame, the commit held back
// before a type-4 record that ends programming early.
Bytes mixed_image(uint16_t h, uint16_t b) {
    Bytes data = data_bytes(100, h);
    Bytes image = header(IMAGE_USABLE, h, b, ANY_VERSION);
    uint8_t key = 0x41;
    bare_record(image, 6, 0);
    record(image, 5, frame(key++, ZT650_CHECK, Bytes(4, 0x5A)));
    record(image, 1, begin_frame(key++, h, b, 0x0150, data, 64));
    bare_record(image, 15, 0xFFF);
    record(image, 1, write_frame(key++, 0, Bytes(data.begin(), data.begin() + 64)));
    record(image, 1, write_frame(key++, 64, Bytes(data.begin() + 64, data.end())));
    record(image, 2, zero_frame(key++, ZT650_FINISH));
    record(image, 3, zero_frame(key++, ZT650_COMMIT));
    bare_record(image, 9, 0);
    record(image, 4, Bytes(3, 0));
    record(image, 1, zero_frame(key++, ZT650_FINISH)); // never sent: after the type-4 record
    bare_record(image, 0, 0);
    return image;
}

Bytes images[BUNDLE_SLOTS];
const uint8_t VERSION[2] = {0x09, 0x01};

} // namespace

void fuzz_bundle_init() {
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
