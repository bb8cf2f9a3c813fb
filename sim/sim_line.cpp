// The simulated line and FT232R on their clock: bytes on their way in both
// directions at 38400 baud, the chip's receive batching and latency timer,
// breaks, the adapter coming and going, and time itself (virtual or real).
// The D2XX operations over it are in sim_d2xx.cpp.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "adapter/adapter_link.h"
#include "platform/clock.h"
#include "sim/sim.h"
#include "sim/sim_line.h"

SimAdapter sim_adapter;
std::vector<uint8_t> sim_written;
std::vector<SimWrite> sim_writes;

namespace sim_internal {

SimLine sim_line;
std::mutex sim_lock;

// ---------------------------------------------------------------------------
// Adapter state

bool handle_open() {
    return sim_adapter.handle && !sim_adapter.handle_dead;
}

static bool line_settings_match() {
    const SimSettings& s = sim_adapter.settings;
    return s.baud == 38400 && s.bits == FT_BITS_8 && s.parity == FT_PARITY_NONE;
}

void rx_clear() {
    sim_line.rx_head = 0;
    sim_line.rx_visible = 0;
    sim_line.rx_pending = 0;
}

static void rx_flush(uint64_t t) {
    sim_line.rx_visible += sim_line.rx_pending;
    sim_line.rx_pending = 0;
    sim_line.timer_base_us = t;
}

// A byte has arrived at the adapter's receive pin.
static void rx_arrive(uint8_t byte, uint64_t t) {
    if (!handle_open())
        return;
    if (sim_line.rx_visible + sim_line.rx_pending >= SIM_RX_QUEUE) {
        sim_adapter.rx_dropped++;
        return;
    }
    sim_line.rx[(sim_line.rx_head + sim_line.rx_visible + sim_line.rx_pending) % SIM_RX_QUEUE] =
        byte;
    if (sim_line.rx_pending == 0)
        sim_line.first_pending_us = t;
    sim_line.rx_pending++;
    const SimSettings& s = sim_adapter.settings;
    if (sim_line.rx_pending >= SIM_RX_BATCH || (s.event_enabled && byte == s.event_char))
        rx_flush(t);
}

static uint64_t latency_expiry() {
    if (sim_line.rx_pending == 0)
        return SIM_NEVER;
    uint64_t period =
        uint64_t(sim_adapter.settings.latency_ms ? sim_adapter.settings.latency_ms : 1) * 1000u;
    uint64_t base = sim_line.timer_base_us;
    uint64_t k = 1;
    if (sim_line.first_pending_us > base)
        k = (sim_line.first_pending_us - base + period - 1) / period;
    if (k == 0)
        k = 1;
    return base + k * period;
}

void break_release(uint64_t t) {
    if (!sim_line.break_on)
        return;
    sim_line.break_on = false;
    if (sim_adapter.break_count > 0 && sim_adapter.break_count <= SIM_MAX_BREAKS)
        sim_adapter.breaks[sim_adapter.break_count - 1].end_us = t;
    if (sim_line.far_attached)
        sim_line.far_end.line_break(sim_line.far_end.ctx, false, t);
}

void adapter_vanish(uint64_t t) {
    if (!sim_adapter.present)
        return;
    sim_adapter.present = false;
    sim_adapter.vanishes++;
    if (sim_adapter.handle)
        sim_adapter.handle_dead = true;
    break_release(t);
    queue_clear(&sim_line.tx);
    rx_clear();
}

static void adapter_appear() {
    sim_adapter.present = true;
}

// ---------------------------------------------------------------------------
// Running the simulation

enum { EV_NONE, EV_APPEAR, EV_VANISH, EV_TX, EV_FAR_END, EV_DEVICE, EV_LATENCY };

static void run_until(uint64_t target) {
    uint64_t last_far = SIM_NEVER;
    int far_repeats = 0;
    for (;;) {
        uint64_t best = SIM_NEVER;
        int kind = EV_NONE;
        auto consider = [&](uint64_t t, int k) {
            if (t < best) {
                best = t;
                kind = k;
            }
        };
        if (!sim_adapter.present)
            consider(sim_adapter.appear_at_us, EV_APPEAR);
        else
            consider(sim_adapter.vanish_at_us, EV_VANISH);
        if (const LineByte* b = queue_front(&sim_line.tx))
            consider(b->end_us, EV_TX);
        uint64_t far = SIM_NEVER;
        if (sim_line.far_attached) {
            far = sim_line.far_end.next_event(sim_line.far_end.ctx);
            consider(far, EV_FAR_END);
        }
        if (const LineByte* b = queue_front(&sim_line.device))
            consider(b->end_us, EV_DEVICE);
        consider(latency_expiry(), EV_LATENCY);
        if (kind == EV_NONE || best > target)
            break;
        uint64_t t = best > sim_line.now_us ? best : sim_line.now_us;
        sim_line.now_us = t;
        switch (kind) {
        case EV_APPEAR:
            sim_adapter.appear_at_us = SIM_NEVER;
            adapter_appear();
            break;
        case EV_VANISH:
            sim_adapter.vanish_at_us = SIM_NEVER;
            adapter_vanish(t);
            break;
        case EV_TX: {
            LineByte b = queue_pop(&sim_line.tx);
            if (sim_line.break_on)
                break;
            if (sim_adapter.echo)
                rx_arrive(b.byte, t);
            if (sim_line.far_attached && line_settings_match())
                sim_line.far_end.receive(sim_line.far_end.ctx, b.byte, t);
            break;
        }
        case EV_FAR_END:
            // A far end that keeps asking for the same moment without acting
            // would stall the clock; let it go after a few tries.
            if (far == last_far && ++far_repeats > 8) {
                sim_line.far_attached = false;
                break;
            }
            if (far != last_far)
                far_repeats = 0;
            last_far = far;
            sim_line.far_end.advance(sim_line.far_end.ctx, t);
            break;
        case EV_DEVICE: {
            LineByte b = queue_pop(&sim_line.device);
            if (line_settings_match())
                rx_arrive(b.byte, t);
            break;
        }
        case EV_LATENCY:
            rx_flush(t);
            break;
        default:
            break;
        }
    }
    if (target > sim_line.now_us)
        sim_line.now_us = target;
    if (sim_line.far_attached)
        sim_line.far_end.advance(sim_line.far_end.ctx, sim_line.now_us);
}

static uint64_t real_elapsed_us() {
    auto d = std::chrono::steady_clock::now() - sim_line.epoch;
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void catch_up() {
    if (sim_line.realtime)
        run_until(real_elapsed_us());
}

void wait_until(std::unique_lock<std::mutex>& lock, uint64_t t) {
    if (!sim_line.realtime) {
        run_until(t);
        return;
    }
    lock.unlock();
    std::this_thread::sleep_until(sim_line.epoch + std::chrono::microseconds(t));
    lock.lock();
    uint64_t now = real_elapsed_us();
    run_until(now > t ? now : t);
}

static uint64_t device_send(void*, const uint8_t* bytes, uint32_t count, uint64_t not_before_us) {
    uint64_t start = not_before_us > sim_line.now_us ? not_before_us : sim_line.now_us;
    uint64_t end = start;
    for (uint32_t i = 0; i < count; i++)
        end = queue_push(&sim_line.device, bytes[i], start);
    return end;
}

} // namespace sim_internal

using namespace sim_internal;

// ---------------------------------------------------------------------------
// Clock

uint64_t sim_now_us() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    return sim_line.now_us;
}

