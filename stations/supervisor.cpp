#include "stations/supervisor.h"

#include <climits>
#include <cstdint>
#include <ctime>

std::vector<std::string> station_arguments(const StationsOptions& options, const Station& s) {
    std::vector<std::string> args = {"tavorin", "--events"};
    if (s.port.empty())
        args.push_back("--simulate=" + options.profile);
    else
        args.insert(args.end(), {"--port", s.port});
    if (options.unattended)
        args.push_back("--unattended");
    if (options.once)
        args.push_back("--once");
    return args;
}

void bench_begin(Bench* b, const StationsOptions& options, const StationsFrontEnd& front_end,
                 const StationHost& host, uint64_t now_ms) {
    *b = Bench{};
    b->options = options;
    b->front_end = front_end;
    b->host = host;
    b->rules.silent_after_ms = uint64_t(options.station_timeout_s) * 1000u;
    b->rules.once = options.once;
    b->started_ms = now_ms;
}

static void note(Bench* b, int i, const std::string& text) {
    if (b->front_end.note)
        b->front_end.note(b->stations, i, text);
}

static std::string seconds_text(uint64_t ms) {
    return std::to_string((ms + 999) / 1000) + " s";
}

static void step(Bench* b, int i, StationInput input, uint64_t now_ms,
                 const std::string& detail = "");

// Starts station i's process and tells its life how that went.
static void start(Bench* b, int i, uint64_t now_ms) {
    std::string error;
    Station& s = b->stations[size_t(i)];
    if (b->host.start(b->host.context, i, station_arguments(b->options, s), &error))
        step(b, i, StationInput::started, now_ms);
    else
        step(b, i, StationInput::start_failed, now_ms, error);
}

static void tell(Bench* b, int i, const StationStep& st, const std::string& detail) {
    switch (st.note) {
    case StationNote::none:
        break;
    case StationNote::cannot_start:
        note(b, i,
             "Cannot start the station: " + detail + "; trying again in " +
                 seconds_text(restart_delay_ms(st.life.failures)));
        break;
    case StationNote::restarting:
        note(b, i,
             "Station ended " + detail + "; starting it again in " +
                 seconds_text(restart_delay_ms(st.life.failures)));
        break;
    case StationNote::not_responding:
        note(b, i, "Station not responding; ending it");
        break;
    case StationNote::pulled:
        note(b, i, "Adapter pulled out");
        break;
    case StationNote::declined:
        note(b, i, "Station finished: its operator declined another device");
        break;
    case StationNote::given_up:
        note(b, i,
             "Station given up: it failed " + std::to_string(st.life.failures) + " times in a row" +
                 (detail.empty() ? "" : " (" + detail + ")"));
        break;
    }
}

static void step(Bench* b, int i, StationInput input, uint64_t now_ms, const std::string& detail) {
    Station& s = b->stations[size_t(i)];
    StationStep st = station_step(s.life, input, now_ms, b->rules);
    if (st.note == StationNote::restarting || st.note == StationNote::cannot_start)
        s.restarts++;
    s.life = st.life;
    tell(b, i, st, detail);
    switch (st.action) {
    case StationAction::none:
        break;
    case StationAction::start:
        start(b, i, now_ms);
        break;
    case StationAction::end:
        b->host.end(b->host.context, i, false);
        break;
    case StationAction::kill:
        b->host.end(b->host.context, i, true);
        break;
    }
    // A box whose process is gone waits for nobody.
    if (!b->stations[size_t(i)].life.process) {
        b->stations[size_t(i)].box_pending = false;
        b->stations[size_t(i)].answer_sent = false;
    }
}

int bench_add_station(Bench* b, const std::string& name, const std::string& port,
                      const std::string& serial, uint64_t now_ms) {
    for (size_t i = 0; i < b->stations.size(); i++) {
        Station& s = b->stations[i];
        if (!port.empty() && s.port == port && s.life.state == StationState::removed) {
            // The same adapter back again: its station takes up its counts.
            s.adapter_serial = serial;
            step(b, int(i), StationInput::plugged, now_ms);
            return int(i);
        }
    }
    Station s;
    s.name = name;
    s.port = port;
    s.adapter_serial = serial;
    b->stations.push_back(s);
    int i = int(b->stations.size()) - 1;
    if (b->ending)
        b->stations.back().life.state = StationState::done;
    else
        start(b, i, now_ms);
    return i;
}

