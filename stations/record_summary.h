// Reading the record of every unit back: the rows that count, the ones that
// do not and why, and the counts by outcome, image and day. The record is
// read as it comes, piece by piece, holding the counts and no more than the
// row in progress, so that a record of any size is read in the same memory.
#pragma once
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "stations/csv_state.h"
#include "stations/unit_record.h"

// The longest row the reader holds: a longer one is a malformed row, its
// text dropped as it comes and its end taken at its next line end. A file
// whose first RECORD_ROW_LIMIT bytes hold no line end is not a record.
constexpr size_t RECORD_ROW_LIMIT = 1 << 20;
// The most images and days counted by name; any further ones are counted
// together.
constexpr size_t RECORD_SUMMARY_NAMES = 10000;

// A row that was not counted: the line it starts on and why.
struct RecordProblem {
    long line;
    std::string reason;
};

struct RecordSummary {
    long units;                                  // the rows counted
    long by_outcome[UNIT_OUTCOME_COUNT];         //
    std::map<std::string, long> by_image;        // the image column; "" where none was chosen
    long other_images;                           // rows of images beyond RECORD_SUMMARY_NAMES
    std::map<std::string, long> by_module_image; // the module_image column, where there is one
    long other_module_images;
    std::map<std::string, long> by_detail; // the detail column, where there is one
    long other_details;
    std::map<std::string, long> by_day; // the UTC date of time_utc, "2026-12-13"
    long other_days;                    // rows of days beyond RECORD_SUMMARY_NAMES
    long malformed;                     // rows in the middle that were skipped
    bool torn_last_row;                 // the last row was cut short by a crash and skipped
    RecordProblem torn;                 // its line and what was wrong with it
    bool not_a_record; // no line end in the first RECORD_ROW_LIMIT bytes: reading stopped
};

// Who is told of each row as it is read, in file order; either may be empty.
struct RecordVisitor {
    std::function<void(const UnitRecord& row)> row;                  // a row counted
    std::function<void(const RecordProblem& problem)> malformed_row; // a row skipped
};

// A record being read: the counts so far and the row in progress. Made with
// the visitor, fed with record_read, ended with record_read_end.
struct RecordReader {
    RecordVisitor visitor;
    RecordSummary summary = {};

    CsvState state = CsvState::row_start;
    long line = 1;                   // the line the next byte is on
    long row_line = 1;               // the line the row in progress starts on
    size_t row_bytes = 0;            // its bytes so far
    std::vector<std::string> fields; // its whole fields
    std::string field;               // the field in progress
    bool field_quoted = false;
    bool stray_quote = false; // a quote inside an unquoted field, or text after a closing quote
    bool stray_cr = false;    // a CR that is not part of a line end, outside quotes
    bool too_long = false;    // longer than RECORD_ROW_LIMIT: its text is dropped
    // The rows' columns, as the header says: an earlier version's record has
    // no detail column.
    size_t columns = RECORD_COLUMNS;
    // A whole row with a column count that makes it torn if it is the
    // last one and malformed otherwise: which, the next byte tells.
    bool short_row_pending = false;
    RecordProblem short_row_torn, short_row_malformed;
    size_t bytes = 0; // read so far
    int bom_held = 0; // bytes of a byte order mark at the file's start, held back
};

// Reads the next piece of the record's bytes, of any size. False once the
// bytes are found not to be a record (summary.not_a_record): stop feeding.
bool record_read(RecordReader* reader, std::string_view bytes);
// The end of the record: the row in progress is its last one.
void record_read_end(RecordReader* reader);

// Reads a record's text (RFC 4180: quoted fields may hold commas, doubled
// quotes, CR and LF; CRLF or LF line ends). A row counts when it has the
// twelve columns, a time, a known outcome, a duration and a retry count; an
// unfinished last row (open quote, no line end, too few or many columns) is
// a torn row and is skipped. Text fields are read back as the station
// reported them: the quote the writer put before a text that a spreadsheet
// would take for a formula is taken off (record_field_value).
RecordSummary summarize_record(std::string_view text, const RecordVisitor& visitor = {});

// `tavorin --summary FILE`: reads the file piece by piece, tells each skipped
// row on `err` as it comes and prints the counts on `out`. 0, or 1 when the
// file cannot be read or is not a record.
int print_record_summary(const char* path, FILE* out, FILE* err);
