// A station's life on a virtual clock: what each happening does to it at
// each moment, and what its supervisor is told to do.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "stations/station_life.h"

namespace {

using S = StationState;
using I = StationInput;
using A = StationAction;

struct Step {
    uint64_t at_ms;
    StationInput input;
    StationState state;   // the state after it
    StationAction action; // what the supervisor is to do
};

struct Case {
    const char* name;
    StationRules rules;
    std::vector<Step> steps;
};

constexpr StationRules ALWAYS = {60000, false, 5};
constexpr StationRules ONCE = {60000, true, 5};

const Case CASES[] = {
    {"BackOffDoublesAfterEachFailureInARow",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {10, I::exited_other, S::restart_pending, A::none},
      {1009, I::tick, S::restart_pending, A::none},
      {1010, I::tick, S::starting, A::start},
      {1010, I::started, S::running, A::none},
      {1020, I::exited_other, S::restart_pending, A::none},
      {3019, I::tick, S::restart_pending, A::none},
      {3020, I::tick, S::starting, A::start},
      {3020, I::started, S::running, A::none},
      {3030, I::exited_other, S::restart_pending, A::none},
      {7029, I::tick, S::restart_pending, A::none},
      {7030, I::tick, S::starting, A::start}}},
    {"BackOffStartsAgainAfterAUnitFinished",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {10, I::exited_other, S::restart_pending, A::none},
      {1010, I::tick, S::starting, A::start},
      {1010, I::started, S::running, A::none},
      {1020, I::exited_other, S::restart_pending, A::none},
      {3020, I::tick, S::starting, A::start},
      {3020, I::started, S::running, A::none},
      {50000, I::unit_finished, S::running, A::none},
      {50010, I::exited_other, S::restart_pending, A::none},
      {51009, I::tick, S::restart_pending, A::none},
      {51010, I::tick, S::starting, A::start}}},
    {"SilentStationIsEndedOutrightAndStartedAgain",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {30000, I::heard, S::running, A::none},
      {89999, I::tick, S::running, A::none},
      {90000, I::tick, S::silent, A::kill},
      {90001, I::tick, S::silent, A::none},
      {90050, I::exited_other, S::restart_pending, A::none},
      {91050, I::tick, S::starting, A::start}}},
    {"StationWaitingForItsOperatorIsWatchedAsWell",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {100, I::box_shown, S::waiting_answer, A::none},
      {50000, I::heard, S::waiting_answer, A::none},
      {60000, I::answered_yes, S::running, A::none},
      {70000, I::box_shown, S::waiting_answer, A::none},
      {130000, I::tick, S::silent, A::kill}}},
    {"RefusedForkIsTriedAgainWithTheBackOff",
     ALWAYS,
     {{0, I::start_failed, S::restart_pending, A::none},
      {999, I::tick, S::restart_pending, A::none},
      {1000, I::tick, S::starting, A::start},
      {1000, I::start_failed, S::restart_pending, A::none},
      {2999, I::tick, S::restart_pending, A::none},
      {3000, I::tick, S::starting, A::start},
      {3000, I::started, S::running, A::none}}},
    {"RefusedForkWithOneUnitAStationIsGivenUpInTheEnd",
     ONCE,
     {{0, I::start_failed, S::restart_pending, A::none},
      {1000, I::tick, S::starting, A::start},
      {1000, I::start_failed, S::restart_pending, A::none},
      {3000, I::tick, S::starting, A::start},
      {3000, I::start_failed, S::restart_pending, A::none},
      {7000, I::tick, S::starting, A::start},
      {7000, I::start_failed, S::restart_pending, A::none},
      {15000, I::tick, S::starting, A::start},
      {15000, I::start_failed, S::done, A::none},
      {999999, I::tick, S::done, A::none}}},
    {"OperatorsNoEndsTheStationForGood",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {100, I::unit_finished, S::running, A::none},
      {100, I::box_shown, S::waiting_answer, A::none},
      {200, I::answered_no, S::running, A::none},
      {210, I::exited_zero, S::done, A::none},
      {999999, I::tick, S::done, A::none}}},
    {"StatusZeroWithoutANoIsACrashLikeAnyOther",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {100, I::box_shown, S::waiting_answer, A::none},
      {200, I::answered_no, S::running, A::none},
      {300, I::box_shown, S::waiting_answer, A::none},
      {400, I::answered_yes, S::running, A::none},
      {500, I::exited_zero, S::restart_pending, A::none}}},
    {"NoFollowedByACrashIsRestarted",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {200, I::answered_no, S::running, A::none},
      {210, I::exited_other, S::restart_pending, A::none}}},
    {"OneUnitAStationIsDoneOnceItsUnitFinished",
     ONCE,
     {{0, I::started, S::running, A::none},
      {100, I::unit_finished, S::running, A::none},
      {110, I::exited_other, S::done, A::none}}},
    {"OneUnitAStationDiedBeforeItsUnitIsStartedAgain",
     ONCE,
     {{0, I::started, S::running, A::none},
      {110, I::exited_other, S::restart_pending, A::none},
      {1110, I::tick, S::starting, A::start}}},
    {"PulledAdapterEndsItsStationWhichStaysRemoved",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {100, I::pulled, S::removed, A::end},
      {150, I::exited_other, S::removed, A::none},
      {999999, I::tick, S::removed, A::none},
      {999999, I::plugged, S::starting, A::start}}},
    {"AdapterBackBeforeTheOldProcessEndedWaitsForIt",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {100, I::pulled, S::removed, A::end},
      {120, I::plugged, S::removed, A::none},
      {150, I::exited_other, S::starting, A::start}}},
    {"PulledWhileWaitingToRestart",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {10, I::exited_other, S::restart_pending, A::none},
      {500, I::pulled, S::removed, A::none},
      {5000, I::tick, S::removed, A::none}}},
    {"BenchEndAsksRunningStationsToEnd",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {100, I::bench_ending, S::stopping, A::end},
      {200, I::exited_zero, S::done, A::none}}},
    {"BenchEndWhileWaitingToRestart",
     ALWAYS,
     {{0, I::started, S::running, A::none},
      {10, I::exited_other, S::restart_pending, A::none},
      {20, I::bench_ending, S::done, A::none},
      {5000, I::tick, S::done, A::none}}},
};

class StationLifeTable : public testing::TestWithParam<Case> {};

TEST_P(StationLifeTable, FollowsItsSteps) {
    const Case& c = GetParam();
    StationLife life;
    for (size_t k = 0; k < c.steps.size(); k++) {
        const Step& s = c.steps[k];
        StationStep step = station_step(life, s.input, s.at_ms, c.rules);
        EXPECT_EQ(station_state_name(step.life.state), std::string(station_state_name(s.state)))
            << "step " << k << " at " << s.at_ms << " ms";
        EXPECT_EQ(int(step.action), int(s.action)) << "step " << k << " at " << s.at_ms << " ms";
        life = step.life;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StationLifeTable, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& p) {
                             return std::string(p.param.name);
                         });

TEST(StationLife, BackOffIsBounded) {
    EXPECT_EQ(restart_delay_ms(1), RESTART_FIRST_MS);
    EXPECT_EQ(restart_delay_ms(2), 2 * RESTART_FIRST_MS);
    for (int failures = 1; failures < 100; failures++) {
        EXPECT_LE(restart_delay_ms(failures), RESTART_MOST_MS);
        EXPECT_LE(restart_delay_ms(failures), restart_delay_ms(failures + 1));
    }
    EXPECT_EQ(restart_delay_ms(99), RESTART_MOST_MS);
}

} // namespace
