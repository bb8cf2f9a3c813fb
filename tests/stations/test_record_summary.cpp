// Reading the record back: the counts, a torn last row, malformed rows in the
// middle, and `tavorin --summary` as a user runs it.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "stations/record_summary.h"
#include "stations/unit_record.h"
#include "test_files.h"
#include "unit_report.h"

static std::string row(const char* time, UnitOutcome outcome, const char* image) {
    UnitRecord r{time, "/dev/ttyUSB0", "FT5XK2QA",
                 unit_report(outcome, {"(00012:00345) H:0A31 B:0235 S:013F", "", image, "", "", ""},
                             50500, 0)};
    return format_record_row(r);
}

static const char HEADER[] = "time_utc,station,adapter_serial,outcome,ident_before,ident_after,"
                             "image,module_ident_before,module_ident_after,module_image,"
                             "duration_s,retries\r\n";

// A good row as it stands in a file, for the tables below.
static const char GOOD[] = "2026-12-13T08:30:49Z,/dev/ttyUSB0,S,updated,a,b,ZT650_EN ver. 01.09,,"
                           ",,50.000,0\r\n";

TEST(RecordSummary, CountsByOutcomeImageAndDay) {
    std::string text = HEADER;
    text += row("2026-12-12T23:59:59Z", UnitOutcome::updated, "ZT650_EN ver. 01.09");
    text += row("2026-12-13T00:00:00Z", UnitOutcome::updated, "ZT650_EN ver. 01.09");
    text += row("2026-12-13T08:00:00Z", UnitOutcome::updated, "ZT650_CZ ver. 01.09");
    text += row("2026-12-13T08:01:00Z", UnitOutcome::up_to_date, "ZT650_EN ver. 01.09");
    text += row("2026-12-13T08:02:00Z", UnitOutcome::unsupported, "");
    text += row("2026-12-14T01:00:00Z", UnitOutcome::failed, "ZT650_FR ver. 01.09");
    text += row("2026-12-14T01:01:00Z", UnitOutcome::failed, "");
    RecordSummary s = summarize_record(text);

    EXPECT_EQ(s.rows.size(), 7u);
    const int by_outcome[UNIT_OUTCOME_COUNT] = {3, 1, 1, 2};
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++)
        EXPECT_EQ(s.by_outcome[k], by_outcome[k]) << unit_outcome_name(UnitOutcome(k));
    EXPECT_EQ(s.by_image, (std::map<std::string, int>{{"", 2},
                                                      {"ZT650_CZ ver. 01.09", 1},
                                                      {"ZT650_EN ver. 01.09", 3},
                                                      {"ZT650_FR ver. 01.09", 1}}));
    EXPECT_EQ(s.by_day, (std::map<std::string, int>{
                            {"2026-12-12", 1}, {"2026-12-13", 4}, {"2026-12-14", 2}}));
    EXPECT_TRUE(s.malformed.empty());
    EXPECT_FALSE(s.torn_last_row);
}

TEST(RecordSummary, EmptyOrHeaderOnlyCountsNothing) {
    for (const char* text : {"", HEADER}) {
        RecordSummary s = summarize_record(text);
        EXPECT_TRUE(s.rows.empty());
        EXPECT_TRUE(s.malformed.empty());
        EXPECT_FALSE(s.torn_last_row);
    }
}

TEST(RecordSummary, LfLineEndsAreReadToo) {
    std::string lf_row = GOOD;
    lf_row.erase(lf_row.size() - 2, 1);
    RecordSummary s = summarize_record(std::string(HEADER) + lf_row + lf_row);
    EXPECT_EQ(s.rows.size(), 2u);
    EXPECT_TRUE(s.malformed.empty());
    EXPECT_FALSE(s.torn_last_row);
}

struct TornCase {
    const char* name;
    std::string last; // the text after two good rows
    const char* reason;
};

TEST(RecordSummary, TornLastRowIsSkippedAndReported) {
    const TornCase cases[] = {
        {"no line end",
         "2026-12-13T08:30:49Z,/dev/ttyUSB0,S,updated,a,b,ZT650_EN ver. 01.09,,,,50.000,0",
         "no line end"},
        {"cut in the retries", "2026-12-13T08:30:49Z,/dev/ttyUSB0,S,updated,a,b,img,,,,50.000,1",
         "no line end"},
        {"open quote", "2026-12-13T08:30:49Z,/dev/ttyUSB0,S,updated,\"a,\r\nb",
         "inside a quoted field"},
        {"too few columns", "2026-12-13T08:30:49Z,/dev/ttyUSB0,S\r\n", "3 columns, 12 expected"},
        {"a lone CR", "2026-12-13T08:30:49Z,/dev/ttyUSB0,S,updated,a,b,img,,,,50.000,0\r",
         "no line end"},
    };
    for (const TornCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordSummary s = summarize_record(std::string(HEADER) + GOOD + GOOD + c.last);
        EXPECT_EQ(s.rows.size(), 2u);
        EXPECT_EQ(s.by_outcome[int(UnitOutcome::updated)], 2);
        EXPECT_TRUE(s.torn_last_row);
        EXPECT_EQ(s.torn.line, 4);
        EXPECT_EQ(s.torn.reason, c.reason);
        EXPECT_TRUE(s.malformed.empty());
    }
}

struct MalformedCase {
    const char* name;
    std::string bad; // a whole line, line end included
    const char* reason;
};

