// Reading the record back: the counts, a torn last row, malformed rows in the
// middle, and `tavorin --summary` as a user runs it.
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "record_rows.h"
#include "stations/unit_record.h"
#include "test_files.h"
#include "unit_report.h"

static std::string row(const char* time, UnitOutcome outcome, const char* image) {
    UnitRecord r{time, "/dev/ttyUSB0", "FT5XK2QA",
                 unit_report(outcome, {"(00012:00345) H:0A31 B:0235 S:013F", "", image, "", "", ""},
                             50500, 0)};
    return format_record_row(r);
}

// The tables below read records of the earlier columns (no detail): the
// reader's rules are the same for both, and both must be read.
static const char EARLIER_HEADER[] =
    "time_utc,station,adapter_serial,outcome,ident_before,ident_after,"
    "image,module_ident_before,module_ident_after,module_image,"
    "duration_s,retries\r\n";
static const std::string HEADER = format_record_header();

// A good row as it stands in an earlier record, for the tables below.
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
    RecordRows s = read_record_rows(text);

    EXPECT_EQ(s.rows.size(), 7u);
    const int by_outcome[UNIT_OUTCOME_COUNT] = {3, 1, 1, 2};
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++)
        EXPECT_EQ(s.summary.by_outcome[k], by_outcome[k]) << unit_outcome_name(UnitOutcome(k));
    EXPECT_EQ(s.summary.by_image, (std::map<std::string, long>{{"", 2},
                                                               {"ZT650_CZ ver. 01.09", 1},
                                                               {"ZT650_EN ver. 01.09", 3},
                                                               {"ZT650_FR ver. 01.09", 1}}));
    EXPECT_EQ(s.summary.by_day, (std::map<std::string, long>{
                                    {"2026-12-12", 1}, {"2026-12-13", 4}, {"2026-12-14", 2}}));
    EXPECT_TRUE(s.malformed.empty());
    EXPECT_FALSE(s.torn_last_row);
}

// Why units were not updated, and the modules' images beside the units'.
TEST(RecordSummary, CountsByDetailAndModuleImage) {
    auto with = [](UnitOutcome outcome, UnitDetail detail, const char* module_image) {
        UnitRecord r{"2026-12-13T08:00:00Z", "/dev/ttyUSB0", "FT5XK2QA",
                     unit_report(outcome,
                                 {"(00012:00345) H:0A31 B:0235 S:013F", "", "ZT650_EN ver. 01.09",
                                  module_image[0] ? "(00001:00002) H:0B10 B:0001 S:0100" : "", "",
                                  module_image},
                                 50500, 0)};
        r.unit.detail = detail;
        return format_record_row(r);
    };
    std::string text = HEADER +
                       with(UnitOutcome::updated, UnitDetail::none, "ZT650_BR ver. 01.02") +
                       with(UnitOutcome::failed, UnitDetail::not_active_after_commit, "") +
                       with(UnitOutcome::failed, UnitDetail::cable_pulled, "ZT650_BR ver. 01.02") +
                       with(UnitOutcome::failed, UnitDetail::not_active_after_commit, "") +
                       with(UnitOutcome::up_to_date, UnitDetail::already_current, "");
    RecordRows s = read_record_rows(text);
    ASSERT_EQ(s.rows.size(), 5u);
    EXPECT_EQ(s.rows[1].unit.detail, UnitDetail::not_active_after_commit);
    EXPECT_EQ(s.summary.by_detail,
              (std::map<std::string, long>{
                  {"already_current", 1}, {"cable_pulled", 1}, {"not_active_after_commit", 2}}));
    EXPECT_EQ(s.summary.by_module_image, (std::map<std::string, long>{{"ZT650_BR ver. 01.02", 2}}));

    std::string unknown = HEADER + with(UnitOutcome::failed, UnitDetail::signal, "");
    unknown.replace(unknown.rfind(",signal"), 7, ",lightning");
    RecordRows bad = read_record_rows(unknown);
    EXPECT_TRUE(bad.rows.empty());
    ASSERT_EQ(bad.malformed.size(), 1u);
    EXPECT_EQ(bad.malformed[0].reason, "unknown detail");
}

TEST(RecordSummary, EmptyOrHeaderOnlyCountsNothing) {
    for (std::string text : {std::string(), HEADER, std::string(EARLIER_HEADER)}) {
        RecordRows s = read_record_rows(text);
        EXPECT_TRUE(s.rows.empty());
        EXPECT_TRUE(s.malformed.empty());
        EXPECT_FALSE(s.torn_last_row);
    }
}

