#include "ui/terminal/simulate.h"

#include <cstring>

#include "sim/sim_bench.h"
#include "sim/zt650.h"

// The person at the simulated bench: unplugs a finished unit once it has heard
// only pings for a while, and plugs in the next one a little later.
static constexpr uint32_t UNPLUG_AFTER_MS = 2000;
static constexpr uint32_t REPLUG_AFTER_MS = 3000;

const char* simulate_profile_name(int k) {
    return k >= 0 && k < ZT650_PROFILE_COUNT ? zt650_profile_names[k] : nullptr;
}

bool simulate_profile_known(const char* name) {
    for (int k = 0; simulate_profile_name(k); k++) {
        if (strcmp(name, simulate_profile_name(k)) == 0)
            return true;
    }
    return false;
}

int simulate_install(const char* profile) {
    SimBenchPlan plan = {};
    plan.profile = profile;
    plan.echo = true;
    plan.unplug_after_ms = UNPLUG_AFTER_MS;
    plan.replug_after_ms = REPLUG_AFTER_MS;
    plan.real_clock = true;
    return sim_bench_start(plan);
}
