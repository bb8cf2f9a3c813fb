// The event stream between a station and its supervisor: every kind of event
// survives the trip through a line, texts byte for byte; malformed lines are
// refused with a reason; unknown fields are let through.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "stations/event_stream.h"
#include "unit_report.h"

// Texts a station may really send, and the awkward ones.
static std::vector<std::string> awkward_texts() {
    std::string every_byte;
    for (int b = 1; b < 256; b++)
        every_byte += char(b);
    return {"",
            "Update done o.k.",
            "Firmware for your device is not included.\r\nYour device: (00012:00345) H:0A31 "
            "B:0235 S:013F\r\n\r\nSupported devices:\r\n",
            "Programming, please wait 37%",
            "quotes \" and \\ backslashes \\\" and slashes /",
            "{\"event\":\"clear\"}",
            "\xE9t\xE9 \x8A\xFF\x80 bytes that are not UTF-8",
            "\xC3\xA9 bytes that happen to be UTF-8",
            std::string("a NUL \0 inside", 14),
            every_byte};
}

static StationEvent round_trip(const StationEvent& e) {
    std::string line = encode_station_event(e);
    // One line of plain ASCII, whatever the texts hold.
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    for (unsigned char c : line)
        EXPECT_TRUE(c >= 0x20 ? c < 0x80 : c == '\n') << "byte " << int(c) << " in " << line;
    StationEvent back{};
    std::string reason;
    EXPECT_EQ(decode_station_event(line, &back, &reason), DECODE_OK) << reason << "\n" << line;
    EXPECT_EQ(back.kind, e.kind);
    return back;
}

TEST(EventStream, LogEventsRoundTrip) {
    for (const std::string& text : awkward_texts()) {
        for (StationEventKind kind : {STATION_EVENT_APPEND, STATION_EVENT_LIVE}) {
            StationEvent e{};
            e.kind = kind;
            e.text = text;
            EXPECT_EQ(round_trip(e).text, text);
        }
    }
    StationEvent clear{};
    clear.kind = STATION_EVENT_CLEAR;
    round_trip(clear);
}

TEST(EventStream, BoxesAndAnswersRoundTrip) {
    for (const std::string& text : awkward_texts()) {
        for (BoxKind kind : {BOX_ERROR, BOX_QUESTION}) {
            StationEvent e{};
            e.kind = STATION_EVENT_BOX;
            e.caption = text + " caption";
            e.text = text;
            e.box_kind = kind;
            StationEvent back = round_trip(e);
            EXPECT_EQ(back.caption, e.caption);
            EXPECT_EQ(back.text, text);
            EXPECT_EQ(back.box_kind, kind);
        }
        for (BoxAnswer answer : {BOX_ANSWER_OK, BOX_ANSWER_YES, BOX_ANSWER_NO}) {
            StationEvent e{};
            e.kind = STATION_EVENT_ANSWER;
            e.caption = text;
            e.answer = answer;
            StationEvent back = round_trip(e);
            EXPECT_EQ(back.caption, text);
            EXPECT_EQ(back.answer, answer);
        }
    }
}

TEST(EventStream, OutcomesRoundTrip) {
    // The awkward texts that fit a report's identity field: no NUL, under
    // 64 bytes (every byte, in four pieces).
    std::vector<std::string> fitting;
    for (const std::string& text : awkward_texts()) {
        for (size_t at = 0; at < text.size() || at == 0; at += 63) {
            std::string piece = text.substr(at, 63);
            if (piece.find('\0') == std::string::npos)
                fitting.push_back(piece);
        }
    }
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++) {
        for (uint32_t duration_ms : {0u, 51250u, 100u, 123456789u}) {
            StationEvent e{};
            // Both carry a unit: what became of it, and what is known of it so far.
            e.kind = duration_ms == 100u ? STATION_EVENT_UNIT : STATION_EVENT_OUTCOME;
            e.unit = unit_report(UnitOutcome(k),
                                 {"(00012:00345) H:0A31 B:0235 S:013F", fitting[size_t(k)],
                                  "ZT650_EN ver. 01.09", fitting.back(), "", "ZT650_BR ver. 01.02"},
                                 duration_ms, uint32_t(k) * 1000);
            e.unit.detail = UnitDetail((k * 5 + int(duration_ms % 7)) % UNIT_DETAIL_COUNT);
            StationEvent back = round_trip(e);
            EXPECT_EQ(back.kind, e.kind);
            EXPECT_EQ(back.unit.outcome, e.unit.outcome);
            EXPECT_EQ(back.unit.detail, e.unit.detail);
            EXPECT_STREQ(back.unit.ident_before, e.unit.ident_before);
            EXPECT_STREQ(back.unit.ident_after, e.unit.ident_after);
            EXPECT_STREQ(back.unit.image, e.unit.image);
            EXPECT_STREQ(back.unit.module_ident_before, e.unit.module_ident_before);
            EXPECT_STREQ(back.unit.module_ident_after, e.unit.module_ident_after);
            EXPECT_STREQ(back.unit.module_image, e.unit.module_image);
            EXPECT_EQ(back.unit.duration_ms, duration_ms);
            EXPECT_EQ(back.unit.retries, e.unit.retries);
        }
    }
}

