// The record of every unit as written: quoting, the header, a tail torn by
// an earlier crash, the default place and the errors a user is told.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/posix/record_file.h"
#include "record_rows.h"
#include "test_files.h"
#include "unit_report.h"

static UnitRecord sample_row(const std::string& serial) {
    return {"2026-12-13T08:30:49Z", "/dev/ttyUSB0", serial,
            unit_report(UnitOutcome::updated,
                        {"(00012:00345) H:0A31 B:0235 S:013F", "(00012:00345) H:0A31 B:0235 S:0140",
                         "ZT650_EN ver. 01.09", "", "", ""},
                        51250, 2)};
}

static void expect_same_row(const UnitRecord& got, const UnitRecord& want) {
    EXPECT_EQ(got.time_utc, want.time_utc);
    EXPECT_EQ(got.station, want.station);
    EXPECT_EQ(got.adapter_serial, want.adapter_serial);
    EXPECT_EQ(got.unit.outcome, want.unit.outcome);
    EXPECT_STREQ(got.unit.ident_before, want.unit.ident_before);
    EXPECT_STREQ(got.unit.ident_after, want.unit.ident_after);
    EXPECT_STREQ(got.unit.image, want.unit.image);
    EXPECT_STREQ(got.unit.module_ident_before, want.unit.module_ident_before);
    EXPECT_STREQ(got.unit.module_ident_after, want.unit.module_ident_after);
    EXPECT_STREQ(got.unit.module_image, want.unit.module_image);
    EXPECT_EQ(got.unit.duration_ms, want.unit.duration_ms);
    EXPECT_EQ(got.unit.retries, want.unit.retries);
}

TEST(UnitRecord, HeaderNamesTheColumns) {
    EXPECT_EQ(format_record_header(),
              "time_utc,station,adapter_serial,outcome,ident_before,ident_after,image,"
              "module_ident_before,module_ident_after,module_image,duration_s,retries,detail\r\n");
}

TEST(UnitRecord, RowHoldsEveryColumn) {
    UnitRecord r = sample_row("FT5XK2QA");
    put_report_text(r.unit.module_ident_before, "(00001:00002) H:0B10 B:0001 S:0100");
    put_report_text(r.unit.module_image, "ZT650_BR ver. 01.02");
    EXPECT_EQ(format_record_row(r),
              "2026-12-13T08:30:49Z,/dev/ttyUSB0,FT5XK2QA,updated,"
              "(00012:00345) H:0A31 B:0235 S:013F,(00012:00345) H:0A31 B:0235 S:0140,"
              "ZT650_EN ver. 01.09,(00001:00002) H:0B10 B:0001 S:0100,,ZT650_BR ver. 01.02,"
              "51.250,2,\r\n");
    r.unit.outcome = UnitOutcome::failed;
    r.unit.detail = UnitDetail::module_not_active_after_commit;
    std::string failed = format_record_row(r);
    EXPECT_EQ(failed.substr(failed.size() - 35), ",2,module_not_active_after_commit\r\n");
}

TEST(UnitRecord, OutcomeTexts) {
    const char* texts[] = {"updated", "up_to_date", "unsupported", "failed"};
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++) {
        EXPECT_STREQ(unit_outcome_name(UnitOutcome(k)), texts[k]);
        UnitOutcome back = UnitOutcome::failed;
        EXPECT_TRUE(unit_outcome_from_name(texts[k], &back));
        EXPECT_EQ(back, UnitOutcome(k));
    }
    UnitOutcome unchanged = UnitOutcome::updated;
    EXPECT_FALSE(unit_outcome_from_name("Updated", &unchanged));
    EXPECT_FALSE(unit_outcome_from_name("", &unchanged));
}

