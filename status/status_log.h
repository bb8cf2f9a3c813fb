// The ten status lines the user reads, plus the live line that is rewritten
// in place (search prompt, programming percentage). Every layer above writes
// here; the front end is told of each change through the listener.
#pragma once
#include <mutex>

constexpr int LOG_LINES = 10;
constexpr int LOG_LINE_SIZE = 260; // bytes per line, NUL included

struct StatusLog {
    char lines[LOG_LINES][LOG_LINE_SIZE];
    int count; // line the next append writes; also the live line
    bool full; // line 9 has been appended: every later append scrolls
};

extern StatusLog status_log;

// Held by every write and by a reader that copies the lines out.
extern std::mutex status_log_lock;

// What a change did to the log.
enum LogEvent { LOG_EVENT_APPEND = 0, LOG_EVENT_LIVE = 1, LOG_EVENT_CLEAR = 2 };

// Who is told of changes. Both are called after the change, in order, with
// no lock held.
struct LogListener {
    // Ask for the status lines to be drawn again.
    void (*request_repaint)();
    // Told of every change as it happens, for a front end that writes lines
    // rather than painting them. May be null.
    void (*log_event)(LogEvent event, const char* text);
};

// The listener in force; by default nobody is told.
extern LogListener log_listener;
extern const LogListener log_listener_none;

void log_append(const char* text);
void log_set_live(const char* text);
void log_clear();

// Copies the ten lines under the lock, for a paint or a test.
void log_snapshot(char out[LOG_LINES][LOG_LINE_SIZE]);

// An empty log, as at start-up.
void log_reset();
