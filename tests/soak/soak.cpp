// Long runs on the virtual clock: many units, random profiles, echo or not,
// and random line faults. After every "Update done o.k." the unit must hold
// exactly the image, committed; no other outcome may ever be reported as
// done. Not part of the regular test run (see the README):
//     tavorin_soak [--rounds N] [--seed S]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "adapter/adapter_link.h"
#include "bundle/bundle.h"
#include "link/device_ident.h"
#include "link/frame_exchange.h"
#include "sim/sim.h"
#include "worker/status_log.h"
#include "worker/ui_hooks.h"
#include "worker/update_cycle.h"

static int units_left = 0;
static int done_boxes = 0;
static int wrong_done = 0;
static int failed_cycles = 0; // in this round
static int given_up = 0;
static bool bridged_this_cycle = false;

// A fault that hits every unit the same way can make each cycle fail; a
// round gives up after a few failed cycles rather than run for ever.
static void count_failures(int event, const char* text) {
    if (event == LOG_EVENT_CLEAR)
        bridged_this_cycle = false;
    if (event != LOG_EVENT_APPEND)
        return;
    if (strcmp(text, "Bridge mode activated") == 0)
        bridged_this_cycle = true;
    if (strcmp(text, "Update error. Try again please.") == 0 ||
        strcmp(text, "Device not detected.") == 0) {
        if (++failed_cycles >= 6) {
            worker_keep_running = false;
            given_up++;
        }
    }
}

static int slot_for(uint16_t h_code) {
    for (int k = 0; k < BUNDLE_SLOTS; k++)
        if (bundle.slots[k].image && image_header(bundle.slots[k].image).h_code == h_code)
            return k;
    return -1;
}

static bool holds_its_image(const Zt650Core& core) {
    static uint8_t data[ZT650_FLASH_SIZE];
    int k = slot_for(core.ident.h_code);
    if (k < 0)
        return false;
    uint32_t n = zt650_image_data(bundle.slots[k].image, data, sizeof data);
    return n > 0 && zt650_flash_holds(&core, data, n) && core.ident.s_version == 0x013F &&
           core.commits > 0;
}

static int soak_box(const char*, const char* caption, int kind) {
    if (kind != MSG_QUESTION_YES_NO)
        return ANSWER_OK;
    if (strcmp(caption, "Update done o.k.") == 0) {
        done_boxes++;
        // A module counts only when the program saw the bridge open: a unit
        // whose answer to the bridge request was lost is updated on its own.
        bool ok = holds_its_image(zt650_bench.unit) &&
                  (!bridged_this_cycle || holds_its_image(zt650_bench.module));
        if (!ok) {
            wrong_done++;
            const Zt650Core& u = zt650_bench.unit;
            fprintf(stderr,
                    "soak: reported done, but the device does not hold its image (unit %u: "
                    "S:%04X, %u commits, session %d)\n",
                    zt650_bench.units, u.ident.s_version, u.commits, u.session);
            const Zt650Core& m = zt650_bench.module;
            fprintf(stderr, "  unit holds: %d; module S:%04X, %u commits, holds: %d\n",
                    holds_its_image(u), m.ident.s_version, m.commits, holds_its_image(m));
            for (int i = 0; i < zt650_bench.config.fault_count; i++) {
                const Zt650Fault& f = zt650_bench.config.faults[i];
                fprintf(stderr, "  fault kind %d nth %u repeat %u index %u mask %02X delay %u\n",
                        f.kind, f.nth, f.repeat, f.index, f.mask, f.delay_ms);
            }
        }
    }
    return --units_left > 0 ? ANSWER_YES : ANSWER_NO;
}

static Zt650Fault random_fault(std::mt19937& rng) {
    static const int kinds[] = {ZT650_FAULT_REPLY_LOST,  ZT650_FAULT_REPLY_CORRUPT,
                                ZT650_FAULT_RX_FLIP,     ZT650_FAULT_RX_LOSE,
                                ZT650_FAULT_TX_FLIP,     ZT650_FAULT_REPLY_NOISE,
                                ZT650_FAULT_REPLY_DELAY, ZT650_FAULT_PING_SILENT};
    Zt650Fault f{};
    f.kind = kinds[rng() % (sizeof kinds / sizeof kinds[0])];
    f.cmd = ZT650_ANY_CMD;
    bool byte_fault = f.kind == ZT650_FAULT_RX_FLIP || f.kind == ZT650_FAULT_RX_LOSE ||
                      f.kind == ZT650_FAULT_TX_FLIP;
    f.nth = byte_fault ? 1 + uint32_t(rng() % 140000) : 1 + uint32_t(rng() % 75);
    f.repeat = 1 + uint32_t(rng() % 3);
    f.index = uint32_t(rng() % 8);
    f.mask = uint8_t(1u << (rng() % 8));
    f.delay_ms = uint32_t(rng() % 2000);
    f.bytes[0] = 0xAD;
    f.bytes[1] = uint8_t(rng());
    f.len = 2;
    return f;
}

int main(int argc, char** argv) {
    int rounds = 20;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--rounds") == 0)
            rounds = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--seed") == 0)
            seed = unsigned(strtoul(argv[i + 1], nullptr, 0));
    }
    std::mt19937 rng(seed);
    const char* profiles[] = {"en", "cz", "fr", "bridge"};
    int units = 0;
    for (int round = 0; round < rounds; round++) {
        const char* profile = profiles[rng() % 4];
        bool echo = rng() % 2 == 0;
        if (sim_setup(profile, echo) != 0)
            return 2;
        Zt650Config cfg = zt650_bench.config;
        cfg.operator_on = true;
        cfg.unplug_after_ms = 800;
        cfg.replug_after_ms = 1500;
        int faults = int(rng() % 4);
        for (int i = 0; i < faults; i++)
            zt650_add_fault(&cfg, random_fault(rng));
        zt650_bench_init(&zt650_bench, &cfg);
        ui_hooks = ui_hooks_none;
        ui_hooks.message_box = soak_box;
        ui_hooks.log_event = count_failures;
        failed_cycles = 0;
        log_clear();
        adapter_link = {};
        frame_buffers = {};
        device_ident = {};
        units_left = 3;
        worker_keep_running = true;
        worker_main();
        units += int(zt650_bench.units);
        printf("round %d: %s %s, %d faults, %u units, %d failed cycles, %.0f s of line time\n",
               round, profile, echo ? "echo" : "no echo", faults, zt650_bench.units, failed_cycles,
               double(sim_now_us()) / 1e6);
        fflush(stdout);
        sim_uninstall();
    }
    printf("soak: %d rounds, %d units, %d reported done, %d wrongly, %d rounds given up\n", rounds,
           units, done_boxes, wrong_done, given_up);
    return wrong_done == 0 ? 0 : 1;
}
