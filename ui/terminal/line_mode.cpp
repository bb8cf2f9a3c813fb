#include "ui/terminal/line_mode.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "stations/event_stream.h"
#include "stations/station_side.h"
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

// Reads one answer line for a box; false at the end of input. The rest of an
// overlong line is skipped so that it cannot answer the next box.
static bool read_answer_line(std::string* line) {
    char answer[256];
    if (!fgets(answer, sizeof answer, stdin))
        return false;
    if (!strchr(answer, '\n')) {
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    *line = answer;
    return true;
}

static bool read_yes() {
    std::string line;
    return read_answer_line(&line) && answer_is_yes(line);
}

// The OK box stays up until its line of input (or the end of input) comes,
// as a box on the screen stays until OK is pressed.
static void read_ok() {
    std::string line;
    read_answer_line(&line);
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

static void write_event_line(const std::string& line) {
    std::lock_guard<std::timed_mutex> hold(output_lock);
    fputs(line.c_str(), stdout);
    fflush(stdout);
}

// Sent from the front end's own thread: never waits long for a worker
// that is itself stuck writing.
static void tell_alive() {
    if (!station_alive_due())
        return;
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

// --- One unit per run: the exit status says what became of it.

static std::atomic<int> line_unit_status{EXIT_ONE_UNIT_FAILED};

static void line_cycle_finished(const CycleReport& r) {
    line_unit_status = one_unit_status(r.outcome);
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
    ui_hooks.post_exit = request_exit;
    if (events) {
        station_side_install({write_event_line, read_answer_line});
    } else {
        ui_hooks.message_box = line_message_box;
        ui_hooks.notice = line_notice;
        ui_hooks.cycle_finished = line_cycle_finished;
        log_listener.log_event = line_log_event;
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
            end_line_mode(!worker_settings.one_unit ? EXIT_DONE
                          : events                  ? station_one_unit_status()
                                                    : line_unit_status.load());
    }
}
