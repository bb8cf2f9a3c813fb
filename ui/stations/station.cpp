#include "ui/stations/station.h"

#include <cstdio>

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

int percent_in(const std::string& line) {
    int percent = -1;
    if (sscanf(line.c_str(), "Programming, please wait (%d%%)", &percent) == 1)
        return percent;
    return -1;
}

bool station_apply(Station* s, const StationEvent& event) {
    station_log_apply(&s->log, event);
    switch (event.kind) {
    case STATION_EVENT_APPEND:
    case STATION_EVENT_LIVE:
        if (!event.text.empty())
            s->current = event.text;
        s->percent = percent_in(event.text);
        return false;
    case STATION_EVENT_CLEAR:
        s->percent = -1;
        return false;
    case STATION_EVENT_BOX:
        s->box = event;
        s->box_pending = true;
        return false;
    case STATION_EVENT_ANSWER:
        s->box_pending = false;
        return false;
    case STATION_EVENT_ALIVE:
        return false;
    case STATION_EVENT_OUTCOME:
        s->has_outcome = true;
        s->last = event.unit;
        s->counts[event.unit.outcome]++;
        return true;
    }
    return false;
}