uint32_t sim_tick_ms() {
    std::lock_guard<std::mutex> g(sim_lock);
    return uint32_t(uint64_t(sim_line.tick_start) + sim_line.now_us / 1000u);
}

uint64_t sim_watchdog_us = SIM_NEVER;
void (*sim_watchdog)() = nullptr;

void sim_sleep_ms(uint32_t ms) {
    {
        std::lock_guard<std::mutex> g(sim_lock);
        run_until(sim_line.now_us + uint64_t(ms) * 1000u);
        if (!sim_watchdog || sim_line.now_us < sim_watchdog_us)
            return;
    }
    void (*watchdog)() = sim_watchdog;
    sim_watchdog = nullptr;
    watchdog();
}

void sim_run_until_us(uint64_t t_us) {
    std::lock_guard<std::mutex> g(sim_lock);
    run_until(t_us);
}

void sim_advance_us(uint64_t us) {
    std::lock_guard<std::mutex> g(sim_lock);
    run_until(sim_line.now_us + us);
}

static const ClockTable virtual_clock = {sim_tick_ms, sim_sleep_ms};

// ---------------------------------------------------------------------------
// Set-up

void sim_reset(uint32_t tick_start) {
    std::lock_guard<std::mutex> g(sim_lock);
    sim_line.now_us = 0;
    sim_line.tick_start = tick_start;
    sim_watchdog_us = SIM_NEVER;
    sim_watchdog = nullptr;
    sim_line.far_attached = false;
    sim_line.far_end = {};
    queue_reset(&sim_line.tx);
    queue_reset(&sim_line.device);
    rx_clear();
    sim_line.first_pending_us = 0;
    sim_line.timer_base_us = 0;
    sim_line.break_on = false;
    sim_line.realtime = false;

    sim_adapter = SimAdapter{};
    sim_adapter.present = true;
    sim_adapter.echo = true;
    sim_adapter.appear_at_us = SIM_NEVER;
    sim_adapter.vanish_at_us = SIM_NEVER;
    sim_adapter.settings = {9600, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE, FT_FLOW_NONE,
                            16,   0,         false};
    sim_written.clear();
    sim_writes.clear();
}

