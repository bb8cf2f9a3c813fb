// The simulated bench as a D2XX backend: a virtual clock, the serial line at
// 38400 baud with or without echo, the FT232R adapter (blocking write,
// receive batching, break, device list, plug and unplug) and a far end
// behind it (sim/far_end.h, sim/zt650.h).
//
// Virtual clock: time moves only when the program sleeps (sleep_ms) or a
// simulated call blocks (FT_Write until at most 256 bytes are left to send).
// Everything the line and the far end do happens at its own exact instant
// while time moves; a test never sleeps for real.
//
// Typical test (sim/sim_bench.h sets a whole bench up):
//     sim_setup("en", true);          // reset, bench from profile, echo on, install
//     ... run the program's code ...
//     EXPECT_EQ(zt650_bench.unit.ident.s_version, 0x013F);
//     sim_uninstall();
#pragma once
#include <cstdint>
#include <vector>

#include "adapter/d2xx.h"
#include "sim/far_end.h"
#include "sim/zt650.h"

constexpr uint32_t SIM_TX_HOLD = 256;    // bytes the adapter holds waiting to be sent
constexpr uint32_t SIM_RX_BATCH = 62;    // bytes that make a receive batch
constexpr uint32_t SIM_RX_QUEUE = 65536; // receive queue; more bytes are dropped
constexpr uint32_t SIM_ADAPTER_ID = 0x04036001;
constexpr uint32_t SIM_MAX_BREAKS = 1024;

// FT_Set* calls the adapter can be made to refuse (SimAdapter.refuse).
enum : uint32_t {
    SIM_REFUSE_FLOW = 1,
    SIM_REFUSE_DATA = 2,
    SIM_REFUSE_BAUD = 4,
    SIM_REFUSE_LATENCY = 8,
    SIM_REFUSE_CHARS = 16,
};

// Line settings of the open handle. A fresh open starts at 9600 baud, 8N1, no
// flow control, 16 ms latency, no event character. Unless the baud rate is
// 38400 with 8 data bits and no parity, the device hears nothing the program
// sends and the program gets nothing the device sends (the echo still works).
struct SimSettings {
    uint32_t baud;
    uint8_t bits, stop, parity;
    uint16_t flow;
    uint8_t latency_ms;
    uint8_t event_char;
    bool event_enabled;
};

struct SimBreak {
    uint64_t start_us, end_us; // end SIM_NEVER while held
};

// One FT_Write call.
struct SimWrite {
    uint64_t at_us;   // when it was called
    uint64_t done_us; // when it returned
    uint64_t first;   // its bytes in sim_written
    uint32_t count;   // bytes taken
    FT_STATUS status;
};

// The adapter: settings that tests may change at any time (after sim_reset),
// and what has happened to it.
struct SimAdapter {
    // --- Settings.
    bool present;                // plugged in (true after sim_reset)
    bool echo;                   // single-wire cable: sent bytes come back (true after reset)
    uint64_t appear_at_us;       // plugged in at that moment (SIM_NEVER: not scheduled)
    uint64_t vanish_at_us;       // pulled out at that moment
    uint64_t vanish_after_bytes; // pulled out once this many bytes were written in all (0: never)
    int id_zero_builds;          // that many coming list builds report ID 0 for the adapter
    int list_build_failures;     // that many coming FT_CreateDeviceInfoList fail (-1: all)
    int get_list_failures;       // that many coming FT_GetDeviceInfoList fail (-1: all)
    uint32_t refuse;             // SIM_REFUSE_* bits

    // --- Observation.
    SimSettings settings; // of the current (or last) open
    uint32_t opens, open_failures, closes;
    uint32_t list_builds, get_lists, info_calls, info_failures;
    uint32_t status_calls, read_calls, write_calls, write_failures;
    uint32_t vanishes;   // times the adapter was pulled out
    uint64_t rx_dropped; // bytes lost to a full receive queue
    SimBreak breaks[SIM_MAX_BREAKS];
    uint32_t break_count; // may exceed SIM_MAX_BREAKS; later ones are not stored

    // --- Internal state of the line and the chip (see sim_line.cpp).
    FT_HANDLE handle; // the open handle, null when closed
    uintptr_t handle_serial;
    bool handle_dead;    // the adapter went away under the open handle
    bool listed_present; // the adapter was there at the last list build
    bool listed_id_zero;
};

extern SimAdapter sim_adapter;

// Every byte the program handed to FT_Write (taken bytes only), in order, and
// every write call.
extern std::vector<uint8_t> sim_written;
extern std::vector<SimWrite> sim_writes;

// Resets the line, the adapter (present, echo on, nothing refused) and the
// virtual time to 0 with tick_ms() starting at tick_start (to cross the
// 32-bit wrap, start near 0xFFFFFFFF). Detaches the far end; logs emptied.
void sim_reset(uint32_t tick_start = 0);

// Plugs a far end behind the line (null: nothing there). Calls its attach.
// The far end's context must outlive the attachment.
void sim_attach(const SimFarEnd* far_end);

// Installs the virtual clock into clock_table and the simulated adapter
// into d2xx; sim_uninstall restores real_clock and d2xx_absent (also after
// sim_install_realtime).
void sim_install();
void sim_uninstall();

// The same line, adapter and far end on the real clock, for --simulate and the
// stand-in DLL: every call first brings the simulation up to the real time
// elapsed since this call, FT_Write really sleeps while it blocks. Only d2xx
// is replaced; clock_table stays the real clock. One thread may call D2XX at
// a time (calls are serialised by a lock).
void sim_install_realtime();

// The simulated D2XX table, for harnesses that forward to it (stand-in DLL).
extern const D2xxTable sim_d2xx;

// --- Virtual time.
uint64_t sim_now_us();
uint32_t sim_tick_ms();         // what tick_ms() reads on the virtual clock
void sim_sleep_ms(uint32_t ms); // what sleep_ms() does on the virtual clock
// A watchdog for long randomised runs: the first sleep that ends at or after
// sim_watchdog_us calls sim_watchdog once (then cleared), so a run that goes
// on for longer than it may is caught on the virtual clock.
extern uint64_t sim_watchdog_us;
extern void (*sim_watchdog)();
// Lets time pass without the program (tests): runs every event up to then.
void sim_run_until_us(uint64_t t_us);
void sim_advance_us(uint64_t us);

// --- Adapter on demand.
void sim_adapter_plug();   // plugged in now
void sim_adapter_unplug(); // pulled out now: the open handle fails from here on

// Bytes in the adapter's receive queue: visible to FT_GetStatus / FT_Read, and
// arrived but still waiting for their batch to be handed over.
uint32_t sim_rx_visible();
uint32_t sim_rx_pending();
// Bytes handed to FT_Write that have not yet completely left.
uint32_t sim_tx_pending();
