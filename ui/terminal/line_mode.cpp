#include "ui/terminal/line_mode.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <unistd.h>

#include "status/status_log.h"
#include "ui/terminal/front_end.h"
#include "worker/ui_hooks.h"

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

static void no_repaint() {}

[[noreturn]] static void end_line_mode(int status) {
    // Every line is flushed while the lock is held, so once it is ours there
    // is nothing left to write. Without it, standard output is stalled: a
    // flush would wait on it too.
    if (output_lock.try_lock_for(LINE_FINISH_WAIT))
        fflush(stdout);
    end_program(status);
}

void run_line_mode() {
    log_listener.request_repaint = no_repaint;
    ui_hooks.message_box = line_message_box;
    ui_hooks.post_exit = request_exit;
    log_listener.log_event = line_log_event;
    if (start_worker() != 0) {
        fprintf(stderr, "tavorin: cannot start the worker thread\n");
        end_program(EXIT_START_FAILED);
    }
    for (;;) {
        wait_for_wake(-1, 1000);
        if (caught_signal)
            end_line_mode(EXIT_SIGNAL_BASE + caught_signal);
        if (exit_requested)
            end_line_mode(EXIT_DONE);
    }
}
