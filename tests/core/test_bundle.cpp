// The carried bundle, the record walk and the two listings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bundle/bundle.h"
#include "test_images.h"

using namespace test_images;

namespace {

struct BundleTest : ::testing::Test {
    void TearDown() override { bundle = bundle_carried; }
};

TEST_F(BundleTest, CarriedImagesHaveTheirTableValuesAnd71Records) {
    struct Expect {
        const char* name;
        uint16_t h_code;
    } expect[] = {{"ZT650_EN", 0x0A31}, {"ZT650_CZ", 0x0A32}, {"ZT650_FR", 0x0A33}};
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(expect[k].name);
        const BundleSlot& s = bundle.slots[k];
        ASSERT_NE(s.image, nullptr);
        EXPECT_STREQ(s.name, expect[k].name);
        ImageHeader h = image_header(s.image);
        EXPECT_EQ(h.marker, IMAGE_USABLE);
        EXPECT_EQ(h.h_code, expect[k].h_code);
        EXPECT_EQ(h.b_code, 0x0235);
        EXPECT_EQ(h.s_version, 0x013F);
        EXPECT_EQ(count_records(s.image), 71);
    }
    EXPECT_EQ(bundle.slots[3].name, nullptr);
    EXPECT_EQ(bundle.slots[3].image, nullptr);
}

TEST_F(BundleTest, FixedRequestsAreFortyByteFramesWithAValidCrc) {
    for (const uint8_t* rec : {bundle.identity_record, bundle.bridge_record}) {
        ImageRecord r = record_at(rec);
        EXPECT_EQ(r.type, 1);
        EXPECT_EQ(r.length, 40u);
        EXPECT_EQ(frame_crc16(r.payload, r.length), 0);
    }
    EXPECT_EQ(record_at(bundle.identity_record).payload[2], 0x10);
    EXPECT_EQ(record_at(bundle.bridge_record).payload[2], 0x1B);
}

TEST_F(BundleTest, RecordWalkFollowsTypeAndLength) {
    struct Case {
        uint8_t b0, b1;
        int type;
        uint32_t length;
        uint32_t advance;
    } cases[] = {
        {0x01, 0xAA, 1, 170, 172}, {0x81, 0x1E, 1, 2078, 2080}, {0xF5, 0xFF, 5, 4095, 4097},
        {0x07, 0x00, 7, 0, 2},     {0x57, 0x33, 7, 0x533, 2},   {0xFF, 0xFF, 15, 0xFFF, 2},
        {0x00, 0x00, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.b0);
        Bytes buffer(5000, 0);
        buffer[0] = c.b0;
        buffer[1] = c.b1;
        ImageRecord r = record_at(buffer.data());
        EXPECT_EQ(r.type, c.type);
        if (c.type >= 1 && c.type <= 5) {
            EXPECT_EQ(r.length, c.length);
            EXPECT_EQ(r.payload, buffer.data() + 2);
        } else {
            EXPECT_EQ(r.payload, nullptr);
        }
        EXPECT_EQ(r.next, buffer.data() + c.advance);
    }
}

TEST_F(BundleTest, CountStopsAtTheEndRecordOrAfter4100Records) {
    Bytes empty = header(IMAGE_USABLE, 1, 2, 3);
    bare_record(empty, 0);
    EXPECT_EQ(count_records(empty.data()), 0);

    Bytes endless = header(IMAGE_USABLE, 1, 2, 3);
    for (int i = 0; i < 5000; i++)
        bare_record(endless, 6, 0x123);
    EXPECT_EQ(count_records(endless.data()), 4100);
}

TEST_F(BundleTest, AboutListShowsEverySlotWithANameInSlotOrder) {
    char line[260];
    const char* expect[] = {"ZT650_EN ver. 01.09", "ZT650_CZ ver. 01.09", "ZT650_FR ver. 01.09",
                            ""};
    for (int k = 0; k < 4; k++) {
        about_list_entry(k, line, sizeof line);
        EXPECT_STREQ(line, expect[k]);
    }
    // A switched-off slot still has its name in the About list.
    Bytes off = header(IMAGE_SWITCHED_OFF, 0x0A31, 0x0235, 0x013F);
    static const uint8_t version[2] = {0x10, 0x02};
    bundle.slots[0] = {"OFF_IMAGE", version, off.data()};
    about_list_entry(0, line, sizeof line);
    EXPECT_STREQ(line, "OFF_IMAGE ver. 02.10");
}

std::string supported() {
    char text[5000] = "Supported devices:\r\n";
    build_supported_list(text, sizeof text);
    return text;
}

TEST_F(BundleTest, SupportedListOfTheCarriedBundleIsOneLine) {
    EXPECT_EQ(supported(),
              "Supported devices:\r\nZT650_EN (H:0A31), ZT650_CZ (H:0A32), ZT650_FR (H:0A33)");
}

TEST_F(BundleTest, SupportedListSkipsUnusableSlotsWithoutALeadingSeparator) {
    Bytes off = header(IMAGE_SWITCHED_OFF, 0x0A31, 0x0235, 0x013F);
    bundle.slots[0].image = off.data();
    EXPECT_EQ(supported(), "Supported devices:\r\nZT650_CZ (H:0A32), ZT650_FR (H:0A33)");
    Bytes broken = header(0x07, 0x0A32, 0x0235, 0x013F);
    bundle.slots[1].image = broken.data();
    EXPECT_EQ(supported(), "Supported devices:\r\nZT650_FR (H:0A33)");
}

TEST_F(BundleTest, SupportedListBreaksTheLineOnceItGrowsPast80Characters) {
    static const uint8_t version[2] = {1, 1};
    Bytes a = header(IMAGE_USABLE, 0x1234, 1, 1);
    Bytes b = header(IMAGE_USABLE, 0xABCD, 1, 1);
    // 34 + 9 characters per entry: after the second entry the line holds 88,
    // so the separator before the third ends the line.
    std::string n1(34, 'A'), n2(34, 'B'), n3(5, 'C'), n4(5, 'D');
    bundle.slots[0] = {n1.c_str(), version, a.data()};
    bundle.slots[1] = {n2.c_str(), version, b.data()};
    bundle.slots[2] = {n3.c_str(), version, a.data()};
    bundle.slots[3] = {n4.c_str(), version, b.data()};
    EXPECT_EQ(supported(), "Supported devices:\r\n" + n1 + " (H:1234), " + n2 + " (H:ABCD),\r\n" +
                               n3 + " (H:1234), " + n4 + " (H:ABCD)");
}

TEST_F(BundleTest, SupportedListNeverOverrunsItsDestination) {
    char small[24];
    memset(small, 0, sizeof small);
    strcpy(small, "Supported:");
    build_supported_list(small, sizeof small);
    EXPECT_LT(strlen(small), sizeof small);
    EXPECT_EQ(std::string(small).rfind("Supported:", 0), 0u);
}

} // namespace
