// Appending to a record that is already there: whatever an earlier crash, a
// spreadsheet or a hand left in it, every row appended is counted by
// `tavorin --summary`, a whole file is never closed off, a file that is not a
// record of this program is refused, and an append reads the file's two ends
// only.
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "kill_test_rows.h"
#include "platform/posix/record_file.h"
#include "record_rows.h"
#include "stations/record_tail.h"
#include "test_files.h"

static const char BOM[] = "\xEF\xBB\xBF";

// A good row as it stands in a file.
static const std::string GOOD =
    "2026-12-13T08:30:49Z,/dev/ttyUSB0,S,updated,a,b,ZT650_EN ver. 01.09,"
    ",,,50.000,0,\r\n";
// A whole row with a quote in a field that does not begin with one, as a hand
// or another program may write it: a malformed row, after which the file goes
// on as before.
static const std::string STRAY_QUOTE =
    "2026-12-13T08:30:49Z,/dev/ttyUSB0,a\"b,updated,a,b,ZT650_EN ver. 01.09,,,,50.000,0,\r\n";

static std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int k = 0; k < times; k++)
        out += text;
    return out;
}

// More than the writer reads of a file's end.
static const std::string MANY_GOOD = repeated(GOOD, int(RECORD_TAIL_BYTES / GOOD.size()) + 200);
static const long MANY = long(RECORD_TAIL_BYTES / GOOD.size()) + 200;

struct ExistingCase {
    const char* name;
    std::string text;   // the file before the appends
    std::string before; // what the first append writes before its row
    long units;         // the rows of `text` that count
    long malformed;     // the rows of `text` that are skipped once the appends are in
};

// The rows appended: the first holds quotes, commas and line ends.
static const long APPENDED[] = {0, 1, 2};

// Each file gets three rows appended, one append at a time; the file is then
// exactly what it was, what the first append had to put before its row, and
// the three rows, and `tavorin --summary` counts every row appended.
TEST(RecordAppend, EveryRowAppendedToAnExistingFileIsCounted) {
    const std::string header = format_record_header();
    std::string quoted_row = format_record_row(kill_test_row(3));
    size_t line_in_quotes = quoted_row.find("\r\n") + 2;
    size_t doubled = quoted_row.find("\"\"");
    const ExistingCase cases[] = {
        {"empty", "", header, 0, 0},
        {"a byte order mark alone", BOM, header, 0, 0},
        {"the header cut short", header.substr(0, 13), header.substr(13), 0, 0},
        {"the header cut between CR and LF", header.substr(0, header.size() - 1), "\n", 0, 0},
        {"header only", header, "", 0, 0},
        {"header after a byte order mark", BOM + header + GOOD, "", 1, 0},
        {"whole, with a stray quote", header + GOOD + STRAY_QUOTE + GOOD, "", 2, 1},
        {"whole, a stray quote far back", header + STRAY_QUOTE + MANY_GOOD, "", MANY, 1},
        {"whole, last row with quoted line ends", header + GOOD + quoted_row, "", 2, 0},
        {"whole, many rows", header + MANY_GOOD, "", MANY, 0},
        {"cut mid-row", header + GOOD + "2026-12-13T08:3", RECORD_TORN_CLOSE, 1, 1},
        {"cut after a comma", header + GOOD + "2026-12-13T08:30:49Z,", RECORD_TORN_CLOSE, 1, 1},
        {"cut between CR and LF", header + GOOD + GOOD.substr(0, GOOD.size() - 1),
         RECORD_TORN_CLOSE, 1, 1},
        {"cut inside a doubled quote", header + GOOD + quoted_row.substr(0, doubled + 1),
         RECORD_TORN_CLOSE, 1, 1},
        {"cut after a line end inside quotes", header + GOOD + quoted_row.substr(0, line_in_quotes),
         RECORD_TORN_CLOSE, 1, 1},
        {"cut after a line end inside quotes, many rows before",
         header + MANY_GOOD + quoted_row.substr(0, line_in_quotes), RECORD_TORN_CLOSE, MANY, 1},
        {"cut inside quotes after a stray quote far back",
         header + STRAY_QUOTE + MANY_GOOD + quoted_row.substr(0, line_in_quotes + 3),
         RECORD_TORN_CLOSE, MANY, 2},
        {"last row without a line end", header + GOOD + GOOD.substr(0, GOOD.size() - 2),
         RECORD_TORN_CLOSE, 1, 1},
        {"a row closed off by an earlier writer", header + "2026-12-13T08:3,torn\r\n" + GOOD, "", 1,
         1},
        {"a header closed off by an earlier writer", "time_utc,stat,torn\r\n" + header + GOOD, "",
         1, 1},
    };
    for (const ExistingCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        std::string path = dir.path + "/units.csv";
        write_file(path, c.text);
        std::string rows;
        for (long number : APPENDED) {
            std::string error;
            ASSERT_EQ(record_append(path, kill_test_row(number), &error), RECORD_OK) << error;
            rows += format_record_row(kill_test_row(number));
        }
        std::string text = read_file(path);
        EXPECT_TRUE(text == c.text + c.before + rows)
            << "the appends wrote: " << text.substr(std::min(text.size(), c.text.size()));

        SummaryRun s = summarize_file(path);
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(s.units, c.units + 3) << s.out << s.err;
        EXPECT_EQ(s.malformed, c.malformed) << s.err;
        EXPECT_EQ(s.torn, 0) << s.err;
        RecordRows read = read_record_rows(text);
        ASSERT_GE(read.rows.size(), 3u);
        for (size_t k = 0; k < 3; k++)
            EXPECT_EQ(format_record_row(read.rows[read.rows.size() - 3 + k]),
                      format_record_row(kill_test_row(APPENDED[k])));
    }
}

