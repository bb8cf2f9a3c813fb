#include "stations/event_stream.h"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

// Keys in the order written, "event" first, for people reading the stream.
using json = nlohmann::ordered_json;

// In the order of StationEventKind.
static const char* const KIND_NAMES[] = {"append",  "live",  "clear",    "box", "answer",
                                         "outcome", "alive", "progress", "unit"};
static const char* const BOX_KIND_NAMES[] = {"error", "question"};
static const char* const ANSWER_NAMES[] = {"ok", "yes", "no"};

// The outcome's texts, in the order they are written.
struct OutcomeText {
    const char* name;
    char* (*field)(CycleReport& r);
    size_t size;
};
static const OutcomeText OUTCOME_TEXTS[] = {
    {"ident_before", [](CycleReport& r) { return r.ident_before; }, IDENT_TEXT_SIZE},
    {"ident_after", [](CycleReport& r) { return r.ident_after; }, IDENT_TEXT_SIZE},
    {"image", [](CycleReport& r) { return r.image; }, IMAGE_ENTRY_SIZE},
    {"module_ident_before", [](CycleReport& r) { return r.module_ident_before; }, IDENT_TEXT_SIZE},
    {"module_ident_after", [](CycleReport& r) { return r.module_ident_after; }, IDENT_TEXT_SIZE},
    {"module_image", [](CycleReport& r) { return r.module_image; }, IMAGE_ENTRY_SIZE},
};

