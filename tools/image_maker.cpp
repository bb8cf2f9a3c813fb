#include "tools/image_maker.h"

#include <cstdio>
#include <cstring>
#include <string>

const ImageLayout image_layouts[IMAGE_COUNT] = {
    {"zt650_en.img", 0x0A31, 0x0235, 0x013F, 1168, 0x454E0A31},
    {"zt650_cz.img", 0x0A32, 0x0235, 0x013F, 1164, 0x435A0A32},
    {"zt650_fr.img", 0x0A33, 0x0235, 0x013F, 1208, 0x46520A33},
};

const char* const made_file_names[MADE_FILE_COUNT] = {
    "zt650_en.img", "zt650_cz.img", "zt650_fr.img", "identity_request.rec", "bridge_request.rec",
};

// Key bytes of the two fixed requests; the images draw theirs from their seed.
static const uint8_t IDENTITY_KEY = 0x5C;
static const uint8_t BRIDGE_KEY = 0xC7;

// A 32-bit xorshift generator. The seed is mixed first so that seeds that
// differ in a few bits still give unrelated streams.
struct Xorshift {
    uint32_t state;
};

static Xorshift xorshift_seeded(uint32_t seed) {
    uint32_t x = seed;
    x ^= x >> 16;
    x *= 0x7FEB352D;
    x ^= x >> 15;
    x *= 0x846CA68B;
    x ^= x >> 16;
    return Xorshift{x != 0 ? x : 0x6D2B79F5};
}

static uint32_t xorshift_next(Xorshift& g) {
    g.state ^= g.state << 13;
    g.state ^= g.state >> 17;
    g.state ^= g.state << 5;
    return g.state;
}

// Each frame gets a key different from the previous frame's and from the ping's.
static uint8_t next_key(Xorshift& g, uint8_t previous) {
    for (;;) {
        uint8_t key = static_cast<uint8_t>(xorshift_next(g) >> 24);
        if (key != PING_KEY && key != previous) {
            return key;
        }
    }
}

static void put_u16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

static void put_u32(uint8_t* p, uint32_t v) {
    put_u16(p, v & 0xFFFF);
    put_u16(p + 2, v >> 16);
}

void append_frame(Bytes& out, uint8_t key, uint8_t command, const uint8_t* data, uint16_t n) {
    size_t start = out.size();
    out.push_back(FRAME_START);
    out.push_back(key);
    out.push_back(command);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.insert(out.end(), data, data + n);
    uint16_t crc = sim_crc16(out.data() + start, 5u + n);
    out.push_back(static_cast<uint8_t>(crc));
    out.push_back(static_cast<uint8_t>(crc >> 8));
}

void append_record_header(Bytes& out, int type, uint32_t length) {
    out.push_back(static_cast<uint8_t>(((length >> 8) & 0x0F) << 4 | (type & 0x0F)));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
}

uint32_t image_size(const ImageLayout& layout) {
    return FULL_BLOCKS * BLOCK_SIZE + layout.last_block;
}

Bytes image_data(const ImageLayout& layout) {
    Bytes data(image_size(layout));
    Xorshift g = xorshift_seeded(layout.seed);
    for (size_t i = 0; i < data.size(); i += 4) {
        uint32_t word = xorshift_next(g);
        for (size_t j = 0; j < 4 && i + j < data.size(); j++) {
            data[i + j] = static_cast<uint8_t>(word >> (8 * j));
        }
    }
    return data;
}

// One record holding one frame; the frame's length goes into the record header.
static void append_frame_record(Bytes& out, int type, uint8_t key, uint8_t command,
                                const uint8_t* data, uint16_t n) {
    append_record_header(out, type, FRAME_OVERHEAD + n);
    append_frame(out, key, command, data, n);
}

