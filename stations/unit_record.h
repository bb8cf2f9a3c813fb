// The record of every unit: one CSV row per finished cycle in which a device
// answered its identity request, appended to a file that a power cut or a
// kill -9 never leaves with a lost finished row or a torn row that counts.
//
// The file is RFC 4180 CSV with CRLF line ends: a header line, then one row
// per unit. A field holding a comma, a double quote, CR or LF is quoted, its
// double quotes doubled. A field a spreadsheet would take for a formula (one
// that begins with =, +, -, @, a tab or a CR) has a single quote put before
// it, and so has one that begins with a single quote, so that the reader can
// take exactly that quote off again.
#pragma once
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "worker/cycle_report.h"

// One row of the record.
struct UnitRecord {
    std::string time_utc;       // when the cycle ended, "2026-12-13T08:30:49Z"
    std::string station;        // the station's name (its device path)
    std::string adapter_serial; // the FT232R's USB serial number
    CycleReport unit;           // the station's report of the unit, as it came
};

constexpr int RECORD_COLUMNS = 13;
// The column names, in order.
extern const char* const RECORD_COLUMN_NAMES[RECORD_COLUMNS];
// Records of earlier versions have the first twelve columns, without
// `detail`: they are read, never written to.
constexpr int RECORD_EARLIER_COLUMNS = 12;
// The longest reason's name (unit_detail_name) the detail column holds.
constexpr size_t RECORD_DETAIL_MAX = 31; // "module_no_identity_after_commit"
constexpr const char RECORD_LINE_END[] = "\r\n";

// The longest station name and adapter serial number a row holds: a device
// path as long as the system allows one (PATH_MAX, its NUL left out).
constexpr size_t RECORD_NAME_MAX = 4095;

// The longest field a text of `size` bytes becomes: each byte a doubled
// quote, and the two quotes around them. (A text that gets the neutralising
// quote begins with a byte that is not doubled.)
constexpr size_t record_field_max(size_t size) {
    return 2 * size + 2;
}

// The longest row format_record_row makes from names within RECORD_NAME_MAX
// (17121 bytes): the time, two names, the longest outcome name, four
// identity texts and two image entries at their report's sizes, a duration
// and a retry count of 32 bits, a reason, the separators and the line end. The writer
// refuses a longer row, so that a reader of the file's last bytes knows that
// a row of this program begins within them.
constexpr size_t RECORD_ROW_MAX = 20 + 2 * record_field_max(RECORD_NAME_MAX) + 11 +
                                  4 * record_field_max(IDENT_TEXT_SIZE - 1) +
                                  2 * record_field_max(IMAGE_ENTRY_SIZE - 1) + 11 + 10 +
                                  RECORD_DETAIL_MAX + (RECORD_COLUMNS - 1) + 2;

// The header line of records of earlier versions, line end included.
std::string format_record_earlier_header();

// `when` as the record writes it: UTC, seconds, "Z".
std::string record_time_utc(time_t when);

// The row's text, neutralised and quoted as needed, line end included.
std::string format_record_row(const UnitRecord& record);
// The header line, line end included.
std::string format_record_header();

// A text field's value read back from the field as it stands in the record
// (its CSV quoting already undone): without the quote the writer put before a
// text that a spreadsheet would take for a formula.
std::string_view record_field_value(std::string_view field);
