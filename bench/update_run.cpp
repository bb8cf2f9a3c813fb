#include "bench/update_run.h"

#include <cstdio>

#include "bundle/bundle.h"
#include "sim/sim_bench.h"
#include "sim/zt650.h"
#include "worker/program_state.h"
#include "worker/update_cycle.h"

// The tap sits between the line and the bench's far end.
static LineTap* tap = nullptr;
static SimFarEnd inner;
static SimSink line_sink;

static void record(uint64_t t, uint8_t kind, uint8_t byte) {
    if (tap->count < tap->capacity)
        tap->events[tap->count] = {t, kind, byte};
    tap->count++;
}

// The device's bytes leave back to back, one byte time each; the line says
// when the last of them will have arrived.
static uint64_t tap_send(void*, const uint8_t* bytes, uint32_t count, uint64_t not_before_us) {
    uint64_t end = sim_sink_send(&line_sink, bytes, count, not_before_us);
    for (uint32_t k = 0; k < count; k++)
        record(end - uint64_t(count - 1 - k) * 1000000u / SIM_BYTES_PER_SECOND, LINE_FROM_DEVICE,
               bytes[k]);
    return end;
}

static void tap_attach(void*, const SimSink* sink) {
    static const SimSink mine = {nullptr, tap_send};
    line_sink = *sink;
    inner.attach(inner.ctx, &mine);
}

static void tap_receive(void*, uint8_t byte, uint64_t at_us) {
    record(at_us, LINE_TO_DEVICE, byte);
    inner.receive(inner.ctx, byte, at_us);
}

static void tap_break(void*, bool on, uint64_t at_us) {
    record(at_us, on ? LINE_BREAK_ON : LINE_BREAK_OFF, 0);
    inner.line_break(inner.ctx, on, at_us);
}

static void tap_advance(void*, uint64_t now_us) {
    inner.advance(inner.ctx, now_us);
}

static uint64_t tap_next(void*) {
    return inner.next_event(inner.ctx);
}

static SimFarEnd tap_between(SimFarEnd bench) {
    inner = bench;
    return {nullptr, tap_attach, tap_receive, tap_break, tap_advance, tap_next};
}

int update_in_process(bool echo, bool real_clock, uint32_t unplug_after_ms, LineTap* line_tap,
                      uint64_t* elapsed_us, char* why, size_t why_size) {
    static uint8_t image[ZT650_FLASH_SIZE];
    uint32_t size = zt650_image_data(bundle_carried.slots[0].image, image, sizeof image);

    // No hooks: the closing question is answered No.
    reset_program_state();
    tap = line_tap;
    tap->count = 0;
    SimBenchPlan plan = {};
    plan.profile = "en";
    plan.echo = echo;
    plan.unplug_after_ms = unplug_after_ms;
    plan.replug_after_ms = 3600000;
    plan.real_clock = real_clock;
    plan.wrap = tap_between;
    sim_bench_start(plan);

    worker_main();

    *elapsed_us = sim_now_us();
    sim_uninstall();
    const Zt650Core& unit = zt650_bench.unit;
    if (unit.ident.s_version != 0x013F || unit.commits != 1) {
        snprintf(why, why_size, "the device reports 0x%04X after %u commits", unit.ident.s_version,
                 unit.commits);
        return 1;
    }
    if (!zt650_flash_holds(&unit, image, size)) {
        snprintf(why, why_size, "the device's flash does not hold the image");
        return 1;
    }
    if (tap->count > tap->capacity) {
        snprintf(why, why_size, "the line record is full");
        return 1;
    }
    return 0;
}