TEST(RecordSummary, LfLineEndsAreReadToo) {
    std::string lf_row = GOOD;
    lf_row.erase(lf_row.size() - 2, 1);
    RecordRows s = read_record_rows(std::string(EARLIER_HEADER) + lf_row + lf_row);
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
        RecordRows s = read_record_rows(std::string(EARLIER_HEADER) + GOOD + GOOD + c.last);
        EXPECT_EQ(s.rows.size(), 2u);
        EXPECT_EQ(s.summary.by_outcome[int(UnitOutcome::updated)], 2);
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
        RecordRows s = read_record_rows(std::string(EARLIER_HEADER) + multi_line + c.bad + GOOD);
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
    RecordRows s = read_record_rows(std::string("\xEF\xBB\xBF") + EARLIER_HEADER + GOOD);
    EXPECT_EQ(s.rows.size(), 1u);
    EXPECT_TRUE(s.malformed.empty());
}

TEST(RecordSummary, FileWithoutHeaderIsStillCounted) {
    // A file without a header is read with this version's columns.
    std::string good_now = std::string(GOOD).insert(strlen(GOOD) - 2, ",");
    RecordRows s = read_record_rows(good_now + good_now);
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
    write_file(path, std::string(EARLIER_HEADER) + GOOD + "garbage\r\n" + GOOD);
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

// What a reading found, in a form two readings can be compared by.
static std::string reading_of(const RecordSummary& s, const std::vector<RecordProblem>& problems,
                              const std::vector<std::string>& rows) {
    std::string text = "units " + std::to_string(s.units) + ", malformed " +
                       std::to_string(s.malformed) + ", torn " +
                       (s.torn_last_row ? std::to_string(s.torn.line) + " " + s.torn.reason : "-");
    for (const RecordProblem& p : problems)
        text += "\nline " + std::to_string(p.line) + ": " + p.reason;
    for (const std::string& row : rows)
        text += "\n" + row;
    return text;
}

// The reader takes the file as it comes, in pieces of any size: a piece may
// end anywhere in a row, in a doubled quote, between CR and LF, inside the
// byte order mark. Every way of cutting the text reads as the whole text.
TEST(RecordReader, PiecesOfAnySizeReadAsTheWhole) {
    std::string text = std::string("\xEF\xBB\xBF") + EARLIER_HEADER + GOOD +
                       "2026-12-13T08:30:49Z,\"/dev/tty\r\nUSB0 \"\"7\"\"\",S,updated,a,b,img,,,,"
                       "50,0\r\n" +
                       "garbage\r\n" + GOOD + "2026-12-13T08:30:49Z,a\"b,S\r,updated\r\n" +
                       EARLIER_HEADER + "\r\n" + GOOD + "2026-12-13T08:30:49Z,\"open";
    std::vector<std::string> whole_rows;
    std::vector<RecordProblem> whole_problems;
    RecordVisitor whole_visitor;
    whole_visitor.row = [&](const UnitRecord& r) { whole_rows.push_back(format_record_row(r)); };
    whole_visitor.malformed_row = [&](const RecordProblem& p) { whole_problems.push_back(p); };
    RecordSummary whole = summarize_record(text, whole_visitor);
    std::string expected = reading_of(whole, whole_problems, whole_rows);
    EXPECT_EQ(whole.units, 4);
    EXPECT_EQ(whole.malformed, 3);
    EXPECT_TRUE(whole.torn_last_row);

    for (size_t piece = 1; piece <= 17; piece++) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        std::vector<std::string> rows;
        std::vector<RecordProblem> problems;
        RecordReader reader;
        reader.visitor.row = [&](const UnitRecord& r) { rows.push_back(format_record_row(r)); };
        reader.visitor.malformed_row = [&](const RecordProblem& p) { problems.push_back(p); };
        for (size_t at = 0; at < text.size(); at += piece)
            ASSERT_TRUE(record_read(&reader, std::string_view(text).substr(at, piece)));
        record_read_end(&reader);
        EXPECT_EQ(reading_of(reader.summary, problems, rows), expected);
    }
}

// A row longer than the reader holds (here a quote that is never closed,
// which would take the rest of the file into one field) is skipped with its
// line; the reader finds its footing at the next line end and counts the
// rows after it.
TEST(RecordSummary, RowLongerThanTheLimitIsSkippedAndTheRestCounted) {
    std::string text = std::string(EARLIER_HEADER) + GOOD + "2026-12-13T08:30:49Z,\"" +
                       std::string(RECORD_ROW_LIMIT + 10, 'x') + "\r\n" + GOOD + GOOD;
    RecordRows s = read_record_rows(text);
    EXPECT_EQ(s.rows.size(), 3u);
    ASSERT_EQ(s.malformed.size(), 1u);
    EXPECT_EQ(s.malformed[0].line, 3);
    EXPECT_EQ(s.malformed[0].reason, "longer than 1048576 bytes");
    EXPECT_FALSE(s.torn_last_row);
}