TEST(RecordSummary, MalformedRowInTheMiddleIsSkippedWithItsLine) {
    const MalformedCase cases[] = {
        {"too many columns", "2026-12-13T08:30:49Z,a,S,updated,a,b,img,,,,50.000,0,torn\r\n",
         "13 columns, 12 expected"},
        {"too few columns", "2026-12-13T08:30:49Z,a,S\r\n", "3 columns, 12 expected"},
        {"blank line", "\r\n", "1 columns, 12 expected"},
        {"unknown outcome", "2026-12-13T08:30:49Z,a,S,done,a,b,img,,,,50.000,0\r\n",
         "unknown outcome"},
        {"bad time", "2026-12-13 08:30:49,a,S,updated,a,b,img,,,,50.000,0\r\n",
         "time_utc is not a UTC time"},
        {"bad duration", "2026-12-13T08:30:49Z,a,S,updated,a,b,img,,,,fast,0\r\n",
         "duration_s is not a number of seconds"},
        {"negative duration", "2026-12-13T08:30:49Z,a,S,updated,a,b,img,,,,-1,0\r\n",
         "duration_s is not a number of seconds"},
        {"retries torn", "2026-12-13T08:30:49Z,a,S,updated,a,b,img,,,,50.000,torn\r\n",
         "retries is not a count"},
        {"retries empty", "2026-12-13T08:30:49Z,a,S,updated,a,b,img,,,,50.000,\r\n",
         "retries is not a count"},
        {"quote in a bare field", "2026-12-13T08:30:49Z,a\"b,S,updated,a,b,img,,,,50.000,0\r\n",
         "a quote out of place"},
        {"text after a closing quote", "2026-12-13T08:30:49Z,\"a\"b,S,updated,a,b,img,,,,50,0\r\n",
         "a quote out of place"},
    };
    // The row before the bad one spans three lines: line numbers count lines,
    // not rows.
    std::string multi_line =
        "2026-12-13T08:30:49Z,\"/dev/tty\r\nUSB0\nx\",S,updated,a,b,img,,,,50,0\r\n";
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordSummary s = summarize_record(std::string(HEADER) + multi_line + c.bad + GOOD);
        EXPECT_EQ(s.rows.size(), 2u);
        ASSERT_EQ(s.malformed.size(), 1u);
        EXPECT_EQ(s.malformed[0].line, 5);
        EXPECT_EQ(s.malformed[0].reason, c.reason);
        EXPECT_FALSE(s.torn_last_row);
        ASSERT_EQ(s.rows.size(), 2u);
        EXPECT_EQ(s.rows[0].station, "/dev/tty\r\nUSB0\nx");
    }
}

TEST(RecordSummary, ByteOrderMarkBeforeTheHeaderIsPassedOver) {
    RecordSummary s = summarize_record(std::string("\xEF\xBB\xBF") + HEADER + GOOD);
    EXPECT_EQ(s.rows.size(), 1u);
    EXPECT_TRUE(s.malformed.empty());
}

TEST(RecordSummary, FileWithoutHeaderIsStillCounted) {
    RecordSummary s = summarize_record(std::string(GOOD) + GOOD);
    EXPECT_EQ(s.rows.size(), 2u);
    EXPECT_TRUE(s.malformed.empty());
}

struct CommandResult {
    int status;
    std::string out, err;
};

static CommandResult run_summary(const std::string& arg1, const std::string& arg2 = "") {
    CommandResult r;
    r.status = run_program(TAVORIN_PATH, arg1, arg2, &r.out, &r.err);
    return r;
}

TEST(SummaryCommand, PrintsTheCountsAndReportsTheTornRow) {
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    write_file(path, std::string(HEADER) +
                         row("2026-12-13T08:00:00Z", UnitOutcome::updated, "ZT650_EN ver. 01.09") +
                         row("2026-12-13T08:01:00Z", UnitOutcome::updated, "ZT650_EN ver. 01.09") +
                         row("2026-12-14T08:02:00Z", UnitOutcome::failed, "") + "2026-12-14T09:");
    CommandResult r = run_summary("--summary", path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Units: 3\n"
                     "\n"
                     "By outcome:\n"
                     "  updated                       2\n"
                     "  up_to_date                    0\n"
                     "  unsupported                   0\n"
                     "  failed                        1\n"
                     "\n"
                     "By image:\n"
                     "  (none)                        1\n"
                     "  ZT650_EN ver. 01.09           2\n"
                     "\n"
                     "By day (UTC):\n"
                     "  2026-12-13                    2\n"
                     "  2026-12-14                    1\n"
                     "\n"
                     "Skipped: 0 malformed, 1 torn\n");
    EXPECT_EQ(r.err, "tavorin: " + path + ": line 5: skipped a torn last row (no line end)\n");
}

TEST(SummaryCommand, ReportsMalformedRowsByLine) {
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    write_file(path, std::string(HEADER) + GOOD + "garbage\r\n" + GOOD);
    CommandResult r = run_summary("--summary=" + path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Units: 2\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err,
              "tavorin: " + path + ": line 3: skipped a malformed row (1 columns, 12 expected)\n");
}

TEST(SummaryCommand, UnreadableFileIsStatus1) {
    TempFolder dir;
    CommandResult r = run_summary("--summary", dir.path + "/missing.csv");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavorin: " + dir.path +
                         "/missing.csv: cannot read the record: No such file or directory\n");

    r = run_summary("--summary", dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
}

TEST(SummaryCommand, MissingFileNameIsAUsageError) {
    for (const char* arg : {"--summary", "--summary="}) {
        SCOPED_TRACE(arg);
        CommandResult r = run_summary(arg);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("option needs a file"), std::string::npos) << r.err;
    }
}
