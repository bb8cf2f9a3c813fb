#include "stations/unit_record.h"

#include <chrono>
#include <cstdio>

const char* const RECORD_COLUMN_NAMES[RECORD_COLUMNS] = {"time_utc",
                                                         "station",
                                                         "adapter_serial",
                                                         "outcome",
                                                         "ident_before",
                                                         "ident_after",
                                                         "image",
                                                         "module_ident_before",
                                                         "module_ident_after",
                                                         "module_image",
                                                         "duration_s",
                                                         "retries",
                                                         "detail"};

std::string record_time_utc(time_t when) {
    using namespace std::chrono;
    sys_seconds t{seconds{when}};
    sys_days day = floor<days>(t);
    year_month_day date{day};
    hh_mm_ss<seconds> time{t - day};
    char text[32];
    snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
             unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
             int(time.minutes().count()), int(time.seconds().count()));
    return text;
}

// Texts that a spreadsheet opening the record would take for a formula
// begin with one of these (a tab or a CR too, as some read them); a field
// that begins with a single quote gets one more so that the one the writer
// puts is always the one the reader takes off.
static bool needs_neutralising(std::string_view value) {
    return !value.empty() && std::string_view("=+-@\t\r'").find(value[0]) != std::string_view::npos;
}

static void add_field(std::string* row, const std::string& value) {
    std::string text = needs_neutralising(value) ? "'" + value : value;
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        *row += text;
        return;
    }
    *row += '"';
    for (char c : text) {
        if (c == '"')
            *row += '"';
        *row += c;
    }
    *row += '"';
}

std::string_view record_field_value(std::string_view field) {
    if (field.size() >= 2 && field[0] == '\'' && needs_neutralising(field.substr(1)))
        return field.substr(1);
    return field;
}

std::string format_record_row(const UnitRecord& record) {
    char duration[32];
    const CycleReport& u = record.unit;
    snprintf(duration, sizeof duration, "%u.%03u", unsigned(u.duration_ms / 1000),
             unsigned(u.duration_ms % 1000));
    const std::string fields[RECORD_COLUMNS] = {record.time_utc,
                                                record.station,
                                                record.adapter_serial,
                                                unit_outcome_name(u.outcome),
                                                u.ident_before,
                                                u.ident_after,
                                                u.image,
                                                u.module_ident_before,
                                                u.module_ident_after,
                                                u.module_image,
                                                duration,
                                                std::to_string(u.retries),
                                                unit_detail_name(u.detail)};
    std::string row;
    for (int k = 0; k < RECORD_COLUMNS; k++) {
        if (k)
            row += ',';
        add_field(&row, fields[k]);
    }
    row += RECORD_LINE_END;
    return row;
}

static std::string header_of(int columns) {
    std::string line;
    for (int k = 0; k < columns; k++) {
        if (k)
            line += ',';
        line += RECORD_COLUMN_NAMES[k];
    }
    line += RECORD_LINE_END;
    return line;
}

std::string format_record_header() {
    return header_of(RECORD_COLUMNS);
}

std::string format_record_earlier_header() {
    return header_of(RECORD_EARLIER_COLUMNS);
}