// Images and days are counted by name up to a bound, the rest together, so
// that a file of made-up names cannot grow the counts without end.
TEST(RecordSummary, NamesBeyondTheBoundAreCountedTogether) {
    std::string text = HEADER;
    for (long k = 0; k <= long(RECORD_SUMMARY_NAMES); k++) {
        std::string image = "IMG" + std::to_string(k);
        text +=
            row(record_time_utc(time_t(k) * 86400).c_str(), UnitOutcome::updated, image.c_str());
    }
    RecordSummary s = summarize_record(text);
    EXPECT_EQ(s.units, long(RECORD_SUMMARY_NAMES) + 1);
    EXPECT_EQ(s.by_image.size(), RECORD_SUMMARY_NAMES);
    EXPECT_EQ(s.other_images, 1);
    EXPECT_EQ(s.by_day.size(), RECORD_SUMMARY_NAMES);
    EXPECT_EQ(s.other_days, 1);
}

// /dev/zero has no end and no line end: it is not a record, said at once.
TEST(SummaryCommand, AFileWithoutALineEndIsNotARecord) {
    CommandResult r = run_summary("--summary", "/dev/zero");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavorin: /dev/zero: not a record: no line end in its first 1048576 bytes\n");

    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    write_file(path, std::string(RECORD_ROW_LIMIT, 'x') + "\r\n" + GOOD);
    r = run_summary("--summary", path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tavorin: " + path + ": not a record: no line end in its first 1048576 bytes\n");
}

// A record of 150 MB, over a million rows: `tavorin --summary` counts them
// all and holds, at its peak, less than 32 MiB more than on a record of one
// row (a fraction of the file), since it keeps the counts and one row at a
// time.
TEST(SummaryCommand, AHugeRecordIsCountedInBoundedMemory) {
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    const size_t file_size = 150u << 20;
    const char* images[] = {"ZT650_EN ver. 01.09", "ZT650_CZ ver. 01.09", ""};
    long by_outcome[UNIT_OUTCOME_COUNT] = {};
    std::map<std::string, long> by_image, by_day;
    long units = 0, malformed = 0;
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<char> buffer(1 << 20);
        setvbuf(f, buffer.data(), _IOFBF, buffer.size());
        fputs(HEADER.c_str(), f);
        size_t written = HEADER.size();
        for (long k = 0; written < file_size; k++) {
            if (k % 100000 == 99999) {
                fputs("garbage\r\n", f);
                written += 9;
                malformed++;
                continue;
            }
            UnitOutcome outcome = UnitOutcome(k % UNIT_OUTCOME_COUNT);
            const char* image = images[k % 3];
            std::string day = "2026-12-" + std::to_string(10 + k % 20);
            std::string text = row((day + "T08:30:49Z").c_str(), outcome, image);
            fwrite(text.data(), 1, text.size(), f);
            written += text.size();
            units++;
            by_outcome[int(outcome)]++;
            by_image[image]++;
            by_day[day]++;
        }
        fputs("2026-12-13T08:3", f); // torn last row
        ASSERT_EQ(fclose(f), 0);
    }

    SummaryRun r = summarize_file(path);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 1000);
    EXPECT_EQ(r.units, units);
    EXPECT_EQ(r.malformed, malformed);
    EXPECT_EQ(r.torn, 1);
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++) {
        char line[64];
        snprintf(line, sizeof line, "  %-24s %6ld\n", unit_outcome_name(UnitOutcome(k)),
                 by_outcome[k]);
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    for (const auto& [name, count] : by_image) {
        char line[64];
        snprintf(line, sizeof line, "  %-24s %6ld\n", name.empty() ? "(none)" : name.c_str(),
                 count);
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    for (const auto& [day, count] : by_day) {
        char line[64];
        snprintf(line, sizeof line, "  %-24s %6ld\n", day.c_str(), count);
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    // The same program on a record of one row, for what the program itself
    // holds (a sanitizer's build holds much more than a plain one).
    std::string small = dir.path + "/small.csv";
    write_file(small, std::string(EARLIER_HEADER) + GOOD);
    SummaryRun base = summarize_file(small);
    EXPECT_EQ(base.units, 1);
    printf("%.0f MB record, %ld rows: peak memory of tavorin --summary %ld KiB, "
           "%ld KiB on a record of one row\n",
           double(file_size) / 1e6, units, r.max_rss_kib, base.max_rss_kib);
    RecordProperty("summary_max_rss_kib", int(r.max_rss_kib));
    EXPECT_LT(r.max_rss_kib - base.max_rss_kib, 32 * 1024);
}
