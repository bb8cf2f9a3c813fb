// The record of every unit: one CSV row per finished cycle in which a device
// answered its identity request, appended to a file that a power cut or a
// kill -9 never leaves with a lost finished row or a torn row that counts.
//
// The file is RFC 4180 CSV with CRLF line ends: a header line, then one row
// per unit. A field holding a comma, a double quote, CR or LF is quoted, its
// double quotes doubled.
#pragma once
#include <ctime>
#include <string>

enum RecordOutcome {
    UNIT_UPDATED = 0,
    UNIT_UP_TO_DATE = 1,
    UNIT_UNSUPPORTED = 2,
    UNIT_FAILED = 3,
};
constexpr int UNIT_OUTCOMES = 4;

// "updated", "up_to_date", "unsupported", "failed".
const char* unit_outcome_text(RecordOutcome outcome);
// False when the text names no outcome.
bool unit_outcome_from_text(const std::string& text, RecordOutcome* outcome);

// What one cycle did to one unit, as the station reports it. Texts are empty
// where they do not apply (no module, no image chosen, no second identity).
struct UnitResult {
    RecordOutcome outcome = UNIT_FAILED;
    std::string ident_before;        // identity text as the log shows it after "ID "
    std::string ident_after;         // the same after programming
    std::string image;               // e.g. "ZT650_EN ver. 01.09"
    std::string module_ident_before; // the expansion module's, when bridged
    std::string module_ident_after;
    std::string module_image;
    double duration_s = 0; // the cycle's wall time
    int retries = 0;       // frames sent again during the cycle
};

// One row of the record.
struct UnitRecord {
    std::string time_utc;       // when the cycle ended, "2026-12-13T08:30:49Z"
    std::string station;        // the station's name (its device path)
    std::string adapter_serial; // the FT232R's USB serial number
    UnitResult unit;
};

constexpr int RECORD_COLUMNS = 12;
// The column names, in order.
extern const char* const RECORD_COLUMN_NAMES[RECORD_COLUMNS];
constexpr const char RECORD_LINE_END[] = "\r\n";

// `when` as the record writes it: UTC, seconds, "Z".
std::string record_time_utc(time_t when);

// The row's text, quoted as needed, line end included.
std::string format_record_row(const UnitRecord& record);
// The header line, line end included.
std::string format_record_header();

enum RecordStatus {
    RECORD_OK = 0,
    RECORD_FAILED = 1, // `error` says what and why
};

// Appends one row to the file at `path` (made when missing, with a header;
// its folder must exist). The row is written whole with one write() and is
// on the disk when this returns RECORD_OK. A file left by an earlier crash
// in the middle of a row gets that row closed off so that no reader counts
// it, and the new row starts on a line of its own.
RecordStatus record_append(const std::string& path, const UnitRecord& record, std::string* error);

// The default record file, $XDG_STATE_HOME/tavorin/units.csv or else
// $HOME/.local/state/tavorin/units.csv; makes the folders that are missing
// (mode 0700).
RecordStatus record_default_path(std::string* path, std::string* error);