// A file whose first line is not this program's header is not written to:
// its rows would sit under columns they do not fit.
TEST(RecordAppend, AnotherProgramsFileIsRefusedAndLeftAsItIs) {
    const std::string header = format_record_header();
    const std::string header_text = header.substr(0, header.size() - 2);
    const std::string texts[] = {
        "name,value\r\nx,1\r\n",
        "time_utc,station\r\n",
        header_text + ",detail\r\n" + GOOD,
        "hello",
        GOOD + GOOD,
        std::string(BOM) + "name\r\n",
        std::string(RECORD_START_BYTES + 10, 'x'),
    };
    for (const std::string& existing : texts) {
        SCOPED_TRACE(existing.substr(0, 40));
        TempFolder dir;
        std::string path = dir.path + "/units.csv";
        write_file(path, existing);
        std::string error;
        EXPECT_EQ(record_append(path, kill_test_row(1), &error), RECORD_FAILED);
        EXPECT_EQ(error, path + " is not a TAVORIN record (its header differs)");
        EXPECT_EQ(read_file(path), existing);
    }
}

// The bytes this process has read from files so far, as the kernel counts
// them.
static long bytes_read_so_far() {
    FILE* io = fopen("/proc/self/io", "r");
    if (!io)
        return -1;
    long rchar = -1;
    if (fscanf(io, "rchar: %ld", &rchar) != 1)
        rchar = -1;
    fclose(io);
    return rchar;
}

// An append reads the file's first bytes and its last 64 KiB, not the whole
// file: on a file of a gibibyte (a hole the file system does not store) it
// reads what it reads on a small one.
TEST(RecordAppend, AnAppendReadsTheFileEndsOnly) {
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    const off_t hole = off_t(1) << 30;
    write_file(path, format_record_header());
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, hole), 0);
    std::string after = "\r\n" + MANY_GOOD;
    ASSERT_EQ(pwrite(fd, after.data(), after.size(), hole), ssize_t(after.size()));
    close(fd);

    long read_before = bytes_read_so_far();
    ASSERT_GE(read_before, 0) << "no /proc/self/io";
    std::string error;
    ASSERT_EQ(record_append(path, kill_test_row(0), &error), RECORD_OK) << error;
    long read_by_append = bytes_read_so_far() - read_before;
    // Reading /proc/self/io itself counts too: a page at most.
    EXPECT_LE(read_by_append, long(RECORD_START_BYTES + RECORD_TAIL_BYTES) + 4096);

    // The file ended whole: the row follows right after it.
    std::string row = format_record_row(kill_test_row(0));
    std::string end(after.size() + row.size(), '\0');
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, end.data(), end.size(), hole), ssize_t(end.size()));
    close(fd);
    EXPECT_TRUE(end == after + row);
}

// Records of every kind the writer may meet, made at random: rows of this
// program (some with quotes and line ends inside their fields), rows with a
// stray quote, rows an earlier writer closed off, up to well beyond what the
// writer reads of the end, whole or cut at a random byte. Two appends follow;
// the reader must count both as the last two rows, and a whole file gets
// nothing but the rows.
TEST(RecordAppend, RandomRecordsTakeTheirAppendsWhole) {
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string header = format_record_header();
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string text = header;
        size_t size = random() % 3 == 0 ? random() % 2000 : random() % (3 * RECORD_TAIL_BYTES);
        while (text.size() < size) {
            switch (random() % 8) {
            case 0:
                text += STRAY_QUOTE;
                break;
            case 1:
                text += "2026-12-13T08:3,torn\"\r\n";
                break;
            default:
                text += format_record_row(kill_test_row(long(random() % 1000)));
            }
        }
        bool cut = random() % 2 == 0;
        if (cut) {
            std::string row = format_record_row(kill_test_row(long(random() % 1000)));
            text += row.substr(0, 1 + random() % (row.size() - 1));
        }
        write_file(path, text);
        std::string error;
        ASSERT_EQ(record_append(path, kill_test_row(100001), &error), RECORD_OK) << error;
        ASSERT_EQ(record_append(path, kill_test_row(100002), &error), RECORD_OK) << error;
        std::string rows =
            format_record_row(kill_test_row(100001)) + format_record_row(kill_test_row(100002));
        std::string after = read_file(path);
        if (!cut) {
            EXPECT_TRUE(after == text + rows) << "a whole file was closed off";
        }
        RecordRows read = read_record_rows(after);
        ASSERT_GE(read.rows.size(), 2u);
        EXPECT_EQ(read.rows[read.rows.size() - 2].adapter_serial, "A100001");
        EXPECT_EQ(read.rows.back().adapter_serial, "A100002");
        EXPECT_FALSE(read.torn_last_row);
    }
}
