#include "sim/sim.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "adapter/adapter_link.h"
#include "platform/clock.h"

SimAdapter sim_adapter;
std::vector<uint8_t> sim_written;
std::vector<SimWrite> sim_writes;

static const char ADAPTER_DESCRIPTION[] = "FT232R USB UART";
static const char ADAPTER_SERIAL[] = "TVS0650A";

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

static constexpr uint32_t TX_QUEUE = 16384;
static constexpr uint32_t DEVICE_QUEUE = 131072;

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

static SimLine line;
static std::mutex sim_lock;

// ---------------------------------------------------------------------------
// Line queues

template <uint32_t N> static void queue_clear(LineQueue<N>* q) {
    q->head = 0;
    q->count = 0;
}

template <uint32_t N> static void queue_reset(LineQueue<N>* q) {
    queue_clear(q);
    q->run_start_us = 0;
    q->run_index = 0;
    q->last_end_us = 0;
    q->dropped = 0;
}

// Schedules one byte to leave no earlier than start_us, right after the
// previous one if the line is still busy. Returns its end.
template <uint32_t N> static uint64_t queue_push(LineQueue<N>* q, uint8_t byte, uint64_t start_us) {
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

template <uint32_t N> static const LineByte* queue_front(const LineQueue<N>* q) {
    return q->count ? &q->q[q->head] : nullptr;
}

template <uint32_t N> static LineByte queue_pop(LineQueue<N>* q) {
    LineByte b = q->q[q->head];
    q->head = (q->head + 1) % N;
    q->count--;
    return b;
}

// Bytes that have not completely left by `t`. Their ends only ever grow
// along the queue, so the bytes gone by `t` are a prefix: found by halving,
// since FT_GetStatus asks this for every byte the program reads while up to
// 256 bytes are still on their way.
template <uint32_t N> static uint32_t queue_after(const LineQueue<N>* q, uint64_t t) {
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

// ---------------------------------------------------------------------------
// Adapter state

static bool handle_open() {
    return sim_adapter.handle && !sim_adapter.handle_dead;
}

static bool line_settings_match() {
    const SimSettings& s = sim_adapter.settings;
    return s.baud == 38400 && s.bits == FT_BITS_8 && s.parity == FT_PARITY_NONE;
}

static void rx_clear() {
    line.rx_head = 0;
    line.rx_visible = 0;
    line.rx_pending = 0;
}

static void rx_flush(uint64_t t) {
    line.rx_visible += line.rx_pending;
    line.rx_pending = 0;
    line.timer_base_us = t;
}

// A byte has arrived at the adapter's receive pin.
static void rx_arrive(uint8_t byte, uint64_t t) {
    if (!handle_open())
        return;
    if (line.rx_visible + line.rx_pending >= SIM_RX_QUEUE) {
        sim_adapter.rx_dropped++;
        return;
    }
    line.rx[(line.rx_head + line.rx_visible + line.rx_pending) % SIM_RX_QUEUE] = byte;
    if (line.rx_pending == 0)
        line.first_pending_us = t;
    line.rx_pending++;
    const SimSettings& s = sim_adapter.settings;
    if (line.rx_pending >= SIM_RX_BATCH || (s.event_enabled && byte == s.event_char))
        rx_flush(t);
}

static uint64_t latency_expiry() {
    if (line.rx_pending == 0)
        return SIM_NEVER;
    uint64_t period =
        uint64_t(sim_adapter.settings.latency_ms ? sim_adapter.settings.latency_ms : 1) * 1000u;
    uint64_t base = line.timer_base_us;
    uint64_t k = 1;
    if (line.first_pending_us > base)
        k = (line.first_pending_us - base + period - 1) / period;
    if (k == 0)
        k = 1;
    return base + k * period;
}

static void break_release(uint64_t t) {
    if (!line.break_on)
        return;
    line.break_on = false;
    if (sim_adapter.break_count > 0 && sim_adapter.break_count <= SIM_MAX_BREAKS)
        sim_adapter.breaks[sim_adapter.break_count - 1].end_us = t;
    if (line.far_attached)
        line.far_end.line_break(line.far_end.ctx, false, t);
}

static void adapter_vanish(uint64_t t) {
    if (!sim_adapter.present)
        return;
    sim_adapter.present = false;
    sim_adapter.vanishes++;
    if (sim_adapter.handle)
        sim_adapter.handle_dead = true;
    break_release(t);
    queue_clear(&line.tx);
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
        if (const LineByte* b = queue_front(&line.tx))
            consider(b->end_us, EV_TX);
        uint64_t far = SIM_NEVER;
        if (line.far_attached) {
            far = line.far_end.next_event(line.far_end.ctx);
            consider(far, EV_FAR_END);
        }
        if (const LineByte* b = queue_front(&line.device))
            consider(b->end_us, EV_DEVICE);
        consider(latency_expiry(), EV_LATENCY);
        if (kind == EV_NONE || best > target)
            break;
        uint64_t t = best > line.now_us ? best : line.now_us;
        line.now_us = t;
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
            LineByte b = queue_pop(&line.tx);
            if (line.break_on)
                break;
            if (sim_adapter.echo)
                rx_arrive(b.byte, t);
            if (line.far_attached && line_settings_match())
                line.far_end.receive(line.far_end.ctx, b.byte, t);
            break;
        }
        case EV_FAR_END:
            // A far end that keeps asking for the same moment without acting
            // would stall the clock; let it go after a few tries.
            if (far == last_far && ++far_repeats > 8) {
                line.far_attached = false;
                break;
            }
            if (far != last_far)
                far_repeats = 0;
            last_far = far;
            line.far_end.advance(line.far_end.ctx, t);
            break;
        case EV_DEVICE: {
            LineByte b = queue_pop(&line.device);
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
    if (target > line.now_us)
        line.now_us = target;
    if (line.far_attached)
        line.far_end.advance(line.far_end.ctx, line.now_us);
}

static uint64_t real_elapsed_us() {
    auto d = std::chrono::steady_clock::now() - line.epoch;
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Brings the simulation up to the present: the real time in real-time mode;
// on the virtual clock it already is.
static void catch_up() {
    if (line.realtime)
        run_until(real_elapsed_us());
}

// Lets time pass until t (FT_Write blocking). Called with the lock held.
static void wait_until(std::unique_lock<std::mutex>& lock, uint64_t t) {
    if (!line.realtime) {
        run_until(t);
        return;
    }
    lock.unlock();
    std::this_thread::sleep_until(line.epoch + std::chrono::microseconds(t));
    lock.lock();
    uint64_t now = real_elapsed_us();
    run_until(now > t ? now : t);
}

static uint64_t device_send(void*, const uint8_t* bytes, uint32_t count, uint64_t not_before_us) {
    uint64_t start = not_before_us > line.now_us ? not_before_us : line.now_us;
    uint64_t end = start;
    for (uint32_t i = 0; i < count; i++)
        end = queue_push(&line.device, bytes[i], start);
    return end;
}

// ---------------------------------------------------------------------------
// Clock

uint64_t sim_now_us() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    return line.now_us;
}

uint32_t sim_tick_ms() {
    std::lock_guard<std::mutex> g(sim_lock);
    return uint32_t(uint64_t(line.tick_start) + line.now_us / 1000u);
}

uint64_t sim_watchdog_us = SIM_NEVER;
void (*sim_watchdog)() = nullptr;

void sim_sleep_ms(uint32_t ms) {
    {
        std::lock_guard<std::mutex> g(sim_lock);
        run_until(line.now_us + uint64_t(ms) * 1000u);
        if (!sim_watchdog || line.now_us < sim_watchdog_us)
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
    run_until(line.now_us + us);
}

static const ClockTable virtual_clock = {sim_tick_ms, sim_sleep_ms};

// ---------------------------------------------------------------------------
// D2XX operations

static FT_STATUS check_handle(FT_HANDLE h) {
    if (!h || h != sim_adapter.handle)
        return FT_INVALID_HANDLE;
    if (sim_adapter.handle_dead)
        return FT_IO_ERROR;
    return FT_OK;
}

static FT_STATUS FT_API sim_create_list(FT_DWORD* count) {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    sim_adapter.list_builds++;
    if (sim_adapter.list_build_failures != 0) {
        if (sim_adapter.list_build_failures > 0)
            sim_adapter.list_build_failures--;
        if (count)
            *count = 0;
        return FT_IO_ERROR;
    }
    sim_adapter.listed_present = sim_adapter.present;
    sim_adapter.listed_id_zero = false;
    if (sim_adapter.present && sim_adapter.id_zero_builds > 0) {
        sim_adapter.id_zero_builds--;
        sim_adapter.listed_id_zero = true;
    }
    if (count)
        *count = sim_adapter.listed_present ? 1 : 0;
    return FT_OK;
}

static FT_STATUS FT_API sim_get_list(FT_DEVICE_LIST_INFO_NODE* list, FT_DWORD* count) {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    sim_adapter.get_lists++;
    if (sim_adapter.get_list_failures != 0) {
        if (sim_adapter.get_list_failures > 0)
            sim_adapter.get_list_failures--;
        return FT_IO_ERROR;
    }
    if (!count)
        return FT_INVALID_PARAMETER;
    FT_DWORD listed = sim_adapter.listed_present ? 1 : 0;
    if (list && *count >= 1 && listed == 1) {
        FT_DEVICE_LIST_INFO_NODE& n = list[0];
        memset(&n, 0, sizeof n);
        n.Flags = handle_open() ? 1 : 0;
        n.Type = FT_DEVICE_232R;
        n.ID = sim_adapter.listed_id_zero ? 0 : SIM_ADAPTER_ID;
        n.LocId = 0x111;
        snprintf(n.SerialNumber, sizeof n.SerialNumber, "%s", ADAPTER_SERIAL);
        snprintf(n.Description, sizeof n.Description, "%s", ADAPTER_DESCRIPTION);
        n.ftHandle = sim_adapter.handle;
    }
    *count = listed;
    return FT_OK;
}

static FT_STATUS FT_API sim_open(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    if (handle)
        *handle = nullptr;
    bool named = arg && flags == FT_OPEN_BY_DESCRIPTION &&
                 strcmp(static_cast<const char*>(arg), ADAPTER_DESCRIPTION) == 0;
    if (!handle || !named || !sim_adapter.present || handle_open()) {
        sim_adapter.open_failures++;
        return named && handle_open() ? FT_DEVICE_NOT_OPENED : FT_DEVICE_NOT_FOUND;
    }
    sim_adapter.handle_serial++;
    sim_adapter.handle =
        reinterpret_cast<FT_HANDLE>(uintptr_t(0x5A0000 + sim_adapter.handle_serial * 16));
    sim_adapter.handle_dead = false;
    sim_adapter.settings = {9600, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE, FT_FLOW_NONE,
                            16,   0,         false};
    sim_adapter.opens++;
    rx_clear();
    line.timer_base_us = line.now_us;
    *handle = sim_adapter.handle;
    return FT_OK;
}

// The common shape of the settings calls.
static FT_STATUS setting(FT_HANDLE h, uint32_t refuse_bit) {
    catch_up();
    FT_STATUS st = check_handle(h);
    if (st != FT_OK)
        return st;
    return (sim_adapter.refuse & refuse_bit) ? FT_IO_ERROR : FT_OK;
}

static FT_STATUS FT_API sim_flow(FT_HANDLE h, uint16_t flow, uint8_t, uint8_t) {
    std::lock_guard<std::mutex> g(sim_lock);
    FT_STATUS st = setting(h, SIM_REFUSE_FLOW);
    if (st == FT_OK)
        sim_adapter.settings.flow = flow;
    return st;
}

static FT_STATUS FT_API sim_data(FT_HANDLE h, uint8_t bits, uint8_t stop, uint8_t parity) {
    std::lock_guard<std::mutex> g(sim_lock);
    FT_STATUS st = setting(h, SIM_REFUSE_DATA);
    if (st == FT_OK) {
        sim_adapter.settings.bits = bits;
        sim_adapter.settings.stop = stop;
        sim_adapter.settings.parity = parity;
    }
    return st;
}

static FT_STATUS FT_API sim_baud(FT_HANDLE h, FT_DWORD baud) {
    std::lock_guard<std::mutex> g(sim_lock);
    FT_STATUS st = setting(h, SIM_REFUSE_BAUD);
    if (st == FT_OK)
        sim_adapter.settings.baud = baud;
    return st;
}

static FT_STATUS FT_API sim_latency(FT_HANDLE h, uint8_t ms) {
    std::lock_guard<std::mutex> g(sim_lock);
    FT_STATUS st = setting(h, SIM_REFUSE_LATENCY);
    if (st == FT_OK && ms == 0)
        st = FT_INVALID_PARAMETER;
    if (st == FT_OK) {
        sim_adapter.settings.latency_ms = ms;
        line.timer_base_us = line.now_us;
    }
    return st;
}

static FT_STATUS FT_API sim_chars(FT_HANDLE h, uint8_t event_char, uint8_t event_enable, uint8_t,
                                  uint8_t) {
    std::lock_guard<std::mutex> g(sim_lock);
    FT_STATUS st = setting(h, SIM_REFUSE_CHARS);
    if (st == FT_OK) {
        sim_adapter.settings.event_char = event_char;
        sim_adapter.settings.event_enabled = event_enable != 0;
    }
    return st;
}

static FT_STATUS FT_API sim_break_on(FT_HANDLE h) {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    FT_STATUS st = check_handle(h);
    if (st != FT_OK || line.break_on)
        return st;
    line.break_on = true;
    // Whatever was still being shifted out is cut off by the break.
    queue_clear(&line.tx);
    if (sim_adapter.break_count < SIM_MAX_BREAKS)
        sim_adapter.breaks[sim_adapter.break_count] = {line.now_us, SIM_NEVER};
    sim_adapter.break_count++;
    if (line.far_attached)
        line.far_end.line_break(line.far_end.ctx, true, line.now_us);
    return FT_OK;
}

static FT_STATUS FT_API sim_break_off(FT_HANDLE h) {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    FT_STATUS st = check_handle(h);
    if (st != FT_OK)
        return st;
    break_release(line.now_us);
    return FT_OK;
}

static FT_STATUS FT_API sim_status(FT_HANDLE h, FT_DWORD* rx, FT_DWORD* tx, FT_DWORD* ev) {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    sim_adapter.status_calls++;
    if (rx)
        *rx = 0;
    if (tx)
        *tx = 0;
    if (ev)
        *ev = 0;
    FT_STATUS st = check_handle(h);
    if (st != FT_OK)
        return st;
    if (rx)
        *rx = line.rx_visible;
    if (tx)
        *tx = queue_after(&line.tx, line.now_us);
    return FT_OK;
}

static FT_STATUS FT_API sim_read(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* got) {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    sim_adapter.read_calls++;
    if (got)
        *got = 0;
    FT_STATUS st = check_handle(h);
    if (st != FT_OK)
        return st;
    if (!buffer)
        return FT_INVALID_PARAMETER;
    uint32_t n = count < line.rx_visible ? count : line.rx_visible;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < n; i++) {
        out[i] = line.rx[line.rx_head];
        line.rx_head = (line.rx_head + 1) % SIM_RX_QUEUE;
    }
    line.rx_visible -= n;
    if (got)
        *got = n;
    return FT_OK;
}

static FT_STATUS FT_API sim_write(FT_HANDLE h, void* buffer, FT_DWORD count, FT_DWORD* put) {
    std::unique_lock<std::mutex> lock(sim_lock);
    catch_up();
    sim_adapter.write_calls++;
    if (put)
        *put = 0;
    SimWrite w = {line.now_us, line.now_us, sim_written.size(), 0, FT_OK};
    FT_STATUS st = check_handle(h);
    if (st == FT_OK && !buffer)
        st = FT_INVALID_PARAMETER;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t taken = 0;
    while (st == FT_OK && taken < count) {
        // Hand over as much as the chip's queue takes now.
        uint32_t room = TX_QUEUE - line.tx.count;
        uint32_t n = count - taken < room ? count - taken : room;
        if (sim_adapter.vanish_after_bytes) {
            uint64_t left = sim_adapter.vanish_after_bytes > sim_written.size()
                                ? sim_adapter.vanish_after_bytes - sim_written.size()
                                : 0;
            if (n > left)
                n = uint32_t(left);
        }
        for (uint32_t i = 0; i < n; i++) {
            queue_push(&line.tx, bytes[taken + i], line.now_us);
            sim_written.push_back(bytes[taken + i]);
        }
        taken += n;
        if (sim_adapter.vanish_after_bytes &&
            sim_written.size() >= sim_adapter.vanish_after_bytes) {
            sim_adapter.vanish_after_bytes = 0;
            adapter_vanish(line.now_us);
            st = FT_IO_ERROR;
            break;
        }
        // Block until at most SIM_TX_HOLD bytes are left to send.
        uint32_t left = queue_after(&line.tx, line.now_us);
        if (left > SIM_TX_HOLD) {
            uint32_t i = line.tx.count - SIM_TX_HOLD - 1;
            wait_until(lock, line.tx.q[(line.tx.head + i) % TX_QUEUE].end_us);
        }
        st = check_handle(h);
    }
    w.count = taken;
    w.done_us = line.now_us;
    w.status = st;
    sim_writes.push_back(w);
    if (st != FT_OK)
        sim_adapter.write_failures++;
    if (put)
        *put = taken;
    return st;
}

static FT_STATUS FT_API sim_info(FT_HANDLE h, FT_DWORD* type, FT_DWORD* id, char* serial,
                                 char* description, void*) {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    sim_adapter.info_calls++;
    FT_STATUS st = check_handle(h);
    if (st != FT_OK) {
        sim_adapter.info_failures++;
        return st;
    }
    if (type)
        *type = FT_DEVICE_232R;
    if (id)
        *id = SIM_ADAPTER_ID;
    if (serial)
        snprintf(serial, 16, "%s", ADAPTER_SERIAL);
    if (description)
        snprintf(description, 64, "%s", ADAPTER_DESCRIPTION);
    return FT_OK;
}

static FT_STATUS FT_API sim_close(FT_HANDLE h) {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    if (!h || h != sim_adapter.handle)
        return FT_INVALID_HANDLE;
    bool dead = sim_adapter.handle_dead;
    if (!dead)
        break_release(line.now_us);
    sim_adapter.handle = nullptr;
    sim_adapter.handle_dead = false;
    sim_adapter.closes++;
    rx_clear();
    return dead ? FT_IO_ERROR : FT_OK;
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

const D2xxTable sim_d2xx = {
    sim_create_list, sim_get_list, sim_open,  sim_flow,     sim_data,
    sim_baud,        sim_latency,  sim_chars, sim_break_on, sim_break_off,
    sim_status,      sim_read,     sim_write, sim_info,     sim_close,
};

// ---------------------------------------------------------------------------
// Set-up

void sim_reset(uint32_t tick_start) {
    std::lock_guard<std::mutex> g(sim_lock);
    line.now_us = 0;
    line.tick_start = tick_start;
    sim_watchdog_us = SIM_NEVER;
    sim_watchdog = nullptr;
    line.far_attached = false;
    line.far_end = {};
    queue_reset(&line.tx);
    queue_reset(&line.device);
    rx_clear();
    line.first_pending_us = 0;
    line.timer_base_us = 0;
    line.break_on = false;
    line.realtime = false;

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
        line.far_attached = false;
        line.far_end = {};
        return;
    }
    line.far_end = *far_end;
    line.far_attached = true;
    SimSink sink = {nullptr, device_send};
    line.far_end.attach(line.far_end.ctx, &sink);
}

void sim_install() {
    std::lock_guard<std::mutex> g(sim_lock);
    line.realtime = false;
    clock_table = virtual_clock;
    d2xx = sim_d2xx;
    adapter_wait_for_bytes = sim_wait_for_bytes;
}

void sim_install_realtime() {
    std::lock_guard<std::mutex> g(sim_lock);
    line.realtime = true;
    line.epoch = std::chrono::steady_clock::now() - std::chrono::microseconds(line.now_us);
    clock_table = real_clock;
    d2xx = sim_d2xx;
    adapter_wait_for_bytes = sim_wait_for_bytes;
}

void sim_uninstall() {
    std::lock_guard<std::mutex> g(sim_lock);
    line.realtime = false;
    clock_table = real_clock;
    d2xx = d2xx_absent;
    adapter_wait_for_bytes = adapter_wait_polling;
}

int sim_setup(const char* profile, bool echo) {
    Zt650Config cfg;
    if (zt650_profile(profile, &cfg) != 0)
        return -1;
    sim_reset();
    zt650_bench_init(&zt650_bench, &cfg);
    sim_adapter.echo = echo;
    SimFarEnd fe = zt650_far_end(&zt650_bench);
    sim_attach(&fe);
    sim_install();
    return 0;
}

void sim_adapter_plug() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    adapter_appear();
}

void sim_adapter_unplug() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    adapter_vanish(line.now_us);
}

uint32_t sim_rx_visible() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    return line.rx_visible;
}

uint32_t sim_rx_pending() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    return line.rx_pending;
}

uint32_t sim_tx_pending() {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    return queue_after(&line.tx, line.now_us);
}