TEST(UnitRecord, TimeIsUtcWithSeconds) {
    EXPECT_EQ(record_time_utc(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(record_time_utc(1797150649), "2026-12-13T08:30:49Z");
}

struct QuotingCase {
    const char* value;
    const char* written; // the field as it stands in the row
};

TEST(UnitRecord, FieldsAreQuotedWhenTheyMustBeAndReadBackTheSame) {
    const QuotingCase cases[] = {
        {"plain", "plain"},
        {"", ""},
        {" spaces kept ", " spaces kept "},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"lf\nonly", "\"lf\nonly\""},
        {"cr\ronly", "\"cr\ronly\""},
        {"\xE9t\xE9 \x8A", "\xE9t\xE9 \x8A"},
        {",\",\r\n", "\",\"\",\r\n\""},
    };
    for (const QuotingCase& c : cases) {
        SCOPED_TRACE(c.written);
        UnitRecord r = sample_row("S1");
        r.station = c.value;
        std::string row = format_record_row(r);
        EXPECT_EQ(row, "2026-12-13T08:30:49Z," + std::string(c.written) + "," +
                           row.substr(21 + strlen(c.written) + 1));
        RecordRows s = read_record_rows(format_record_header() + row);
        ASSERT_EQ(s.rows.size(), 1u);
        expect_same_row(s.rows[0], r);
        EXPECT_TRUE(s.malformed.empty());
        EXPECT_FALSE(s.torn_last_row);
    }
}

struct NeutralisingCase {
    const char* value;
    const char* written; // the field as it stands in the row
};

// A text that a spreadsheet would take for a formula (a serial number or a
// device's identity text beginning with =, +, -, @, a tab or a CR) is
// written with a single quote before it, and quoted as any field is; the
// reader takes exactly that quote off again.
TEST(UnitRecord, FormulaLikeTextsAreNeutralisedAndReadBackAsTheyCame) {
    const NeutralisingCase cases[] = {
        {"=1+2", "'=1+2"},
        {"+31 20 555", "'+31 20 555"},
        {"-5", "'-5"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"\tTAB", "'\tTAB"},
        {"\rCR", "\"'\rCR\""},
        {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {"'quoted", "''quoted"},
        {"'=", "''="},
        {"'", "''"},
        {"a=b", "a=b"},
        {" =1", " =1"},
        {"FT5XK2QA", "FT5XK2QA"},
    };
    for (const NeutralisingCase& c : cases) {
        SCOPED_TRACE(c.written);
        UnitRecord r = sample_row(c.value);
        // An identity text as long as the report holds still fits once read
        // back, the quote taken off.
        std::string ident = std::string(c.value) + std::string(IDENT_TEXT_SIZE - 1, 'x');
        put_report_text(r.unit.ident_after, ident.substr(0, IDENT_TEXT_SIZE - 1));
        put_report_text(r.unit.image, c.value);
        std::string row = format_record_row(r);
        std::string prefix = "2026-12-13T08:30:49Z,/dev/ttyUSB0," + std::string(c.written) + ",";
        EXPECT_EQ(row.substr(0, prefix.size()), prefix);

        RecordRows s = read_record_rows(format_record_header() + row);
        ASSERT_EQ(s.rows.size(), 1u) << (s.malformed.empty() ? "" : s.malformed[0].reason);
        expect_same_row(s.rows[0], r);
        EXPECT_EQ(s.summary.by_image.count(c.value), 1u);
    }
}

TEST(UnitRecord, NewFileGetsTheHeaderOnceThenRows) {
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    std::string error;
    ASSERT_EQ(record_append(path, sample_row("S1"), &error), RECORD_OK) << error;
    ASSERT_EQ(record_append(path, sample_row("S2"), &error), RECORD_OK) << error;
    EXPECT_EQ(read_file(path), format_record_header() + format_record_row(sample_row("S1")) +
                                   format_record_row(sample_row("S2")));
}

TEST(UnitRecord, EmptyFileGetsTheHeader) {
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    write_file(path, "");
    std::string error;
    ASSERT_EQ(record_append(path, sample_row("S1"), &error), RECORD_OK) << error;
    EXPECT_EQ(read_file(path), format_record_header() + format_record_row(sample_row("S1")));
}

// A crash may have cut the file anywhere inside a row: inside a quoted
// field that holds line ends, right after a CR, right after a comma, one
// byte short of the end. Whatever the cut, the next row stands on a line
// of its own, and the cut row is not counted.
TEST(UnitRecord, RowAfterATornTailStartsOnAFreshLineAndTheTornRowDoesNotCount) {
    UnitRecord first = sample_row("S1");
    UnitRecord torn = sample_row("S2");
    put_report_text(torn.unit.module_ident_before, "module \"7\",\r\nsecond line");
    put_report_text(torn.unit.module_image, "ZT650_BR, ver. 01.02\n");
    UnitRecord next = sample_row("S3");
    std::string before = format_record_header() + format_record_row(first);
    std::string torn_row = format_record_row(torn);
    for (size_t cut = 1; cut < torn_row.size(); cut++) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes: " + torn_row.substr(0, cut));
        TempFolder dir;
        std::string path = dir.path + "/units.csv";
        write_file(path, before + torn_row.substr(0, cut));
        std::string error;
        ASSERT_EQ(record_append(path, next, &error), RECORD_OK) << error;

        std::string text = read_file(path);
        std::string next_row = format_record_row(next);
        ASSERT_GE(text.size(), next_row.size());
        EXPECT_EQ(text.substr(text.size() - next_row.size()), next_row);
        EXPECT_EQ(text.substr(0, before.size() + cut), before + torn_row.substr(0, cut));

        RecordRows s = read_record_rows(text);
        ASSERT_EQ(s.rows.size(), 2u);
        expect_same_row(s.rows[0], first);
        expect_same_row(s.rows[1], next);
        ASSERT_EQ(s.malformed.size(), 1u);
        EXPECT_EQ(s.malformed[0].line, 3);
        EXPECT_FALSE(s.torn_last_row);
    }
}

// A crash may cut the header itself short, after a byte order mark a
// spreadsheet put there or without one: the next append finishes the header,
// and the file reads as if it had never been cut.
TEST(UnitRecord, HeaderCutByACrashIsFinished) {
    const std::string header = format_record_header();
    const std::string row = format_record_row(sample_row("S1"));
    for (std::string bom : {"", "\xEF\xBB\xBF"}) {
        for (size_t cut = 0; cut < header.size(); cut++) {
            SCOPED_TRACE((bom.empty() ? "" : "BOM, ") + header.substr(0, cut));
            TempFolder dir;
            std::string path = dir.path + "/units.csv";
            write_file(path, bom + header.substr(0, cut));
            std::string error;
            ASSERT_EQ(record_append(path, sample_row("S1"), &error), RECORD_OK) << error;
            EXPECT_EQ(read_file(path), bom + header + row);
        }
    }
}

TEST(UnitRecord, WholeLastRowIsNotTakenForATornOne) {
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    UnitRecord quoted = sample_row("S1");
    put_report_text(quoted.unit.image, "line\r\nend\r\n");
    std::string error;
    ASSERT_EQ(record_append(path, quoted, &error), RECORD_OK) << error;
    ASSERT_EQ(record_append(path, sample_row("S2"), &error), RECORD_OK) << error;
    RecordRows s = read_record_rows(read_file(path));
    EXPECT_EQ(s.rows.size(), 2u);
    EXPECT_TRUE(s.malformed.empty());
}

TEST(UnitRecord, ErrorsNameThePathAndTheReason) {
    TempFolder dir;
    std::string error;
    std::string missing = dir.path + "/no/such/folder/units.csv";
    EXPECT_EQ(record_append(missing, sample_row("S1"), &error), RECORD_FAILED);
    EXPECT_EQ(error, missing + ": cannot open the record: No such file or directory");

    EXPECT_EQ(record_append(dir.path, sample_row("S1"), &error), RECORD_FAILED);
    EXPECT_EQ(error, dir.path + ": cannot open the record: Is a directory");

    // A row longer than any device path makes one is refused before the file
    // is touched: a reader of the file's end relies on the bound.
    std::string path = dir.path + "/units.csv";
    UnitRecord long_row = sample_row("S1");
    long_row.station = std::string(RECORD_ROW_MAX, 'x');
    std::string row = format_record_row(long_row);
    EXPECT_EQ(record_append(path, long_row, &error), RECORD_FAILED);
    EXPECT_EQ(error, path + ": a row of " + std::to_string(row.size()) +
                         " bytes is longer than the record takes (" +
                         std::to_string(RECORD_ROW_MAX) + ")");
    EXPECT_EQ(read_file(path), "");
}

// The longest names and texts, all quotes, make a row of exactly the bound;
// a name that gets the neutralising quote stays within it.
TEST(UnitRecord, LongestRowIsTheBound) {
    UnitRecord r = {"2026-12-13T08:30:49Z",
                    std::string(RECORD_NAME_MAX, '"'),
                    std::string(RECORD_NAME_MAX, '"'),
                    {}};
    r.unit.outcome = UnitOutcome::unsupported;
    for (char* text : {r.unit.ident_before, r.unit.ident_after, r.unit.module_ident_before,
                       r.unit.module_ident_after})
        memset(text, '"', IDENT_TEXT_SIZE - 1);
    memset(r.unit.image, '"', IMAGE_ENTRY_SIZE - 1);
    memset(r.unit.module_image, '"', IMAGE_ENTRY_SIZE - 1);
    r.unit.duration_ms = UINT32_MAX;
    r.unit.retries = UINT32_MAX;
    size_t longest_detail = 0;
    for (int k = 0; k < UNIT_DETAIL_COUNT; k++) {
        size_t n = strlen(unit_detail_name(UnitDetail(k)));
        EXPECT_LE(n, RECORD_DETAIL_MAX) << unit_detail_name(UnitDetail(k));
        if (n > longest_detail) {
            longest_detail = n;
            r.unit.detail = UnitDetail(k);
        }
    }
    EXPECT_EQ(format_record_row(r).size(), RECORD_ROW_MAX);
    r.station = "=" + std::string(RECORD_NAME_MAX - 1, '"');
    EXPECT_LE(format_record_row(r).size(), RECORD_ROW_MAX);
    TempFolder dir;
    std::string error;
    EXPECT_EQ(record_append(dir.path + "/units.csv", r, &error), RECORD_OK) << error;
}

// Sets an environment variable for one test, and puts it back.
struct ScopedEnv {
    std::string name;
    bool had;
    std::string old;
    ScopedEnv(const char* n, const char* value) : name(n) {
        const char* v = getenv(n);
        had = v != nullptr;
        old = v ? v : "";
        if (value)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~ScopedEnv() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

static mode_t mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

TEST(UnitRecord, DefaultPathIsUnderXdgStateHomeWithFoldersMade) {
    TempFolder dir;
    std::string state = dir.path + "/state/";
    ScopedEnv xdg("XDG_STATE_HOME", state.c_str());
    ScopedEnv home("HOME", "/nonexistent-home");
    std::string path, error;
    ASSERT_EQ(record_default_path(&path, &error), RECORD_OK) << error;
    EXPECT_EQ(path, dir.path + "/state/tavorin/units.csv");
    EXPECT_EQ(mode_of(dir.path + "/state"), 0700u);
    EXPECT_EQ(mode_of(dir.path + "/state/tavorin"), 0700u);
    ASSERT_EQ(record_append(path, sample_row("S1"), &error), RECORD_OK) << error;
}

TEST(UnitRecord, DefaultPathFallsBackOnHome) {
    TempFolder dir;
    ScopedEnv home("HOME", dir.path.c_str());
    const char* no_state[] = {nullptr, "", "relative/state"};
    for (const char* xdg_value : no_state) {
        SCOPED_TRACE(xdg_value ? xdg_value : "(unset)");
        ScopedEnv xdg("XDG_STATE_HOME", xdg_value);
        std::string path, error;
        ASSERT_EQ(record_default_path(&path, &error), RECORD_OK) << error;
        EXPECT_EQ(path, dir.path + "/.local/state/tavorin/units.csv");
        EXPECT_EQ(mode_of(dir.path + "/.local"), 0700u);
        EXPECT_EQ(mode_of(dir.path + "/.local/state/tavorin"), 0700u);
    }
}

TEST(UnitRecord, DefaultPathKeepsTheModeOfFoldersThatExist) {
    TempFolder dir;
    ASSERT_EQ(mkdir((dir.path + "/state").c_str(), 0755), 0);
    chmod((dir.path + "/state").c_str(), 0755);
    ScopedEnv xdg("XDG_STATE_HOME", (dir.path + "/state").c_str());
    std::string path, error;
    ASSERT_EQ(record_default_path(&path, &error), RECORD_OK) << error;
    EXPECT_EQ(mode_of(dir.path + "/state"), 0755u);
    EXPECT_EQ(mode_of(dir.path + "/state/tavorin"), 0700u);
}

TEST(UnitRecord, DefaultPathWithoutAnyHomeIsAnError) {
    ScopedEnv xdg("XDG_STATE_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    std::string path, error;
    EXPECT_EQ(record_default_path(&path, &error), RECORD_FAILED);
    EXPECT_NE(error.find("XDG_STATE_HOME"), std::string::npos) << error;
}

TEST(UnitRecord, DefaultPathThroughAFileIsAnError) {
    TempFolder dir;
    write_file(dir.path + "/state", "not a folder");
    ScopedEnv xdg("XDG_STATE_HOME", (dir.path + "/state").c_str());
    std::string path, error;
    EXPECT_EQ(record_default_path(&path, &error), RECORD_FAILED);
    EXPECT_EQ(error, dir.path + "/state: cannot make the record's folder: Not a directory");
}
