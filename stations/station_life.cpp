#include "stations/station_life.h"

const char* station_state_name(StationState state) {
    switch (state) {
    case StationState::starting:
        return "starting";
    case StationState::running:
        return "running";
    case StationState::waiting_answer:
        return "waiting_answer";
    case StationState::silent:
        return "silent";
    case StationState::restart_pending:
        return "restart_pending";
    case StationState::stopping:
        return "stopping";
    case StationState::done:
        return "done";
    case StationState::removed:
        return "removed";
    }
    return "?";
}

uint64_t restart_delay_ms(int failures) {
    int doublings = failures <= 1 ? 0 : failures - 1;
    if (doublings > 5)
        doublings = 5;
    uint64_t delay = RESTART_FIRST_MS << doublings;
    return delay < RESTART_MOST_MS ? delay : RESTART_MOST_MS;
}

// A start that failed or a process that died before its time: started again
// after the back-off, or, with one unit a station, given up after too many.
static void fail(StationStep* s, uint64_t now_ms, const StationRules& rules, StationNote note) {
    StationLife& l = s->life;
    l.failures++;
    if (rules.once && l.failures >= rules.once_attempts) {
        l.state = StationState::done;
        s->note = StationNote::given_up;
        return;
    }
    l.state = StationState::restart_pending;
    l.restart_at_ms = now_ms + restart_delay_ms(l.failures);
    s->note = note;
}

static bool live(StationState state) {
    return state == StationState::starting || state == StationState::running ||
           state == StationState::waiting_answer;
}

static void ended(StationStep* s, StationInput input, uint64_t now_ms, const StationRules& rules) {
    StationLife& l = s->life;
    l.process = false;
    switch (l.state) {
    case StationState::stopping:
        l.state = StationState::done;
        return;
    case StationState::removed:
        // Its adapter came back while it was ending: the new process only
        // now, never beside the old one on the port.
        if (l.back_again) {
            l.back_again = false;
            l.state = StationState::starting;
            s->action = StationAction::start;
        }
        return;
    case StationState::silent:
        fail(s, now_ms, rules, StationNote::restarting);
        return;
    case StationState::done:
    case StationState::restart_pending:
        return;
    default:
        break;
    }
    if (rules.once && l.unit_finished) {
        l.state = StationState::done;
        return;
    }
    // The single-station program ends with status 0 when its operator
    // declines another device: that station is finished, not crashed.
    if (input == StationInput::exited_zero && l.declined) {
        l.state = StationState::done;
        s->note = StationNote::declined;
        return;
    }
    fail(s, now_ms, rules, StationNote::restarting);
}

StationStep station_step(const StationLife& life, StationInput input, uint64_t now_ms,
                         const StationRules& rules) {
    StationStep s;
    s.life = life;
    StationLife& l = s.life;
    switch (input) {
    case StationInput::started:
        l.process = true;
        l.heard_at_ms = now_ms;
        l.declined = false;
        if (l.state == StationState::starting)
            l.state = StationState::running;
        break;
    case StationInput::start_failed:
        l.process = false;
        if (l.state == StationState::starting)
            fail(&s, now_ms, rules, StationNote::cannot_start);
        break;
    case StationInput::heard:
        l.heard_at_ms = now_ms;
        break;
    case StationInput::box_shown:
        l.heard_at_ms = now_ms;
        if (l.state == StationState::running)
            l.state = StationState::waiting_answer;
        break;
    case StationInput::answered_yes:
    case StationInput::answered_no:
    case StationInput::answered_ok:
        l.heard_at_ms = now_ms;
        if (input != StationInput::answered_ok)
            l.declined = input == StationInput::answered_no;
        if (l.state == StationState::waiting_answer)
            l.state = StationState::running;
        break;
    case StationInput::unit_finished:
        l.heard_at_ms = now_ms;
        l.unit_finished = true;
        l.failures = 0;
        break;
    case StationInput::exited_zero:
    case StationInput::exited_other:
        ended(&s, input, now_ms, rules);
        break;
    case StationInput::pulled:
        if (l.state == StationState::removed)
            break;
        l.back_again = false;
        l.state = StationState::removed;
        s.note = StationNote::pulled;
        if (l.process)
            s.action = StationAction::end;
        break;
    case StationInput::plugged:
        if (l.state != StationState::removed)
            break;
        l.failures = 0;
        if (l.process) {
            l.back_again = true;
        } else {
            l.state = StationState::starting;
            s.action = StationAction::start;
        }
        break;
    case StationInput::bench_ending:
        if (l.state == StationState::removed)
            break;
        if (l.process) {
            l.state = StationState::stopping;
            s.action = StationAction::end;
        } else {
            l.state = StationState::done;
        }
        break;
    case StationInput::tick:
        if (live(l.state) && l.process && now_ms - l.heard_at_ms >= rules.silent_after_ms) {
            l.state = StationState::silent;
            s.action = StationAction::kill;
            s.note = StationNote::not_responding;
        } else if (l.state == StationState::restart_pending && now_ms >= l.restart_at_ms) {
            l.state = StationState::starting;
            s.action = StationAction::start;
        }
        break;
    }
    return s;
}
