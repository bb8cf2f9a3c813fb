// What the writer must know of a record file before it appends a row, from a
// few bytes at each end of the file: whether it begins with this program's
// header, and whether its last row is whole. Reading the two ends only keeps
// an append as quick on a year's record as on a new one.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "stations/unit_record.h"

// How a record file begins.
enum class RecordStart {
    ours,           // with this program's header line
    header_missing, // empty, a byte order mark alone, or a header a crash cut short
    earlier,        // with the header of an earlier version's record (fewer columns)
    foreign,        // with a first line that is not this program's header
};

// The bytes of the file's start record_start_of looks at: a byte order mark,
// the header line, and what an earlier writer put after a header a crash had
// cut short.
constexpr size_t RECORD_START_BYTES = 512;

// The one place that tells this program's records from other files: every
// writer asks it before appending. `start` is the file's first
// RECORD_START_BYTES bytes, or the whole file when it is shorter. For
// header_missing, `*header_present` is how many bytes of the header line the
// file already holds (after its byte order mark); the rest of the line goes
// first.
RecordStart record_start_of(std::string_view start, size_t* header_present);

// The bytes of the file's end record_tail_whole looks at: room for three of
// the longest rows.
constexpr size_t RECORD_TAIL_BYTES = 65536;
static_assert(RECORD_TAIL_BYTES >= 3 * RECORD_ROW_MAX);

// True when the file ends right after a whole row. `tail` is the file's last
// RECORD_TAIL_BYTES bytes, or all of it (`from_start`). A tail that does not
// begin the file is read with every way the bytes before it may have left
// the reader (inside quotes or not), keeping only the readings in which no
// row is longer than RECORD_ROW_MAX: the answer is "whole" only when every
// reading left ends after a whole row.
bool record_tail_whole(std::string_view tail, bool from_start);

// What closes off a row a crash cut short, whatever it was cut in: inside a
// quoted field the quote ends the field, elsewhere it is a stray quote; either
// way the row is refused by every reader that checks its columns and the next
// row starts on a line of its own. After a whole row it would only be a line
// of its own that no reader counts.
constexpr const char RECORD_TORN_CLOSE[] = ",torn\"\r\n";

// What a writer puts before its row, from reads of the file's two ends:
// `read_at` reads `n` bytes at offset `at` of a file of `size` bytes. On
// return `*start` says how the file begins; for `ours` and `header_missing`,
// `*text` is what goes before the row (the rest of the header, the close of
// a row a crash cut short, or nothing); for `earlier` and `foreign` no row
// may be appended (record_refusal says why). False when a read failed.
bool record_text_before_row(
    size_t size, const std::function<bool(size_t at, size_t n, std::string* out)>& read_at,
    RecordStart* start, std::string* text);

// Why no row may go to the file at `path` that begins so.
std::string record_refusal(RecordStart start, const std::string& path);
