// A unit's report made from texts, for tests of what carries it (the event
// stream, the record): the texts must fit the report's fields.
#pragma once
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "worker/cycle_report.h"

struct UnitTexts {
    std::string ident_before, ident_after, image;
    std::string module_ident_before, module_ident_after, module_image;
};

template <size_t N> void put_report_text(char (&field)[N], const std::string& text) {
    if (text.size() >= N)
        throw std::length_error("a report text longer than its field: " + text);
    memcpy(field, text.c_str(), text.size() + 1);
}

inline CycleReport unit_report(UnitOutcome outcome, const UnitTexts& t, uint32_t duration_ms,
                               uint32_t retries) {
    CycleReport r = {};
    r.outcome = outcome;
    put_report_text(r.ident_before, t.ident_before);
    put_report_text(r.ident_after, t.ident_after);
    put_report_text(r.image, t.image);
    put_report_text(r.module_ident_before, t.module_ident_before);
    put_report_text(r.module_ident_after, t.module_ident_after);
    put_report_text(r.module_image, t.module_image);
    r.bridged = !t.module_ident_before.empty();
    r.duration_ms = duration_ms;
    r.retries = retries;
    return r;
}
