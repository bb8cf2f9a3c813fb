#include "tools/image_maker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace {

uint32_t u16_at(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8);
}

uint32_t u32_at(const uint8_t* p) {
    return u16_at(p) | u16_at(p + 2) << 16;
}

// An independent walk over a record stream, kept apart from the program's own.
struct Record {
    int type;
    uint32_t length;
    const uint8_t* frame;
};

// Walks the records after the header; fails the test unless the end record
// closes the file exactly.
std::vector<Record> walk(const Bytes& image) {
    std::vector<Record> records;
    size_t p = 16;
    while (p + 2 <= image.size()) {
        int type = image[p] & 0x0F;
        uint32_t length = static_cast<uint32_t>((image[p] >> 4) << 8 | image[p + 1]);
        p += 2;
        if (type == 0) {
            EXPECT_EQ(p, image.size()) << "bytes after the end record";
            return records;
        }
        EXPECT_LE(p + length, image.size());
        if (p + length > image.size()) {
            break;
        }
        records.push_back({type, length, image.data() + p});
        p += length;
    }
    ADD_FAILURE() << "no end record";
    return records;
}

// Checks a frame's own structure: start byte, n matching the length, CRC.
void expect_well_formed(const Record& r) {
    ASSERT_GE(r.length, FRAME_OVERHEAD);
    EXPECT_EQ(r.frame[0], FRAME_START);
    EXPECT_EQ(u16_at(r.frame + 3) + FRAME_OVERHEAD, r.length);
    EXPECT_EQ(sim_crc16(r.frame, r.length), 0) << "CRC-16 does not verify";
}

