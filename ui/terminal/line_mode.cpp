#include "ui/terminal/line_mode.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "stations/event_stream.h"
#include "status/status_log.h"
#include "ui/terminal/front_end.h"
#include "worker/cycle_report.h"
#include "worker/ui_hooks.h"
#include "worker/worker_settings.h"

// Held while a line is written, so that the end of the program never cuts one.
static std::timed_mutex output_lock;

// How long the end of the program waits for a line being written. A reader
// that has stopped reading (a pager, a stalled supervisor) keeps the worker
// in its write for ever; the program ends all the same, cutting that line.
static constexpr std::chrono::milliseconds LINE_FINISH_WAIT{300};

static void write_line(const char* text) {
    char line[LOG_LINE_SIZE];
    one_line(text, line, sizeof line);
    fputs(line, stdout);
    fputc('\n', stdout);
}

static void line_log_event(LogEvent event, const char* text) {
    if (event == LOG_EVENT_CLEAR)
        return;
    std::lock_guard<std::timed_mutex> hold(output_lock);
    write_line(text);
    fflush(stdout);
}

// Writes the text's own lines; "\r\n" and "\n" both break a line.
static void write_box_text(const char* text) {
    const char* p = text;
    for (;;) {
        size_t n = strcspn(p, "\r\n");
        fwrite(p, 1, n, stdout);
        fputc('\n', stdout);
        p += n;
        if (*p == 0)
            return;
        if (p[0] == '\r' && p[1] == '\n')
            p += 2;
        else
            p += 1;
    }
}

