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

#include "worker/cycle_report.h"

// One row of the record.
struct UnitRecord {
    std::string time_utc;       // when the cycle ended, "2026-12-13T08:30:49Z"
    std::string station;        // the station's name (its device path)
    std::string adapter_serial; // the FT232R's USB serial number
    CycleReport unit;           // the station's report of the unit, as it came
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
