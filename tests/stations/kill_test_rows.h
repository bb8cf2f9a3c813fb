// The rows the kill -9 test's writer appends: each one made from its number
// alone, so that the test can tell a row read back from the one written.
#pragma once
#include <string>

#include "stations/unit_record.h"
#include "unit_report.h"

inline UnitRecord kill_test_row(long number) {
    std::string n = std::to_string(number);
    UnitRecord r{
        "2026-12-13T08:30:49Z", "/dev/ttyUSB0", "A" + n,
        unit_report(UnitOutcome(number % UNIT_OUTCOME_COUNT),
                    {"(00012:00345) H:0A31 B:0235 S:013F", "(00012:00345) H:0A31 B:0235 S:0140",
                     "ZT650_EN ver. 01.09", "", "", ""},
                    uint32_t(number % 97) * 1000 + 250, uint32_t(number % 7))};
    // Every third row holds quotes, commas and line ends inside its fields,
    // so that a kill may cut a row inside a quoted field.
    if (number % 3 == 0) {
        put_report_text(r.unit.module_ident_before, "module \"" + n + "\",\r\nsecond line");
        put_report_text(r.unit.module_image, "ZT650_BR, ver. 01.02\n");
    }
    return r;
}