void bench_adapter_gone(Bench* b, const std::string& port, uint64_t now_ms) {
    for (size_t i = 0; i < b->stations.size(); i++) {
        if (!port.empty() && b->stations[i].port == port)
            step(b, int(i), StationInput::pulled, now_ms);
    }
}

// The answer a box gets when nobody can give one: No, or OK.
static const char* default_answer(const Station& s) {
    return s.box.box_kind == BOX_QUESTION ? "no" : "ok";
}

// Answers station i's box, once.
static void answer(Bench* b, int i, const char* text) {
    Station& s = b->stations[size_t(i)];
    if (!s.box_pending || s.answer_sent || !s.life.process)
        return;
    s.answer_sent = true;
    b->host.write(b->host.context, i, std::string(text) + "\n");
}

static void record_unit(Bench* b, int i, const CycleReport& unit) {
    if (b->options.record_path.empty())
        return;
    const Station& s = b->stations[size_t(i)];
    UnitRecord row{record_time_utc(time(nullptr)), s.name, s.adapter_serial, unit};
    std::string error;
    if (b->host.record(b->host.context, row, &error))
        return;
    b->record_failed = true;
    b->record_error = error;
    note(b, i, "Record not written: " + error);
}

static StationInput input_of(const StationEvent& event) {
    switch (event.kind) {
    case STATION_EVENT_BOX:
        return StationInput::box_shown;
    case STATION_EVENT_ANSWER:
        return event.answer == BOX_ANSWER_YES  ? StationInput::answered_yes
               : event.answer == BOX_ANSWER_NO ? StationInput::answered_no
                                               : StationInput::answered_ok;
    case STATION_EVENT_OUTCOME:
        return StationInput::unit_finished;
    default:
        return StationInput::heard;
    }
}

// A unit whose cycle its station did not finish: recorded and counted as
// failed, with what was known of it and why it was cut short.
static void close_cut_unit(Bench* b, int i, uint64_t now_ms) {
    Station& s = b->stations[size_t(i)];
    if (!s.unit_open)
        return;
    StationEvent cut;
    cut.kind = STATION_EVENT_OUTCOME;
    cut.unit = s.unit_so_far;
    cut.unit.outcome = UnitOutcome::failed;
    cut.unit.detail = s.life.state == StationState::removed ? UnitDetail::cable_pulled
                      : b->by_signal                        ? UnitDetail::signal
                                                            : UnitDetail::station_ended;
    cut.unit.duration_ms += uint32_t(now_ms - s.unit_heard_ms);
    std::string note_text = "Unit cut short";
    if (s.percent >= 0)
        note_text += " at " + std::to_string(s.percent) + " %";
    note(b, i, note_text + "; recorded as failed (" + unit_detail_name(cut.unit.detail) + ")");
    station_apply(&s, cut);
    record_unit(b, i, cut.unit);
    if (b->front_end.event)
        b->front_end.event(b->stations, i, cut);
}

void bench_station_line(Bench* b, int index, const std::string& line, uint64_t now_ms) {
    StationEvent event;
    std::string reason;
    if (decode_station_event(line, &event, &reason) != DECODE_OK) {
        // Not an event: what the station said on its error output.
        event = StationEvent{};
        event.kind = STATION_EVENT_APPEND;
        event.text = line;
    }
    Station& s = b->stations[size_t(index)];
    if (event.kind == STATION_EVENT_UNIT)
        s.unit_heard_ms = now_ms;
    if (station_apply(&s, event))
        record_unit(b, index, event.unit);
    step(b, index, input_of(event), now_ms);
    if (b->front_end.event)
        b->front_end.event(b->stations, index, event);
    if (event.kind == STATION_EVENT_BOX && b->input_closed)
        answer(b, index, default_answer(b->stations[size_t(index)]));
}

void bench_station_line_cut(Bench* b, int index) {
    Station& s = b->stations[size_t(index)];
    s.lines_cut++;
    if (s.lines_cut == 1)
        note(b, index, "A line from the station was too long and was cut short");
}

void bench_station_ended(Bench* b, int index, bool status_zero, const std::string& how,
                         uint64_t now_ms) {
    close_cut_unit(b, index, now_ms);
    step(b, index, status_zero ? StationInput::exited_zero : StationInput::exited_other, now_ms,
         how);
}

