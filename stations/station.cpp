#include "stations/station.h"

void station_log_apply(StationLog* log, const StationEvent& event) {
    switch (event.kind) {
    case STATION_EVENT_APPEND:
        if (log->full) {
            for (int i = 0; i + 1 < STATION_LOG_LINES; i++)
                log->lines[i] = log->lines[i + 1];
        }
        if (log->count < STATION_LOG_LINES - 1) {
            log->lines[log->count++] = event.text;
        } else {
            log->lines[STATION_LOG_LINES - 1] = event.text;
            log->full = true;
        }
        break;
    case STATION_EVENT_LIVE:
        log->lines[log->count] = event.text;
        break;
    case STATION_EVENT_CLEAR:
        *log = StationLog{};
        break;
    default:
        break;
    }
}

std::string one_printable_line(const std::string& text) {
    std::string shown;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            i++;
        shown += c < 0x20 || c == 0x7F ? ' ' : char(c);
    }
    return shown;
}

std::vector<std::string> box_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find_first_of("\r\n", start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return lines;
        start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
}

bool station_apply(Station* s, const StationEvent& event) {
    station_log_apply(&s->log, event);
    switch (event.kind) {
    case STATION_EVENT_APPEND:
        if (!event.text.empty())
            s->current = event.text;
        s->percent = -1;
        return false;
    case STATION_EVENT_LIVE:
        if (!event.text.empty())
            s->current = event.text;
        return false;
    case STATION_EVENT_PROGRESS:
        s->percent = event.percent;
        return false;
    case STATION_EVENT_CLEAR:
        s->percent = -1;
        return false;
    case STATION_EVENT_BOX:
        s->box = event;
        s->box_pending = true;
        s->answer_sent = false;
        return false;
    case STATION_EVENT_ANSWER:
        s->box_pending = false;
        s->answer_sent = false;
        return false;
    case STATION_EVENT_ALIVE:
        return false;
    case STATION_EVENT_UNIT:
        s->unit_open = true;
        s->unit_so_far = event.unit;
        return false;
    case STATION_EVENT_OUTCOME:
        s->unit_open = false;
        s->has_outcome = true;
        s->last = event.unit;
        s->counts[int(event.unit.outcome)]++;
        return true;
    }
    return false;
}