TEST(EventStream, LinesReadAsDocumented) {
    StationEvent clear{};
    clear.kind = STATION_EVENT_CLEAR;
    EXPECT_EQ(encode_station_event(clear), "{\"event\":\"clear\"}\n");

    StationEvent append{};
    append.kind = STATION_EVENT_APPEND;
    append.text = "ID (00012:00345)\r\n\xE9";
    EXPECT_EQ(encode_station_event(append),
              "{\"event\":\"append\",\"text\":\"ID (00012:00345)\\r\\n\\u00e9\"}\n");

    StationEvent box{};
    box.kind = STATION_EVENT_BOX;
    box.caption = "Question";
    box.text = "Update another device?";
    box.box_kind = BOX_QUESTION;
    EXPECT_EQ(encode_station_event(box), "{\"event\":\"box\",\"caption\":\"Question\",\"text\":"
                                         "\"Update another device?\",\"kind\":\"question\"}\n");

    StationEvent outcome{};
    outcome.kind = STATION_EVENT_OUTCOME;
    outcome.unit = unit_report(UnitOutcome::up_to_date,
                               {"a", "", "ZT650_EN ver. 01.09", "", "", ""}, 12500, 3);
    outcome.unit.detail = UnitDetail::already_current;
    EXPECT_EQ(encode_station_event(outcome),
              "{\"event\":\"outcome\",\"outcome\":\"up_to_date\",\"detail\":"
              "\"already_current\",\"ident_before\":\"a\","
              "\"ident_after\":\"\",\"image\":\"ZT650_EN ver. 01.09\",\"module_ident_before\":"
              "\"\",\"module_ident_after\":\"\",\"module_image\":\"\",\"duration_s\":12.5,"
              "\"retries\":3}\n");
}

TEST(EventStream, UnknownFieldsAndLineEndsAreTolerated) {
    StationEvent e{};
    std::string reason;
    ASSERT_EQ(decode_station_event("{\"station\":\"/dev/ttyUSB0\",\"event\":\"live\",\"seq\":7,"
                                   "\"extra\":{\"a\":[1,null]},\"text\":\"Device searching...\"}"
                                   "\r\n",
                                   &e, &reason),
              DECODE_OK)
        << reason;
    EXPECT_EQ(e.kind, STATION_EVENT_LIVE);
    EXPECT_EQ(e.text, "Device searching...");

    ASSERT_EQ(decode_station_event(
                  " {\"event\" : \"answer\", \"caption\":\"Q\", \"answer\":\"yes\"} ", &e, &reason),
              DECODE_OK)
        << reason;
    EXPECT_EQ(e.answer, BOX_ANSWER_YES);
}

struct MalformedLine {
    const char* line;
    const char* reason; // the start of the reason given
};

