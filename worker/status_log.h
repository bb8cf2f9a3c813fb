// The ten status lines the user reads, plus the live line that is rewritten
// in place (search prompt, programming percentage).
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

void log_append(const char* text);
void log_set_live(const char* text);
void log_clear();

// Copies the ten lines under the lock, for a paint or a test.
void log_snapshot(char out[LOG_LINES][LOG_LINE_SIZE]);
