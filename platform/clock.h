// Millisecond tick counter and sleep. The counter is unsigned 32-bit and wraps
// (about every 49.7 days): always compare two ticks by their unsigned
// difference, never by "<".
#pragma once
#include <cstdint>

struct ClockTable {
    uint32_t (*tick_ms)();
    void (*sleep_ms)(uint32_t ms);
};

// The clock every part of the program reads. Starts as the real clock; the
// simulator swaps in its virtual clock.
extern ClockTable clock_table;

extern const ClockTable real_clock;

inline uint32_t tick_ms() {
    return clock_table.tick_ms();
}
inline void sleep_ms(uint32_t ms) {
    clock_table.sleep_ms(ms);
}

// Milliseconds from `since` to `now`, correct across a wrap of the counter.
inline uint32_t ms_between(uint32_t since, uint32_t now) {
    return now - since;
}