void sim_attach(const SimFarEnd* far_end) {
    std::lock_guard<std::mutex> g(sim_lock);
    if (!far_end) {
        sim_line.far_attached = false;
        sim_line.far_end = {};
        return;
    }
    sim_line.far_end = *far_end;
    sim_line.far_attached = true;
    SimSink sink = {nullptr, device_send};
    sim_line.far_end.attach(sim_line.far_end.ctx, &sink);
}

// Waits in whole milliseconds until bytes can be read or max_ms have passed:
// the instants at which a program reading every millisecond finds them, with
// no round trip through the program for the milliseconds in between.
static void sim_wait_for_bytes(FT_HANDLE, uint32_t max_ms) {
    for (uint32_t waited = 0; waited < max_ms || waited == 0; waited++) {
        sleep_ms(1);
        if (sim_rx_visible() > 0)
            return;
    }
}

void sim_install() {
    std::lock_guard<std::mutex> g(sim_lock);
    sim_line.realtime = false;
    clock_table = virtual_clock;
    d2xx = sim_d2xx;
    adapter_wait_for_bytes = sim_wait_for_bytes;
}

void sim_install_realtime() {
    std::lock_guard<std::mutex> g(sim_lock);
    sim_line.realtime = true;
    sim_line.epoch = std::chrono::steady_clock::now() - std::chrono::microseconds(sim_line.now_us);
    clock_table = real_clock;
    d2xx = sim_d2xx;
    adapter_wait_for_bytes = sim_wait_for_bytes;
}

void sim_uninstall() {
    std::lock_guard<std::mutex> g(sim_lock);
    sim_line.realtime = false;
    clock_table = real_clock;
    d2xx = d2xx_absent;
    adapter_wait_for_bytes = adapter_wait_polling;
}

void sim_adapter_plug() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    adapter_appear();
}

void sim_adapter_unplug() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    adapter_vanish(sim_line.now_us);
}

uint32_t sim_rx_visible() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    return sim_line.rx_visible;
}

uint32_t sim_rx_pending() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    return sim_line.rx_pending;
}

uint32_t sim_tx_pending() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    return queue_after(&sim_line.tx, sim_line.now_us);
}