static bool read_yes() {
    char answer[64];
    if (!fgets(answer, sizeof answer, stdin))
        return false;
    // Skip the rest of an overlong answer so it cannot answer the next question.
    if (!strchr(answer, '\n')) {
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    char* start = answer;
    while (*start == ' ' || *start == '\t')
        start++;
    size_t n = strlen(start);
    while (n > 0 && strchr(" \t\r\n", start[n - 1]))
        start[--n] = 0;
    return strcasecmp(start, "y") == 0 || strcasecmp(start, "yes") == 0;
}

// The OK box stays up until its line of input (or the end of input) comes,
// as a box on the screen stays until OK is pressed.
static void read_ok() {
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
}

static MessageAnswer line_message_box(const char* text, const char* caption, MessageKind kind) {
    {
        std::lock_guard<std::timed_mutex> hold(output_lock);
        printf("=== %s ===\n", caption);
        write_box_text(text);
        puts(kind == MSG_QUESTION_YES_NO ? "[y/N]" : "[Enter]");
        fflush(stdout);
    }
    if (kind != MSG_QUESTION_YES_NO) {
        read_ok();
        return ANSWER_OK;
    }
    bool yes = read_yes();
    std::lock_guard<std::timed_mutex> hold(output_lock);
    puts(yes ? "Answer: Yes" : "Answer: No");
    fflush(stdout);
    return yes ? ANSWER_YES : ANSWER_NO;
}

// The end of a box shown without waiting (nobody at the bench to answer it).
static void line_notice(const char* text, const char* caption) {
    std::lock_guard<std::timed_mutex> hold(output_lock);
    printf("=== %s ===\n", caption);
    write_box_text(text);
    fflush(stdout);
}

// --- The event stream: the same changes as JSON lines, for a supervisor or a
// script. A box waits for one line on standard input as above.

static void put_event(const StationEvent& event) {
    std::string line = encode_station_event(event);
    std::lock_guard<std::timed_mutex> hold(output_lock);
    fputs(line.c_str(), stdout);
    fflush(stdout);
}

static void event_log_event(LogEvent event, const char* text) {
    StationEvent e;
    e.kind = event == LOG_EVENT_APPEND ? STATION_EVENT_APPEND
             : event == LOG_EVENT_LIVE ? STATION_EVENT_LIVE
                                       : STATION_EVENT_CLEAR;
    if (event != LOG_EVENT_CLEAR)
        e.text = text;
    put_event(e);
}

static void event_unit_so_far(const CycleReport& so_far) {
    StationEvent e;
    e.kind = STATION_EVENT_UNIT;
    e.unit = so_far;
    put_event(e);
}

static void event_progress(int percent) {
    StationEvent e;
    e.kind = STATION_EVENT_PROGRESS;
    e.percent = percent;
    put_event(e);
}

static void put_box(const char* text, const char* caption, MessageKind kind) {
    StationEvent e;
    e.kind = STATION_EVENT_BOX;
    e.caption = caption;
    e.text = text;
    e.box_kind = kind == MSG_QUESTION_YES_NO ? BOX_QUESTION : BOX_ERROR;
    put_event(e);
}

static void put_answer(const char* caption, BoxAnswer answer) {
    StationEvent e;
    e.kind = STATION_EVENT_ANSWER;
    e.caption = caption;
    e.answer = answer;
    put_event(e);
}

// --- Telling the supervisor that the worker is not stuck. The worker reads
// the clock all the time while it works, waits or searches; one stuck in a
// driver call does not. Waiting for a box's answer is not being stuck.

static std::atomic<uint32_t> worker_activity{0};
static std::atomic<bool> worker_in_box{false};
static ClockTable clock_beneath;

static uint32_t counting_tick_ms() {
    worker_activity.fetch_add(1, std::memory_order_relaxed);
    return clock_beneath.tick_ms();
}

static void counting_sleep_ms(uint32_t ms) {
    worker_activity.fetch_add(1, std::memory_order_relaxed);
    clock_beneath.sleep_ms(ms);
}

// Sent from the front end's own thread: never waits long for a worker
// that is itself stuck writing.
static void tell_alive() {
    static uint32_t seen = 0;
    uint32_t now = worker_activity.load();
    if (now == seen && !worker_in_box)
        return;
    seen = now;
    StationEvent e;
    e.kind = STATION_EVENT_ALIVE;
    std::string line = encode_station_event(e);
    // A few tries rather than a timed wait: the thread sanitizer's runtime
    // does not follow timed locks, and this one is released again.
    bool locked = false;
    for (int attempt = 0; attempt < 10 && !locked; attempt++) {
        locked = output_lock.try_lock();
        if (!locked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!locked)
        return;
    fputs(line.c_str(), stdout);
    fflush(stdout);
    output_lock.unlock();
}

static MessageAnswer event_message_box(const char* text, const char* caption, MessageKind kind) {
    struct InBox {
        InBox() { worker_in_box = true; }
        ~InBox() { worker_in_box = false; }
    } in_box;
    put_box(text, caption, kind);
    if (kind != MSG_QUESTION_YES_NO) {
        read_ok();
        put_answer(caption, BOX_ANSWER_OK);
        return ANSWER_OK;
    }
    bool yes = read_yes();
    put_answer(caption, yes ? BOX_ANSWER_YES : BOX_ANSWER_NO);
    return yes ? ANSWER_YES : ANSWER_NO;
}

static void event_notice(const char* text, const char* caption) {
    put_box(text, caption, MSG_ERROR_OK);
    put_answer(caption, BOX_ANSWER_OK);
}

static void event_cycle_finished(const CycleReport& r) {
    StationEvent e;
    e.kind = STATION_EVENT_OUTCOME;
    e.unit = r;
    put_event(e);
}

// --- One unit per run: the exit status says what became of it.

static std::atomic<int> one_unit_status{EXIT_ONE_UNIT_FAILED};

static void note_one_unit(const CycleReport& r) {
    switch (r.outcome) {
    case UnitOutcome::updated:
        one_unit_status = EXIT_DONE;
        break;
    case UnitOutcome::up_to_date:
        one_unit_status = EXIT_ONE_UNIT_UP_TO_DATE;
        break;
    case UnitOutcome::unsupported:
        one_unit_status = EXIT_ONE_UNIT_UNSUPPORTED;
        break;
    case UnitOutcome::failed:
        one_unit_status = EXIT_ONE_UNIT_FAILED;
        break;
    }
}

static void (*report_to_stream)(const CycleReport&) = nullptr;

static void line_cycle_finished(const CycleReport& r) {
    note_one_unit(r);
    if (report_to_stream)
        report_to_stream(r);
}

static void no_repaint() {}

[[noreturn]] static void end_line_mode(int status) {
    // Every line is flushed while the lock is held, so once it is ours there
    // is nothing left to write. Without it, standard output is stalled: a
    // flush would wait on it too.
    if (output_lock.try_lock_for(LINE_FINISH_WAIT))
        fflush(stdout);
    end_program(status);
}

void run_line_mode(bool events) {
    log_listener.request_repaint = no_repaint;
    ui_hooks.message_box = events ? event_message_box : line_message_box;
    ui_hooks.notice = events ? event_notice : line_notice;
    ui_hooks.post_exit = request_exit;
    ui_hooks.cycle_finished = line_cycle_finished;
    report_to_stream = events ? event_cycle_finished : nullptr;
    ui_hooks.progress = events ? event_progress : nullptr;
    ui_hooks.unit_so_far = events ? event_unit_so_far : nullptr;
    log_listener.log_event = events ? event_log_event : line_log_event;
    if (events) {
        clock_beneath = clock_table;
        clock_table = {counting_tick_ms, counting_sleep_ms};
    }
    if (start_worker() != 0) {
        fprintf(stderr, "tavorin: cannot start the worker thread\n");
        end_program(EXIT_START_FAILED);
    }
    int waited_ms = 0;
    for (;;) {
        wait_for_wake(-1, 1000);
        waited_ms += 1000;
        if (events && waited_ms >= STATION_HEARTBEAT_MS) {
            waited_ms = 0;
            tell_alive();
        }
        // Unattended, SIGTERM and SIGINT are the ordinary way to stop.
        if (caught_signal == SIGTERM || caught_signal == SIGINT)
            end_line_mode(worker_settings.unattended ? EXIT_DONE
                                                     : EXIT_SIGNAL_BASE + caught_signal);
        if (caught_signal)
            end_line_mode(EXIT_SIGNAL_BASE + caught_signal);
        if (exit_requested)
            end_line_mode(worker_settings.one_unit ? one_unit_status.load() : EXIT_DONE);
    }
}