Bytes make_image(const ImageLayout& layout) {
    Bytes out;
    uint8_t header[16] = {IMAGE_USABLE_MARKER};
    put_u16(header + 6, layout.h_code);
    put_u16(header + 8, layout.b_code);
    put_u16(header + 10, layout.s_version);
    std::memset(header + 12, 0xFF, 4);
    out.insert(out.end(), header, header + sizeof header);

    Bytes data = image_data(layout);
    uint32_t size = static_cast<uint32_t>(data.size());
    Xorshift frames = xorshift_seeded(layout.seed ^ 0x9E3779B9);
    uint8_t key = PING_KEY;

    uint8_t control[CONTROL_DATA] = {};
    put_u16(control + 0, layout.h_code);
    put_u16(control + 2, layout.b_code);
    put_u16(control + 4, layout.s_version);
    put_u32(control + 6, size);
    put_u32(control + 10, sim_crc32(0, data.data(), size));
    put_u16(control + 14, BLOCK_SIZE);
    key = next_key(frames, key);
    append_frame_record(out, 1, key, CMD_BEGIN, control, CONTROL_DATA);

    uint8_t write[WRITE_HEAD + BLOCK_SIZE];
    for (uint32_t address = 0; address < size; address += BLOCK_SIZE) {
        uint32_t count = size - address < BLOCK_SIZE ? size - address : BLOCK_SIZE;
        put_u32(write + 0, address);
        put_u16(write + 4, count);
        for (int i = 0; i < 16; i++) {
            write[6 + i] = static_cast<uint8_t>(xorshift_next(frames) >> 24);
        }
        write[22] = 0; // flags
        std::memcpy(write + WRITE_HEAD, data.data() + address, count);
        key = next_key(frames, key);
        append_frame_record(out, 1, key, CMD_WRITE, write,
                            static_cast<uint16_t>(WRITE_HEAD + count));
    }

    std::memset(control, 0, sizeof control);
    key = next_key(frames, key);
    append_frame_record(out, 2, key, CMD_FINISH, control, CONTROL_DATA);
    key = next_key(frames, key);
    append_frame_record(out, 3, key, CMD_COMMIT, control, CONTROL_DATA);
    append_record_header(out, 0, 0);
    return out;
}

Bytes make_request_record(uint8_t command, uint8_t key) {
    Bytes out;
    uint8_t zeros[REQUEST_DATA] = {};
    append_frame_record(out, 1, key, command, zeros, REQUEST_DATA);
    return out;
}

bool make_file(int index, Bytes& out) {
    if (index >= 0 && index < IMAGE_COUNT) {
        out = make_image(image_layouts[index]);
        return true;
    }
    if (index == IMAGE_COUNT) {
        out = make_request_record(CMD_IDENTIFY, IDENTITY_KEY);
        return true;
    }
    if (index == IMAGE_COUNT + 1) {
        out = make_request_record(CMD_BRIDGE, BRIDGE_KEY);
        return true;
    }
    return false;
}

static std::string path_in(const char* dir, const char* name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/' && path.back() != '\\') {
        path += '/';
    }
    return path + name;
}

static bool read_whole_file(const std::string& path, Bytes& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    out.clear();
    uint8_t chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        out.insert(out.end(), chunk, chunk + got);
    }
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

int write_files(const char* dir) {
    for (int i = 0; i < MADE_FILE_COUNT; i++) {
        Bytes bytes;
        make_file(i, bytes);
        std::string path = path_in(dir, made_file_names[i]);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            std::fprintf(stderr, "make_images: cannot write %s\n", path.c_str());
            return 1;
        }
        bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        ok = std::fclose(f) == 0 && ok;
        if (!ok) {
            std::fprintf(stderr, "make_images: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

int check_files(const char* dir) {
    int status = 0;
    for (int i = 0; i < MADE_FILE_COUNT; i++) {
        Bytes made;
        Bytes found;
        make_file(i, made);
        std::string path = path_in(dir, made_file_names[i]);
        if (!read_whole_file(path, found)) {
            std::fprintf(stderr, "make_images: cannot read %s\n", path.c_str());
            status = 1;
            continue;
        }
        if (found.size() != made.size()) {
            std::fprintf(stderr, "make_images: %s has %zu bytes, the tool makes %zu\n",
                         path.c_str(), found.size(), made.size());
            status = 1;
            continue;
        }
        for (size_t k = 0; k < made.size(); k++) {
            if (found[k] != made[k]) {
                std::fprintf(stderr, "make_images: %s differs first at byte %zu\n", path.c_str(),
                             k);
                status = 1;
                break;
            }
        }
    }
    return status;
}