void bench_request(Bench* b, const FrontEndRequest& request, uint64_t now_ms) {
    if (request.answer_station >= 0 && request.answer_station < int(b->stations.size()) &&
        request.answer) {
        answer(b, request.answer_station, request.answer);
    }
    if (request.input_closed) {
        b->input_closed = true;
        for (size_t i = 0; i < b->stations.size(); i++)
            answer(b, int(i), default_answer(b->stations[i]));
    }
    if (request.exit)
        bench_end(b, true, now_ms);
}

void bench_tick(Bench* b, uint64_t now_ms) {
    for (size_t i = 0; i < b->stations.size(); i++)
        step(b, int(i), StationInput::tick, now_ms);
    if (b->ending && now_ms >= b->end_deadline_ms) {
        // Stations that did not end in their time are ended outright.
        for (size_t i = 0; i < b->stations.size(); i++) {
            if (b->stations[i].life.process)
                b->host.end(b->host.context, int(i), true);
        }
        b->end_deadline_ms = UINT64_MAX;
    }
}

void bench_end(Bench* b, bool interrupted, uint64_t now_ms) {
    b->interrupted |= interrupted;
    if (b->ending)
        return;
    b->ending = true;
    b->end_deadline_ms = now_ms + END_GRACE_MS;
    for (size_t i = 0; i < b->stations.size(); i++)
        step(b, int(i), StationInput::bench_ending, now_ms);
}

void bench_end_by_signal(Bench* b, uint64_t now_ms) {
    b->by_signal = true;
    bench_end(b, true, now_ms);
}

static bool all_at_rest(const Bench& b) {
    for (const Station& s : b.stations) {
        if (!station_at_rest(s.life))
            return false;
    }
    return true;
}

bool bench_over(const Bench& b) {
    if (b.ending) {
        for (const Station& s : b.stations) {
            if (s.life.process)
                return false;
        }
        return true;
    }
    // With --all an adapter may still come: a bench with no station waits
    // for one, and one whose stations rest waits for more.
    if (b.stations.empty())
        return false;
    if (b.options.once)
        return all_at_rest(b);
    return !b.options.all && all_at_rest(b);
}

bool bench_wants_answer(const Bench& b) {
    if (b.input_closed)
        return false;
    for (const Station& s : b.stations) {
        if (s.box_pending && !s.answer_sent && s.life.process)
            return true;
    }
    return false;
}

uint64_t bench_next_due_ms(const Bench& b) {
    uint64_t due = b.ending ? b.end_deadline_ms : UINT64_MAX;
    for (const Station& s : b.stations) {
        const StationLife& l = s.life;
        if (l.state == StationState::restart_pending && l.restart_at_ms < due)
            due = l.restart_at_ms;
        bool watched = l.state == StationState::running ||
                       l.state == StationState::waiting_answer || l.state == StationState::starting;
        if (watched && l.process && l.heard_at_ms + b.rules.silent_after_ms < due)
            due = l.heard_at_ms + b.rules.silent_after_ms;
    }
    return due;
}

BenchTotals bench_totals(const Bench& b, uint64_t now_ms) {
    BenchTotals t;
    int units = 0;
    for (const Station& s : b.stations) {
        for (int k = 0; k < UNIT_OUTCOME_COUNT; k++) {
            t.counts[k] += s.counts[k];
            units += s.counts[k];
        }
    }
    double hours = double(now_ms - b.started_ms) / 3600000.0;
    t.units_per_hour = hours > 0 ? units / hours : 0;
    t.record_error = b.record_error;
    return t;
}

int bench_exit_status(const Bench& b) {
    if (!b.options.once)
        return b.record_failed ? EXIT_ONCE_FAILED : 0;
    if (b.interrupted || b.record_failed || b.stations.empty())
        return EXIT_ONCE_FAILED;
    bool unsupported = false, up_to_date = false;
    for (const Station& s : b.stations) {
        if (!s.life.unit_finished || !s.has_outcome || s.last.outcome == UnitOutcome::failed)
            return EXIT_ONCE_FAILED;
        unsupported |= s.last.outcome == UnitOutcome::unsupported;
        up_to_date |= s.last.outcome == UnitOutcome::up_to_date;
    }
    if (unsupported)
        return EXIT_ONCE_UNSUPPORTED;
    if (up_to_date)
        return EXIT_ONCE_UP_TO_DATE;
    return 0;
}
