// How much processor time the core spends: the CRC, one long exchange, and
// a whole simulated update (about 40 s of line time on the virtual clock).
#include <benchmark/benchmark.h>

#include <vector>

#include "adapter/adapter_link.h"
#include "link/frame_exchange.h"
#include "sim/sim.h"
#include "status/status_log.h"
#include "worker/ui_hooks.h"
#include "worker/update_cycle.h"

static void crc16_of_a_long_frame(benchmark::State& state) {
    std::vector<uint8_t> frame(2078, 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(frame_crc16(frame.data(), uint32_t(frame.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}
BENCHMARK(crc16_of_a_long_frame);

static void whole_update_on_the_virtual_clock(benchmark::State& state) {
    for (auto _ : state) {
        sim_setup("en", state.range(0) != 0);
        Zt650Config cfg = zt650_bench.config;
        cfg.operator_on = true;
        cfg.unplug_after_ms = 500;
        cfg.replug_after_ms = 1000;
        zt650_bench_init(&zt650_bench, &cfg);
        ui_hooks = ui_hooks_none;
        log_listener = log_listener_none;
        adapter_link = {};
        frame_buffers = {};
        worker_main();
        if (zt650_bench.unit.ident.s_version != 0x013F)
            state.SkipWithError("the update did not complete");
        state.counters["virtual_s"] = double(sim_now_us()) / 1e6;
        sim_uninstall();
    }
}
BENCHMARK(whole_update_on_the_virtual_clock)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
