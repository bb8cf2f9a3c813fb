// A short run of the fault soak (the long one is a README command): every
// check holds in every cycle, and the run really covers what it claims to,
// every kind of fault having struck, every outcome having occurred, and a
// commit that did not activate having been caught.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "soak.h"

namespace {

constexpr uint64_t SHORT_SOAK_CYCLES = 120;

TEST(FaultSoak, EveryCheckHoldsInAShortRun) {
    SoakTotals t{};
    for (uint64_t i = 0; i < SHORT_SOAK_CYCLES; i++) {
        SoakCycle c;
        uint64_t seed = soak_cycle_seed(20261213, i);
        EXPECT_TRUE(soak_cycle(seed, false, &c))
            << "cycle " << seed << " (" << c.profile << (c.echo ? ", echo" : ", no echo")
            << "): " << c.why << "; replay: tavorin_soak --replay " << seed;
        soak_add(&t, c);
    }
    soak_print(stdout, t);
    EXPECT_EQ(t.false_successes, 0u);
    EXPECT_EQ(t.wrong_commits, 0u);
    EXPECT_EQ(t.hangs, 0u);
    EXPECT_EQ(t.report_disagreements, 0u);
    // Units and modules that said "R6" and kept their old image were among
    // them, and were caught by the identity read back.
    EXPECT_GT(t.inactive_caught, 0u);
    for (int o = 0; o < SOAK_OUTCOMES; o++)
        EXPECT_GT(t.outcomes[o], 0u) << soak_outcome_names[o];
    for (int k = 0; k < SOAK_FAULT_KINDS; k++)
        EXPECT_GT(t.fired[k], 0u) << soak_fault_names[k];
}

} // namespace
