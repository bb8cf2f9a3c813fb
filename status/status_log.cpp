#include "status/status_log.h"

#include <cstring>

StatusLog status_log = {};
std::mutex status_log_lock;

// Texts that do not fit a line are refused whole rather than cut, so a line
// never shows half a message.
static bool fits(const char* text) {
    return strnlen(text, LOG_LINE_SIZE) < LOG_LINE_SIZE;
}

static void no_repaint() {}

const LogListener log_listener_none = {no_repaint, nullptr};
LogListener log_listener = log_listener_none;

static void changed(LogEvent event, const char* text) {
    if (log_listener.log_event)
        log_listener.log_event(event, text);
    log_listener.request_repaint();
}

static void copy_line(int i, const char* text) {
    size_t n = strlen(text);
    memcpy(status_log.lines[i], text, n + 1);
}

void log_append(const char* text) {
    if (!fits(text))
        return;
    {
        std::lock_guard<std::mutex> hold(status_log_lock);
        if (status_log.full)
            memmove(status_log.lines[0], status_log.lines[1], sizeof status_log.lines[0] * 9);
        if (status_log.count < 9) {
            copy_line(status_log.count, text);
            status_log.count++;
        } else {
            copy_line(9, text);
            status_log.full = true;
        }
    }
    changed(LOG_EVENT_APPEND, text);
}

void log_set_live(const char* text) {
    if (!fits(text))
        return;
    {
        std::lock_guard<std::mutex> hold(status_log_lock);
        copy_line(status_log.count, text);
    }
    changed(LOG_EVENT_LIVE, text);
}

void log_clear() {
    {
        std::lock_guard<std::mutex> hold(status_log_lock);
        memset(status_log.lines, 0, sizeof status_log.lines);
        status_log.count = 0;
        status_log.full = false;
    }
    changed(LOG_EVENT_CLEAR, "");
}

void log_snapshot(char out[LOG_LINES][LOG_LINE_SIZE]) {
    std::lock_guard<std::mutex> hold(status_log_lock);
    memcpy(out, status_log.lines, sizeof status_log.lines);
}

void log_reset() {
    std::lock_guard<std::mutex> hold(status_log_lock);
    status_log = {};
}
