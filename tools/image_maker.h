// Makes the firmware images and the two fixed request frames that the program
// carries in bundle/images. The bytes are stand-ins for the maker's images:
// deterministic, so the checked-in files can be proved to be this tool's output.
#pragma once
#include <cstdint>
#include <vector>

#include "sim/line_frames.h"

using Bytes = std::vector<uint8_t>;

constexpr uint8_t IMAGE_USABLE_MARKER = 0x01;
constexpr uint8_t FRAME_START = 0x35;
constexpr uint8_t PING_KEY = 0x3A; // never used by a bundle frame
constexpr uint8_t CMD_IDENTIFY = 0x10;
constexpr uint8_t CMD_BRIDGE = 0x1B;
constexpr uint8_t CMD_BEGIN = 0x20;
constexpr uint8_t CMD_WRITE = 0x21;
constexpr uint8_t CMD_FINISH = 0x22;
constexpr uint8_t CMD_COMMIT = 0x23;

constexpr uint32_t FRAME_OVERHEAD = 7; // start, key, command, n (2), CRC (2)
constexpr uint16_t CONTROL_DATA = 163; // data bytes of begin, finish and commit
constexpr uint16_t REQUEST_DATA = 33;  // data bytes of identity and bridge requests
constexpr uint16_t WRITE_HEAD = 23;    // address (4), count (2), tag (16), flags (1)
constexpr uint16_t BLOCK_SIZE = 2048;
constexpr uint32_t FULL_BLOCKS = 67;

struct ImageLayout {
    const char* file; // file name in the output directory
    uint16_t h_code;
    uint16_t b_code;
    uint16_t s_version;
    uint32_t last_block; // data bytes of the last, shorter write
    uint32_t seed;       // seeds the image data and the frames' key bytes
};

constexpr int IMAGE_COUNT = 3;
extern const ImageLayout image_layouts[IMAGE_COUNT];

// Every file the tool makes: the three images, then the two request records.
constexpr int MADE_FILE_COUNT = 5;
extern const char* const made_file_names[MADE_FILE_COUNT];

// The checksums are the line's (sim/line_frames.h): sim_crc16 over request
// frames, sim_crc32 over an image's data.

// Appends a request frame: start byte, key, command, n, the n data bytes and
// the CRC-16.
void append_frame(Bytes& out, uint8_t key, uint8_t command, const uint8_t* data, uint16_t n);
// Appends a record header of the given type and payload length (0..4095).
void append_record_header(Bytes& out, int type, uint32_t length);

// The firmware data an image programs: image_size(layout) pseudo-random bytes.
uint32_t image_size(const ImageLayout& layout);
Bytes image_data(const ImageLayout& layout);

// The whole image file: header, begin, writes, finish, commit, end record.
Bytes make_image(const ImageLayout& layout);
// A type-1 record holding one 40-byte request (identify or bridge).
Bytes make_request_record(uint8_t command, uint8_t key);

// The contents of made_file_names[index]; false for an index out of range.
bool make_file(int index, Bytes& out);

// Writes every file into dir. 0 on success, 1 when a file cannot be written.
int write_files(const char* dir);
// Compares every file in dir with what the tool makes, reporting each
// difference on stderr. 0 when all match, 1 otherwise.
int check_files(const char* dir);
