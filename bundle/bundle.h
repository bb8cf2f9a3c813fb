// The firmware bundle the program carries: up to four images, each with a
// name and a display version, and the two fixed request frames. Also the
// record walk over an image and the two listings built from the table.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int BUNDLE_SLOTS = 4;
constexpr int MAX_RECORDS = 4100;
constexpr int IMAGE_HEADER_SIZE = 16;

// Image header markers.
constexpr uint8_t IMAGE_USABLE = 0x01;
constexpr uint8_t IMAGE_SWITCHED_OFF = 0xFE;
// An image with this s_version fits a device of any version.
constexpr uint16_t ANY_VERSION = 0xFEED;

struct BundleSlot {
    const char* name;       // NUL-terminated, in a 12-byte field; null: empty slot
    const uint8_t* version; // 2 bytes: minor, major
    const uint8_t* image;   // ImageHeader followed by the record stream
};

struct ImageHeader {
    uint8_t marker;
    uint16_t h_code;
    uint16_t b_code;
    uint16_t s_version;
};

struct ImageRecord {
    int type;               // 0..15; 0 ends the stream
    uint32_t length;        // payload length; meaningful for types 1..5 only
    const uint8_t* payload; // the request frame of types 1..5, else null
    const uint8_t* next;    // the record after this one
};

struct Bundle {
    BundleSlot slots[BUNDLE_SLOTS];
    const uint8_t* identity_record; // type-1 record holding the identity request
    const uint8_t* bridge_record;   // type-1 record holding the bridge request
};

// The bundle in use, and the one built into the program.
extern Bundle bundle;
extern const Bundle bundle_carried;

ImageHeader image_header(const uint8_t* image);
const uint8_t* image_records(const uint8_t* image);
ImageRecord record_at(const uint8_t* record);

// Records before the end record, at most MAX_RECORDS.
int count_records(const uint8_t* image);

// The largest payload a record's 12-bit length can give.
constexpr uint32_t MAX_RECORD_PAYLOAD = 0xFFF;

// "%s ver. %02X.%02X" for slot k into out, which holds out_size bytes; empty
// for an empty slot.
void about_list_entry(int k, char* out, size_t out_size);

// Appends the supported-device list to dest, which holds dest_size bytes.
void build_supported_list(char* dest, uint32_t dest_size);