TEST(EventStream, MalformedLinesAreRefusedWithAReason) {
    const MalformedLine cases[] = {
        {"", "empty line"},
        {"\n", "empty line"},
        {"not json", "not JSON"},
        {"{\"event\":\"append\",\"text\":\"cut short", "not JSON"},
        {"{\"event\":\"clear\"} {\"event\":\"clear\"}", "not JSON"},
        {"{\"event\":\"clear\"}x", "not JSON"},
        {"{\"event\":\"append\",\"text\":\"\xE9\"}", "not JSON"}, // a raw byte that is not UTF-8
        {"[\"event\",\"clear\"]", "not a JSON object"},
        {"\"clear\"", "not a JSON object"},
        {"{}", "\"event\" is missing"},
        {"{\"event\":\"shutdown\"}", "\"event\" is missing or not one of: append live clear box"},
        {"{\"event\":5}", "\"event\" is missing"},
        {"{\"event\":\"append\"}", "\"text\" is missing or not a string"},
        {"{\"event\":\"live\",\"text\":42}", "\"text\" is missing or not a string"},
        {"{\"event\":\"append\",\"text\":\"\\u0100\"}", "\"text\" holds a character beyond U+00FF"},
        {"{\"event\":\"append\",\"text\":\"\\ud83d\\ude00\"}",
         "\"text\" holds a character beyond U+00FF"},
        {"{\"event\":\"box\",\"text\":\"t\",\"kind\":\"error\"}", "\"caption\" is missing"},
        {"{\"event\":\"box\",\"caption\":\"c\",\"text\":\"t\",\"kind\":\"warning\"}",
         "\"kind\" is missing or not one of: error question"},
        {"{\"event\":\"answer\",\"caption\":\"c\",\"answer\":\"maybe\"}",
         "\"answer\" is missing or not one of: ok yes no"},
        {"{\"event\":\"outcome\",\"outcome\":\"done\"}", "\"outcome\" is missing or not one of"},
        {"{\"event\":\"outcome\",\"outcome\":\"failed\",\"ident_before\":\"\",\"ident_after\":\"\","
         "\"image\":\"\",\"module_ident_before\":\"\",\"module_ident_after\":\"\","
         "\"duration_s\":1,\"retries\":0}",
         "\"module_image\" is missing"},
        {"{\"event\":\"outcome\",\"outcome\":\"failed\",\"ident_before\":\"\",\"ident_after\":\"\","
         "\"image\":\"\",\"module_ident_before\":\"\",\"module_ident_after\":\"\","
         "\"module_image\":\"\",\"duration_s\":\"1\",\"retries\":0}",
         "\"duration_s\" is missing or not a number"},
        {"{\"event\":\"outcome\",\"outcome\":\"failed\",\"ident_before\":\"\",\"ident_after\":\"\","
         "\"image\":\"\",\"module_ident_before\":\"\",\"module_ident_after\":\"\","
         "\"module_image\":\"\",\"duration_s\":-1,\"retries\":0}",
         "\"duration_s\" is missing or not a number"},
        {"{\"event\":\"outcome\",\"outcome\":\"failed\",\"ident_before\":\"\",\"ident_after\":\"\","
         "\"image\":\"\",\"module_ident_before\":\"\",\"module_ident_after\":\"\","
         "\"module_image\":\"\",\"duration_s\":1,\"retries\":1.5}",
         "\"retries\" is missing or not a count"},
        {"{\"event\":\"outcome\",\"outcome\":\"failed\",\"ident_before\":\"\",\"ident_after\":\"\","
         "\"image\":\"\",\"module_ident_before\":\"\",\"module_ident_after\":\"\","
         "\"module_image\":\"\",\"duration_s\":1,\"retries\":-2}",
         "\"retries\" is missing or not a count"},
    };
    for (const MalformedLine& c : cases) {
        SCOPED_TRACE(c.line);
        StationEvent e{};
        e.text = "untouched";
        std::string reason;
        EXPECT_EQ(decode_station_event(c.line, &e, &reason), DECODE_MALFORMED);
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        EXPECT_EQ(e.text, "untouched");
    }
}

TEST(EventStream, OutcomeMakesARecordRow) {
    StationEvent e{};
    std::string reason;
    ASSERT_EQ(decode_station_event(
                  "{\"event\":\"outcome\",\"outcome\":\"updated\",\"ident_before\":"
                  "\"(00012:00345) H:0A31 B:0235 S:013F\",\"ident_after\":"
                  "\"(00012:00345) H:0A31 B:0235 S:0140\",\"image\":\"ZT650_EN ver. 01.09\","
                  "\"module_ident_before\":\"\",\"module_ident_after\":\"\",\"module_image\":\"\","
                  "\"duration_s\":51.2504,\"retries\":2}",
                  &e, &reason),
              DECODE_OK)
        << reason;
    UnitRecord r = record_from_outcome(e, 1797150649, "/dev/ttyUSB3", "FT5XK2QA");
    EXPECT_EQ(format_record_row(r), "2026-12-13T08:30:49Z,/dev/ttyUSB3,FT5XK2QA,updated,"
                                    "(00012:00345) H:0A31 B:0235 S:013F,"
                                    "(00012:00345) H:0A31 B:0235 S:0140,ZT650_EN ver. 01.09,,,,"
                                    "51.250,2,\r\n");
}
