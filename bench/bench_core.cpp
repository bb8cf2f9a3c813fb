// How much processor time the core spends: the CRC, one long exchange, and
// a whole simulated update (about 40 s of line time on the virtual clock).
#include <benchmark/benchmark.h>

#include <vector>

#include "link/frame_exchange.h"
#include "sim/sim_bench.h"
#include "worker/program_state.h"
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
        reset_program_state();
        SimBenchPlan plan = {};
        plan.profile = "en";
        plan.echo = state.range(0) != 0;
        plan.unplug_after_ms = 500;
        plan.replug_after_ms = 1000;
        sim_bench_start(plan);
        worker_main();
        if (zt650_bench.unit.ident.s_version != 0x013F)
            state.SkipWithError("the update did not complete");
        state.counters["virtual_s"] = double(sim_now_us()) / 1e6;
        sim_uninstall();
    }
}
BENCHMARK(whole_update_on_the_virtual_clock)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