bool all_zero(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(ImageMakerCrc, KnownValues) {
    const auto* abc = reinterpret_cast<const uint8_t*>("abc");
    const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(sim_crc16(abc, 3), 0xE9F8);
    EXPECT_EQ(sim_crc16(digits, 9), 0x32D2);
    EXPECT_EQ(sim_crc16(digits, 0), 0x7777);
    EXPECT_EQ(sim_crc32(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(sim_crc32(0, digits, 0), 0u);
}

TEST(ImageMakerFrame, LayoutAndCrcCoverTheWholeFrame) {
    const uint8_t data[3] = {0xA1, 0xB2, 0xC3};
    Bytes frame;
    append_frame(frame, 0x44, 0x25, data, 3);
    ASSERT_EQ(frame.size(), 10u);
    const uint8_t head[8] = {0x35, 0x44, 0x25, 0x03, 0x00, 0xA1, 0xB2, 0xC3};
    EXPECT_EQ(std::memcmp(frame.data(), head, 8), 0);
    EXPECT_EQ(u16_at(frame.data() + 8), sim_crc16(frame.data(), 8));
    EXPECT_EQ(sim_crc16(frame.data(), 10), 0);
    frame[6] ^= 0x01;
    EXPECT_NE(sim_crc16(frame.data(), 10), 0);
}

TEST(ImageMakerFrame, RecordHeaderSplitsTheLength) {
    struct Case {
        int type;
        uint32_t length;
        uint8_t b0, b1;
    };
    const Case cases[] = {
        {1, 170, 0x01, 0xAA},  {1, 2078, 0x81, 0x1E}, {2, 170, 0x02, 0xAA},
        {3, 4095, 0xF3, 0xFF}, {0, 0, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        Bytes out;
        append_record_header(out, c.type, c.length);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], c.b0) << c.length;
        EXPECT_EQ(out[1], c.b1) << c.length;
    }
}

TEST(ImageMakerFiles, SameBytesEveryRun) {
    for (int i = 0; i < MADE_FILE_COUNT; i++) {
        Bytes first;
        Bytes second;
        ASSERT_TRUE(make_file(i, first));
        ASSERT_TRUE(make_file(i, second));
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(first, second) << made_file_names[i];
    }
    Bytes none;
    EXPECT_FALSE(make_file(MADE_FILE_COUNT, none));
    EXPECT_FALSE(make_file(-1, none));
}

TEST(ImageMakerFiles, EachImageHasItsOwnData) {
    Bytes data[IMAGE_COUNT];
    for (int i = 0; i < IMAGE_COUNT; i++) {
        data[i] = image_data(image_layouts[i]);
    }
    for (int i = 0; i < IMAGE_COUNT; i++) {
        for (int j = i + 1; j < IMAGE_COUNT; j++) {
            size_t n = std::min(data[i].size(), data[j].size());
            size_t same = 0;
            for (size_t k = 0; k < n; k++) {
                same += data[i][k] == data[j][k];
            }
            // Unrelated streams agree on about one byte in 256.
            EXPECT_LT(same, n / 128) << i << " vs " << j;
        }
    }
}

struct ExpectedImage {
    const char* file;
    uint16_t h_code;
    uint32_t last_count;
};

// Names the case in test output by its file.
void PrintTo(const ExpectedImage& e, std::ostream* os) {
    *os << e.file;
}

class ImageMakerImage : public ::testing::TestWithParam<ExpectedImage> {};

TEST_P(ImageMakerImage, HeaderAndRecordStream) {
    const ExpectedImage& want = GetParam();
    int index = -1;
    for (int i = 0; i < MADE_FILE_COUNT; i++) {
        if (std::strcmp(made_file_names[i], want.file) == 0) {
            index = i;
        }
    }
    ASSERT_GE(index, 0);
    Bytes image;
    ASSERT_TRUE(make_file(index, image));

    const uint8_t header[16] = {0x01,
                                0,
                                0,
                                0,
                                0,
                                0,
                                static_cast<uint8_t>(want.h_code),
                                static_cast<uint8_t>(want.h_code >> 8),
                                0x35,
                                0x02,
                                0x3F,
                                0x01,
                                0xFF,
                                0xFF,
                                0xFF,
                                0xFF};
    ASSERT_GE(image.size(), 16u);
    EXPECT_EQ(std::memcmp(image.data(), header, 16), 0);

    std::vector<Record> records = walk(image);
    ASSERT_EQ(records.size(), 71u);
    for (const Record& r : records) {
        expect_well_formed(r);
    }

    const Record& begin = records[0];
    EXPECT_EQ(begin.type, 1);
    EXPECT_EQ(begin.length, 170u);
    EXPECT_EQ(begin.frame[2], 0x20);
    const uint8_t* b = begin.frame + 5;
    EXPECT_EQ(u16_at(b + 0), want.h_code);
    EXPECT_EQ(u16_at(b + 2), 0x0235u);
    EXPECT_EQ(u16_at(b + 4), 0x013Fu);
    const uint32_t size = u32_at(b + 6);
    EXPECT_EQ(size, 67u * 2048u + want.last_count);
    EXPECT_EQ(u16_at(b + 14), 2048u);
    EXPECT_TRUE(all_zero(b + 16, 147));

    Bytes written;
    for (int w = 0; w < 68; w++) {
        const Record& r = records[1 + w];
        const uint32_t count = w < 67 ? 2048 : want.last_count;
        EXPECT_EQ(r.type, 1) << w;
        EXPECT_EQ(r.length, 30 + count) << w;
        EXPECT_EQ(r.frame[2], 0x21) << w;
        const uint8_t* d = r.frame + 5;
        EXPECT_EQ(u32_at(d), written.size()) << "addresses not contiguous at write " << w;
        EXPECT_EQ(u16_at(d + 4), count) << w;
        EXPECT_EQ(d[22], 0) << "flags of write " << w;
        if (r.length == 30 + count) {
            written.insert(written.end(), d + 23, d + 23 + count);
        }
    }
    EXPECT_EQ(written.size(), size);
    EXPECT_EQ(u32_at(b + 10), sim_crc32(0, written.data(), static_cast<uint32_t>(written.size())));
    // Tags are opaque but should not all be the same bytes.
    EXPECT_NE(std::memcmp(records[1].frame + 11, records[2].frame + 11, 16), 0);

    const Record& finish = records[69];
    const Record& commit = records[70];
    EXPECT_EQ(finish.type, 2);
    EXPECT_EQ(finish.length, 170u);
    EXPECT_EQ(finish.frame[2], 0x22);
    EXPECT_TRUE(all_zero(finish.frame + 5, 163));
    EXPECT_EQ(commit.type, 3);
    EXPECT_EQ(commit.length, 170u);
    EXPECT_EQ(commit.frame[2], 0x23);
    EXPECT_TRUE(all_zero(commit.frame + 5, 163));

    // Every frame has its own key: never the ping's, never the previous frame's.
    int distinct[256] = {};
    int kinds = 0;
    for (size_t i = 0; i < records.size(); i++) {
        const uint8_t key = records[i].frame[1];
        EXPECT_NE(key, 0x3A) << "frame " << i;
        if (i > 0) {
            EXPECT_NE(key, records[i - 1].frame[1]) << "frame " << i;
        }
        kinds += distinct[key]++ == 0;
    }
    EXPECT_GT(kinds, 30);
}

INSTANTIATE_TEST_SUITE_P(CarriedImages, ImageMakerImage,
                         ::testing::Values(ExpectedImage{"zt650_en.img", 0x0A31, 1168},
                                           ExpectedImage{"zt650_cz.img", 0x0A32, 1164},
                                           ExpectedImage{"zt650_fr.img", 0x0A33, 1208}),
                         [](const ::testing::TestParamInfo<ExpectedImage>& name_of) {
                             return std::string(name_of.param.file).substr(0, 8);
                         });

TEST(ImageMakerRequests, IdentityAndBridgeRecords) {
    struct Case {
        const char* file;
        uint8_t command;
    };
    const Case cases[] = {{"identity_request.rec", 0x10}, {"bridge_request.rec", 0x1B}};
    uint8_t keys[2] = {};
    for (int c = 0; c < 2; c++) {
        Bytes rec;
        ASSERT_EQ(std::strcmp(made_file_names[IMAGE_COUNT + c], cases[c].file), 0);
        ASSERT_TRUE(make_file(IMAGE_COUNT + c, rec));
        ASSERT_EQ(rec.size(), 42u) << cases[c].file;
        EXPECT_EQ(rec[0], 0x01);
        EXPECT_EQ(rec[1], 0x28);
        Record r{1, 40, rec.data() + 2};
        expect_well_formed(r);
        EXPECT_EQ(r.frame[2], cases[c].command);
        EXPECT_EQ(u16_at(r.frame + 3), 33u);
        EXPECT_TRUE(all_zero(r.frame + 5, 33));
        EXPECT_NE(r.frame[1], 0x3A);
        keys[c] = r.frame[1];
    }
    EXPECT_NE(keys[0], keys[1]);
}

// A fresh directory per test, removed afterwards.
class ImageMakerDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() /
              ("make_images_test_" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(ImageMakerDir, WrittenFilesPassTheCheck) {
    ASSERT_EQ(write_files(dir.string().c_str()), 0);
    for (int i = 0; i < MADE_FILE_COUNT; i++) {
        Bytes made;
        make_file(i, made);
        EXPECT_EQ(std::filesystem::file_size(dir / made_file_names[i]), made.size());
    }
    EXPECT_EQ(check_files(dir.string().c_str()), 0);
}

TEST_F(ImageMakerDir, CheckFindsEveryKindOfDifference) {
    enum Change { FLIP_BYTE, APPEND_BYTE, REMOVE_FILE };
    const struct {
        Change change;
        int file;
    } cases[] = {{FLIP_BYTE, 1}, {FLIP_BYTE, 4}, {APPEND_BYTE, 0}, {REMOVE_FILE, 3}};
    for (const auto& c : cases) {
        ASSERT_EQ(write_files(dir.string().c_str()), 0);
        std::filesystem::path path = dir / made_file_names[c.file];
        if (c.change == REMOVE_FILE) {
            std::filesystem::remove(path);
        } else {
            std::FILE* f = std::fopen(path.string().c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            if (c.change == FLIP_BYTE) {
                std::fseek(f, 20, SEEK_SET);
                int byte = std::fgetc(f);
                std::fseek(f, 20, SEEK_SET);
                std::fputc(byte ^ 0x40, f);
            } else {
                std::fseek(f, 0, SEEK_END);
                std::fputc(0, f);
            }
            std::fclose(f);
        }
        EXPECT_EQ(check_files(dir.string().c_str()), 1) << c.change << " " << c.file;
    }
}

TEST_F(ImageMakerDir, WriteIntoMissingDirectoryFails) {
    EXPECT_EQ(write_files((dir / "absent").string().c_str()), 1);
    EXPECT_EQ(check_files((dir / "absent").string().c_str()), 1);
}

} // namespace
