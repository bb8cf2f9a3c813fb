// The fifteen D2XX operations of the simulated FT232R, over the line and
// chip of sim_line.cpp: device list, open, settings, breaks, status, read,
// the blocking write, device info and close.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "sim/sim.h"
#include "sim/sim_line.h"

using namespace sim_internal;

static const char ADAPTER_DESCRIPTION[] = "FT232R USB UART";
static const char ADAPTER_SERIAL[] = "TVS0650A";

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
    sim_line.timer_base_us = sim_line.now_us;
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
        sim_line.timer_base_us = sim_line.now_us;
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
    if (st != FT_OK || sim_line.break_on)
        return st;
    sim_line.break_on = true;
    // Whatever was still being shifted out is cut off by the break.
    queue_clear(&sim_line.tx);
    if (sim_adapter.break_count < SIM_MAX_BREAKS)
        sim_adapter.breaks[sim_adapter.break_count] = {sim_line.now_us, SIM_NEVER};
    sim_adapter.break_count++;
    if (sim_line.far_attached)
        sim_line.far_end.line_break(sim_line.far_end.ctx, true, sim_line.now_us);
    return FT_OK;
}

static FT_STATUS FT_API sim_break_off(FT_HANDLE h) {
    std::lock_guard<std::mutex> g(sim_lock);
    catch_up();
    FT_STATUS st = check_handle(h);
    if (st != FT_OK)
        return st;
    break_release(sim_line.now_us);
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
        *rx = sim_line.rx_visible;
    if (tx)
        *tx = queue_after(&sim_line.tx, sim_line.now_us);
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
    uint32_t n = count < sim_line.rx_visible ? count : sim_line.rx_visible;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < n; i++) {
        out[i] = sim_line.rx[sim_line.rx_head];
        sim_line.rx_head = (sim_line.rx_head + 1) % SIM_RX_QUEUE;
    }
    sim_line.rx_visible -= n;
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
    SimWrite w = {sim_line.now_us, sim_line.now_us, sim_written.size(), 0, FT_OK};
    FT_STATUS st = check_handle(h);
    if (st == FT_OK && !buffer)
        st = FT_INVALID_PARAMETER;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t taken = 0;
    while (st == FT_OK && taken < count) {
        // Hand over as much as the chip's queue takes now.
        uint32_t room = TX_QUEUE - sim_line.tx.count;
        uint32_t n = count - taken < room ? count - taken : room;
        if (sim_adapter.vanish_after_bytes) {
            uint64_t left = sim_adapter.vanish_after_bytes > sim_written.size()
                                ? sim_adapter.vanish_after_bytes - sim_written.size()
                                : 0;
            if (n > left)
                n = uint32_t(left);
        }
        for (uint32_t i = 0; i < n; i++) {
            queue_push(&sim_line.tx, bytes[taken + i], sim_line.now_us);
            sim_written.push_back(bytes[taken + i]);
        }
        taken += n;
        if (sim_adapter.vanish_after_bytes &&
            sim_written.size() >= sim_adapter.vanish_after_bytes) {
            sim_adapter.vanish_after_bytes = 0;
            adapter_vanish(sim_line.now_us);
            st = FT_IO_ERROR;
            break;
        }
        // Block until at most SIM_TX_HOLD bytes are left to send.
        uint32_t left = queue_after(&sim_line.tx, sim_line.now_us);
        if (left > SIM_TX_HOLD) {
            uint32_t i = sim_line.tx.count - SIM_TX_HOLD - 1;
            wait_until(lock, sim_line.tx.q[(sim_line.tx.head + i) % TX_QUEUE].end_us);
        }
        st = check_handle(h);
    }
    w.count = taken;
    w.done_us = sim_line.now_us;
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
        break_release(sim_line.now_us);
    sim_adapter.handle = nullptr;
    sim_adapter.handle_dead = false;
    sim_adapter.closes++;
    rx_clear();
    return dead ? FT_IO_ERROR : FT_OK;
}

const D2xxTable sim_d2xx = {
    sim_create_list, sim_get_list, sim_open,  sim_flow,     sim_data,
    sim_baud,        sim_latency,  sim_chars, sim_break_on, sim_break_off,
    sim_status,      sim_read,     sim_write, sim_info,     sim_close,
};
