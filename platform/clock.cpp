#include "platform/clock.h"

#ifdef _WIN32
#include <windows.h>

static uint32_t real_tick_ms() {
    return GetTickCount();
}
static void real_sleep_ms(uint32_t ms) {
    Sleep(ms);
}
#else
#include <time.h>

static uint32_t real_tick_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return uint32_t(ms); // truncation is the wrap
}

static void real_sleep_ms(uint32_t ms) {
    timespec ts{};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}
#endif

const ClockTable real_clock = {real_tick_ms, real_sleep_ms};
ClockTable clock_table = real_clock;
