#include "ui/terminal/simulate.h"

#include <cstring>

#include "sim/sim.h"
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
    static Zt650Config config;
    static SimFarEnd far_end;
    if (zt650_profile(profile, &config) != 0)
        return -1;
    config.operator_on = true;
    config.unplug_after_ms = UNPLUG_AFTER_MS;
    config.replug_after_ms = REPLUG_AFTER_MS;
    sim_reset();
    sim_adapter.echo = true;
    zt650_bench_init(&zt650_bench, &config);
    far_end = zt650_far_end(&zt650_bench);
    sim_attach(&far_end);
    sim_install_realtime();
    return 0;
}
