// Reading the record of every unit back: the rows that count, the ones that
// do not and why, and the counts by outcome, image and day.
#pragma once
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "stations/unit_record.h"

// A row that was not counted: the line it starts on and why.
struct RecordProblem {
    int line;
    std::string reason;
};

struct RecordSummary {
    std::vector<UnitRecord> rows; // the rows counted, in file order
    int by_outcome[UNIT_OUTCOME_COUNT];
    std::map<std::string, int> by_image;  // the image column; "" where none was chosen
    std::map<std::string, int> by_day;    // the UTC date of time_utc, "2026-12-13"
    std::vector<RecordProblem> malformed; // rows in the middle that were skipped
    bool torn_last_row;                   // the last row was cut short by a crash and skipped
    RecordProblem torn;                   // its line and what was wrong with it
};

// Parses a record file's text (RFC 4180: quoted fields may hold commas,
// doubled quotes, CR and LF; CRLF or LF line ends). A row counts when it has
// the twelve columns, a time, a known outcome, a duration and a retry count;
// an unfinished last row (open quote, no line end, too few or many columns)
// is a torn row and is skipped.
RecordSummary summarize_record(std::string_view text);

// `tavorin --summary FILE`: prints the counts on `out`, the skipped rows on
// `err`. 0, or 1 when the file cannot be read.
int print_record_summary(const char* path, FILE* out, FILE* err);
