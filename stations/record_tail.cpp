#include "stations/record_tail.h"

#include <algorithm>
#include <string>

#include "stations/csv_state.h"

static const std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// What an earlier writer put after a header a crash had cut short, before
// it wrote the header again on the next line.
static const std::string_view HEADER_CLOSINGS[] = {",torn", "\",torn", ",torn\""};

static bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

RecordStart record_start_of(std::string_view start, size_t* header_present) {
    const std::string header = format_record_header();
    const std::string_view header_text =
        std::string_view(header).substr(0, header.size() - (sizeof RECORD_LINE_END - 1));
    std::string_view rest = starts_with(start, BYTE_ORDER_MARK) ? start.substr(3) : start;
    size_t line_end = rest.find('\n');
    if (line_end == std::string_view::npos) {
        if (rest.size() < header.size() && starts_with(header, rest)) {
            *header_present = rest.size();
            return RecordStart::header_missing;
        }
        return RecordStart::foreign;
    }
    std::string_view line = rest.substr(0, line_end);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line == header_text)
        return RecordStart::ours;
    const std::string earlier = format_record_earlier_header();
    if (line == std::string_view(earlier).substr(0, earlier.size() - (sizeof RECORD_LINE_END - 1)))
        return RecordStart::earlier;
    for (std::string_view closing : HEADER_CLOSINGS) {
        if (line.size() >= closing.size() && line.substr(line.size() - closing.size()) == closing &&
            starts_with(header_text, line.substr(0, line.size() - closing.size())))
            return RecordStart::ours;
    }
    return RecordStart::foreign;
}

bool record_tail_whole(std::string_view tail, bool from_start) {
    if (tail.empty())
        return true;
    if (tail.back() != '\n')
        return false;
    // For each state, the bytes of the row in progress on the shortest
    // reading that is in it; -1 where no reading is.
    long row_bytes[CSV_STATE_COUNT];
    auto all_readings = [&row_bytes]() {
        for (long& n : row_bytes)
            n = 0;
    };
    if (from_start) {
        for (long& n : row_bytes)
            n = -1;
        row_bytes[int(CsvState::row_start)] = 0;
    } else {
        all_readings();
    }
    for (char c : tail) {
        long next[CSV_STATE_COUNT] = {-1, -1, -1, -1, -1, -1};
        bool any = false;
        for (int s = 0; s < CSV_STATE_COUNT; s++) {
            if (row_bytes[s] < 0)
                continue;
            CsvState to = csv_next(CsvState(s), c);
            long n = to == CsvState::row_start ? 0 : row_bytes[s] + 1;
            // A row this program wrote is never longer; a row read from
            // the file's start is followed whatever its length.
            if (!from_start && size_t(n) > RECORD_ROW_MAX)
                continue;
            long& kept = next[int(to)];
            kept = kept < 0 ? n : std::min(kept, n);
            any = true;
        }
        // Every reading met a row longer than this program writes: the
        // file holds one of another writer's, and the bytes after it are
        // read afresh.
        if (!any) {
            all_readings();
            continue;
        }
        for (int s = 0; s < CSV_STATE_COUNT; s++)
            row_bytes[s] = next[s];
    }
    for (int s = 0; s < CSV_STATE_COUNT; s++)
        if (row_bytes[s] >= 0 && CsvState(s) != CsvState::row_start)
            return false;
    return row_bytes[int(CsvState::row_start)] >= 0;
}

bool record_text_before_row(
    size_t size, const std::function<bool(size_t at, size_t n, std::string* out)>& read_at,
    RecordStart* start, std::string* text) {
    text->clear();
    std::string first;
    if (!read_at(0, std::min(size, RECORD_START_BYTES), &first))
        return false;
    size_t header_present = 0;
    *start = record_start_of(first, &header_present);
    if (*start == RecordStart::header_missing)
        *text = format_record_header().substr(header_present);
    if (*start != RecordStart::ours)
        return true;
    size_t from = size > RECORD_TAIL_BYTES ? size - RECORD_TAIL_BYTES : 0;
    std::string tail;
    if (!read_at(from, size - from, &tail))
        return false;
    if (!record_tail_whole(tail, from == 0))
        *text = RECORD_TORN_CLOSE;
    return true;
}

std::string record_refusal(RecordStart start, const std::string& path) {
    if (start == RecordStart::earlier)
        return path + " is a record of an earlier version (no detail column); it is left as it is";
    return path + " is not a TAVORIN record (its header differs)";
}