// Bytes to UTF-8, each byte the character of the same number.
static std::string bytes_to_utf8(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += char(c);
        } else {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 (as the JSON parser hands it over, already checked) back to bytes;
// false for a character beyond U+00FF, which no byte stands for.
static bool utf8_to_bytes(const std::string& utf8, std::string* bytes) {
    bytes->clear();
    for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            *bytes += char(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            unsigned char next = static_cast<unsigned char>(utf8[++i]);
            *bytes += char(((c & 0x03) << 6) | (next & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

std::string encode_station_event(const StationEvent& event) {
    json j;
    j["event"] = KIND_NAMES[event.kind];
    switch (event.kind) {
    case STATION_EVENT_APPEND:
    case STATION_EVENT_LIVE:
        j["text"] = bytes_to_utf8(event.text);
        break;
    case STATION_EVENT_CLEAR:
        break;
    case STATION_EVENT_BOX:
        j["caption"] = bytes_to_utf8(event.caption);
        j["text"] = bytes_to_utf8(event.text);
        j["kind"] = BOX_KIND_NAMES[event.box_kind];
        break;
    case STATION_EVENT_ANSWER:
        j["caption"] = bytes_to_utf8(event.caption);
        j["answer"] = ANSWER_NAMES[event.answer];
        break;
    case STATION_EVENT_ALIVE:
        break;
    case STATION_EVENT_PROGRESS:
        j["percent"] = event.percent;
        break;
    case STATION_EVENT_OUTCOME:
    case STATION_EVENT_UNIT: {
        CycleReport unit = event.unit;
        j["outcome"] = unit_outcome_name(unit.outcome);
        j["detail"] = unit_detail_name(unit.detail);
        for (const OutcomeText& t : OUTCOME_TEXTS)
            j[t.name] = bytes_to_utf8(t.field(unit));
        j["duration_s"] = unit.duration_ms / 1000.0;
        j["retries"] = unit.retries;
        break;
    }
    }
    // ASCII only: every non-ASCII character and every control byte escaped.
    return j.dump(-1, ' ', true) + "\n";
}

static DecodeStatus refuse(std::string* reason, const std::string& why) {
    *reason = why;
    return DECODE_MALFORMED;
}

// The string field `name` as bytes.
static bool get_text(const json& j, const char* name, std::string* out, std::string* reason) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) {
        *reason = std::string("\"") + name + "\" is missing or not a string";
        return false;
    }
    if (!utf8_to_bytes(it->get_ref<const std::string&>(), out)) {
        *reason = std::string("\"") + name + "\" holds a character beyond U+00FF";
        return false;
    }
    return true;
}

// The string field `name`, one of `names`.
template <size_t N>
static bool get_choice(const json& j, const char* name, const char* const (&names)[N], int* out,
                       std::string* reason) {
    auto it = j.find(name);
    if (it != j.end() && it->is_string()) {
        for (size_t k = 0; k < N; k++) {
            if (it->get_ref<const std::string&>() == names[k]) {
                *out = int(k);
                return true;
            }
        }
    }
    *reason = std::string("\"") + name + "\" is missing or not one of:";
    for (const char* n : names)
        *reason += std::string(" ") + n;
    return false;
}

// The string field `name` into a report's text of `size` bytes (its NUL
// included); a longer text than the report holds is refused, not cut.
static bool get_report_text(const json& j, const OutcomeText& t, CycleReport* unit,
                            std::string* reason) {
    std::string bytes;
    if (!get_text(j, t.name, &bytes, reason))
        return false;
    if (bytes.size() >= t.size || bytes.find('\0') != std::string::npos) {
        *reason = std::string("\"") + t.name + "\" is longer than " + std::to_string(t.size - 1) +
                  " bytes or holds a NUL";
        return false;
    }
    memcpy(t.field(*unit), bytes.c_str(), bytes.size() + 1);
    return true;
}

static bool get_outcome(const json& j, CycleReport* unit, std::string* reason) {
    *unit = {};
    auto it = j.find("outcome");
    if (it == j.end() || !it->is_string() ||
        !unit_outcome_from_name(it->get_ref<const std::string&>(), &unit->outcome)) {
        *reason = "\"outcome\" is missing or not one of: updated up_to_date unsupported failed";
        return false;
    }
    // A station of an earlier version says no reason.
    auto why = j.find("detail");
    if (why != j.end() &&
        (!why->is_string() ||
         !unit_detail_from_name(why->get_ref<const std::string&>(), &unit->detail))) {
        *reason = "\"detail\" is not a reason this program knows";
        return false;
    }
    for (const OutcomeText& t : OUTCOME_TEXTS)
        if (!get_report_text(j, t, unit, reason))
            return false;
    unit->bridged = unit->module_ident_before[0] != 0;
    auto d = j.find("duration_s");
    if (d == j.end() || !d->is_number() || !std::isfinite(d->get<double>()) ||
        d->get<double>() < 0 || d->get<double>() > 4000000.0) {
        *reason = "\"duration_s\" is missing or not a number of seconds";
        return false;
    }
    unit->duration_ms = uint32_t(std::llround(d->get<double>() * 1000.0));
    auto r = j.find("retries");
    if (r == j.end() || !r->is_number_integer() || r->get<long long>() < 0 ||
        r->get<long long>() > 1000000000) {
        *reason = "\"retries\" is missing or not a count";
        return false;
    }
    unit->retries = uint32_t(r->get<long long>());
    return true;
}

DecodeStatus decode_station_event(std::string_view line, StationEvent* event, std::string* reason) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty())
        return refuse(reason, "empty line");
    json j;
    try {
        j = json::parse(line);
    } catch (const json::parse_error& e) {
        return refuse(reason, std::string("not JSON: ") + e.what());
    }
    if (!j.is_object())
        return refuse(reason, "not a JSON object");

    StationEvent e{};
    int kind = 0;
    if (!get_choice(j, "event", KIND_NAMES, &kind, reason))
        return DECODE_MALFORMED;
    e.kind = StationEventKind(kind);
    int choice = 0;
    switch (e.kind) {
    case STATION_EVENT_APPEND:
    case STATION_EVENT_LIVE:
        if (!get_text(j, "text", &e.text, reason))
            return DECODE_MALFORMED;
        break;
    case STATION_EVENT_CLEAR:
    case STATION_EVENT_ALIVE:
        break;
    case STATION_EVENT_PROGRESS: {
        auto p = j.find("percent");
        if (p == j.end() || !p->is_number_integer() || p->get<long long>() < 0 ||
            p->get<long long>() > 100)
            return refuse(reason, "\"percent\" is missing or not a whole number from 0 to 100");
        e.percent = int(p->get<long long>());
        break;
    }
    case STATION_EVENT_BOX:
        if (!get_text(j, "caption", &e.caption, reason) || !get_text(j, "text", &e.text, reason) ||
            !get_choice(j, "kind", BOX_KIND_NAMES, &choice, reason))
            return DECODE_MALFORMED;
        e.box_kind = BoxKind(choice);
        break;
    case STATION_EVENT_ANSWER:
        if (!get_text(j, "caption", &e.caption, reason) ||
            !get_choice(j, "answer", ANSWER_NAMES, &choice, reason))
            return DECODE_MALFORMED;
        e.answer = BoxAnswer(choice);
        break;
    case STATION_EVENT_OUTCOME:
    case STATION_EVENT_UNIT:
        if (!get_outcome(j, &e.unit, reason))
            return DECODE_MALFORMED;
        break;
    }
    *event = e;
    return DECODE_OK;
}

UnitRecord record_from_outcome(const StationEvent& outcome, time_t ended,
                               const std::string& station, const std::string& adapter_serial) {
    return {record_time_utc(ended), station, adapter_serial, outcome.unit};
}
