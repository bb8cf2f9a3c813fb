// The rows the kill -9 test's writer appends: each one made from its number
// alone, so that the test can tell a row read back from the one written.
#pragma once
#include <string>

#include "ui/stations/unit_record.h"

inline UnitRecord kill_test_row(long number) {
    std::string n = std::to_string(number);
    UnitRecord r{"2026-12-13T08:30:49Z",
                 "/dev/ttyUSB0",
                 "A" + n,
                 {RecordOutcome(number % UNIT_OUTCOMES), "(00012:00345) H:0A31 B:0235 S:013F",
                  "(00012:00345) H:0A31 B:0235 S:0140", "ZT650_EN ver. 01.09", "", "", "",
                  double(number % 97) + 0.25, int(number % 7)}};
    // Every third row holds quotes, commas and line ends inside its fields,
    // so that a kill may cut a row inside a quoted field.
    if (number % 3 == 0) {
        r.unit.module_ident_before = "module \"" + n + "\",\r\nsecond line";
        r.unit.module_image = "ZT650_BR, ver. 01.02\n";
    }
    return r;
}
