#include "stations/station_side.h"

#include <atomic>
#include <cctype>

#include "platform/clock.h"
#include "stations/supervisor.h"
#include "status/status_log.h"
#include "worker/ui_hooks.h"

static StationWire wire;
static ClockTable clock_beneath;
static std::atomic<uint32_t> worker_activity{0};
static std::atomic<bool> worker_in_box{false};
static std::atomic<int> last_unit_status{EXIT_ONCE_FAILED};

static void put(const StationEvent& event) {
    wire.write(encode_station_event(event));
}

static void side_log_event(LogEvent event, const char* text) {
    StationEvent e;
    e.kind = event == LOG_EVENT_APPEND ? STATION_EVENT_APPEND
             : event == LOG_EVENT_LIVE ? STATION_EVENT_LIVE
                                       : STATION_EVENT_CLEAR;
    if (event != LOG_EVENT_CLEAR)
        e.text = text;
    put(e);
}

static void put_box(const char* text, const char* caption, MessageKind kind) {
    StationEvent e;
    e.kind = STATION_EVENT_BOX;
    e.caption = caption;
    e.text = text;
    e.box_kind = kind == MSG_QUESTION_YES_NO ? BOX_QUESTION : BOX_ERROR;
    put(e);
}

static void put_answer(const char* caption, BoxAnswer answer) {
    StationEvent e;
    e.kind = STATION_EVENT_ANSWER;
    e.caption = caption;
    e.answer = answer;
    put(e);
}

bool answer_is_yes(const std::string& line) {
    size_t from = line.find_first_not_of(" \t\r\n");
    size_t to = line.find_last_not_of(" \t\r\n");
    if (from == std::string::npos)
        return false;
    std::string word = line.substr(from, to - from + 1);
    for (char& c : word)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return word == "y" || word == "yes";
}

// A box waits for its one line of input (or the end of input); waiting for
// an answer is not being stuck.
static MessageAnswer side_message_box(const char* text, const char* caption, MessageKind kind) {
    struct InBox {
        InBox() { worker_in_box = true; }
        ~InBox() { worker_in_box = false; }
    } in_box;
    put_box(text, caption, kind);
    std::string line;
    bool got = wire.read_answer(&line);
    if (kind != MSG_QUESTION_YES_NO) {
        put_answer(caption, BOX_ANSWER_OK);
        return ANSWER_OK;
    }
    bool yes = got && answer_is_yes(line);
    put_answer(caption, yes ? BOX_ANSWER_YES : BOX_ANSWER_NO);
    return yes ? ANSWER_YES : ANSWER_NO;
}

// A box nobody is to answer: shown and acknowledged at once.
static void side_notice(const char* text, const char* caption) {
    put_box(text, caption, MSG_ERROR_OK);
    put_answer(caption, BOX_ANSWER_OK);
}

static void side_unit(StationEventKind kind, const CycleReport& report) {
    StationEvent e;
    e.kind = kind;
    e.unit = report;
    put(e);
}

static void side_unit_so_far(const CycleReport& so_far) {
    side_unit(STATION_EVENT_UNIT, so_far);
}

static void side_cycle_finished(const CycleReport& report) {
    last_unit_status = one_unit_status(report.outcome);
    side_unit(STATION_EVENT_OUTCOME, report);
}

static void side_progress(int percent) {
    StationEvent e;
    e.kind = STATION_EVENT_PROGRESS;
    e.percent = percent;
    put(e);
}

static uint32_t counting_tick_ms() {
    worker_activity.fetch_add(1, std::memory_order_relaxed);
    return clock_beneath.tick_ms();
}

static void counting_sleep_ms(uint32_t ms) {
    worker_activity.fetch_add(1, std::memory_order_relaxed);
    clock_beneath.sleep_ms(ms);
}

void station_side_install(const StationWire& w) {
    wire = w;
    log_listener.log_event = side_log_event;
    ui_hooks.message_box = side_message_box;
    ui_hooks.notice = side_notice;
    ui_hooks.cycle_finished = side_cycle_finished;
    ui_hooks.progress = side_progress;
    ui_hooks.unit_so_far = side_unit_so_far;
    clock_beneath = clock_table;
    clock_table = {counting_tick_ms, counting_sleep_ms};
}

bool station_alive_due() {
    static uint32_t seen = 0;
    uint32_t now = worker_activity.load();
    if (now == seen && !worker_in_box)
        return false;
    seen = now;
    return true;
}

int one_unit_status(UnitOutcome outcome) {
    switch (outcome) {
    case UnitOutcome::updated:
        return 0;
    case UnitOutcome::up_to_date:
        return EXIT_ONCE_UP_TO_DATE;
    case UnitOutcome::unsupported:
        return EXIT_ONCE_UNSUPPORTED;
    case UnitOutcome::failed:
        break;
    }
    return EXIT_ONCE_FAILED;
}

int station_one_unit_status() {
    return last_unit_status.load();
}
