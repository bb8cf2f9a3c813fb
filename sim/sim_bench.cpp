/*
 * Builds a simulated bench from a plan: chooses the ZT650 configuration, resets the simulation,
 * sets up the bench and the adapter, attaches the far end and installs a clock, while sim_setup
 * fills a plan for the common test.
 */
#include "sim/sim_bench.h"

int sim_bench_start(const SimBenchPlan& plan) {
    Zt650Config config;
    if (plan.config)
        config = *plan.config;
    else if (zt650_profile(plan.profile, &config) != 0)
        return -1;
    // Nobody at the bench keeps the profile's timings, for a test that
    // brings the operator in later.
    config.operator_on = plan.unplug_after_ms > 0;
    if (config.operator_on) {
        config.unplug_after_ms = plan.unplug_after_ms;
        config.replug_after_ms = plan.replug_after_ms;
    }

    // Reset comes before the adapter settings below, since it puts presence and echo back to their
    // defaults.
    sim_reset();
    zt650_bench_init(&zt650_bench, &config);
    sim_adapter.echo = plan.echo;
    // For example, 1500 ms schedules the adapter to appear at 1,500,000 µs of virtual time.
    if (plan.adapter_after_ms) {
        sim_adapter.present = false;
        sim_adapter.appear_at_us = uint64_t(plan.adapter_after_ms) * 1000u;
    }
    SimFarEnd far_end = zt650_far_end(&zt650_bench);
    if (plan.wrap)
        far_end = plan.wrap(far_end);
    sim_attach(&far_end);
    if (plan.real_clock)
        sim_install_realtime();
    else
        sim_install();
    return 0;
}

int sim_setup(const char* profile, bool echo) {
    SimBenchPlan plan = {};
    plan.profile = profile;
    plan.echo = echo;
    return sim_bench_start(plan);
}
