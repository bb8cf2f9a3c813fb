// Inside the simulated bench: the state of the line and of the FT232R that
// sim_line.cpp (time, the line, the chip's queues) and sim_d2xx.cpp (the D2XX
// operations) share. Nothing outside sim/ includes this; the rest of the
// program sees sim/sim.h.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>

#include "sim/sim.h"

namespace sim_internal {

// A byte on its way, with the moment its stop bit ends.
struct LineByte {
    uint64_t end_us;
    uint8_t byte;
};

// One direction of the line: bytes queued back to back at the line rate.
template <uint32_t N> struct LineQueue {
    LineByte q[N];
    uint32_t head, count;
    uint64_t run_start_us, run_index, last_end_us;
    uint64_t dropped;
};

constexpr uint32_t TX_QUEUE = 16384;
constexpr uint32_t DEVICE_QUEUE = 131072;

struct SimLine {
    uint64_t now_us;
    uint32_t tick_start;
    SimFarEnd far_end;
    bool far_attached;

    LineQueue<TX_QUEUE> tx;         // program to device
    LineQueue<DEVICE_QUEUE> device; // device to program

    // The adapter's receive queue: `visible` bytes handed to the host, then
    // `pending` bytes still in the chip waiting for their batch.
    uint8_t rx[SIM_RX_QUEUE];
    uint32_t rx_head, rx_visible, rx_pending;
    uint64_t first_pending_us;
    uint64_t timer_base_us; // the latency timer expires every latency_ms from here

    bool break_on;

    bool realtime;
    std::chrono::steady_clock::time_point epoch;
};

// Every call into the simulation holds this lock.
extern SimLine sim_line;
extern std::mutex sim_lock;

// --- Line queues

template <uint32_t N> inline void queue_clear(LineQueue<N>* q) {
    q->head = 0;
    q->count = 0;
}

template <uint32_t N> inline void queue_reset(LineQueue<N>* q) {
    queue_clear(q);
    q->run_start_us = 0;
    q->run_index = 0;
    q->last_end_us = 0;
    q->dropped = 0;
}

// Schedules one byte to leave no earlier than start_us, right after the
// previous one if the line is still busy. Returns its end.
template <uint32_t N> inline uint64_t queue_push(LineQueue<N>* q, uint8_t byte, uint64_t start_us) {
    uint64_t end;
    if (q->run_index > 0 && start_us <= q->last_end_us) {
        end = sim_byte_end_us(q->run_start_us, q->run_index++);
    } else {
        q->run_start_us = start_us;
        q->run_index = 1;
        end = sim_byte_end_us(start_us, 0);
    }
    q->last_end_us = end;
    if (q->count < N)
        q->q[(q->head + q->count++) % N] = {end, byte};
    else
        q->dropped++;
    return end;
}

template <uint32_t N> inline const LineByte* queue_front(const LineQueue<N>* q) {
    return q->count ? &q->q[q->head] : nullptr;
}

template <uint32_t N> inline LineByte queue_pop(LineQueue<N>* q) {
    LineByte b = q->q[q->head];
    q->head = (q->head + 1) % N;
    q->count--;
    return b;
}

// Bytes that have not completely left by `t`. Their ends only ever grow
// along the queue, so the bytes gone by `t` are a prefix: found by halving,
// since FT_GetStatus asks this for every byte the program reads while up to
// 256 bytes are still on their way.
template <uint32_t N> inline uint32_t queue_after(const LineQueue<N>* q, uint64_t t) {
    uint32_t gone = 0, left = q->count;
    while (gone < left) {
        uint32_t mid = gone + (left - gone) / 2;
        if (q->q[(q->head + mid) % N].end_us <= t)
            gone = mid + 1;
        else
            left = mid;
    }
    return q->count - gone;
}

// --- The chip and the clock (sim_line.cpp), called with the lock held.

bool handle_open();
void rx_clear();
// A break ends (the line is released at t).
void break_release(uint64_t t);
// The adapter is pulled out at t: the open handle fails from here on.
void adapter_vanish(uint64_t t);
// Brings the simulation up to the present: the real time in real-time mode;
// on the virtual clock it already is.
void catch_up();
// Lets time pass until t (FT_Write blocking).
void wait_until(std::unique_lock<std::mutex>& lock, uint64_t t);

} // namespace sim_internal
