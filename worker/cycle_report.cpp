#include "worker/cycle_report.h"

#include "worker/update_cycle.h"

// In the enum's order.
static const char* const UNIT_OUTCOME_NAMES[UNIT_OUTCOME_COUNT] = {"updated", "up_to_date",
                                                                   "unsupported", "failed"};

const char* unit_outcome_name(UnitOutcome outcome) {
    int k = int(outcome);
    return k >= 0 && k < UNIT_OUTCOME_COUNT ? UNIT_OUTCOME_NAMES[k] : "failed";
}

bool unit_outcome_from_name(std::string_view name, UnitOutcome* outcome) {
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++) {
        if (name == UNIT_OUTCOME_NAMES[k]) {
            *outcome = UnitOutcome(k);
            return true;
        }
    }
    return false;
}

UnitOutcome unit_outcome_of(CycleOutcome cycle, bool unsupported_shown) {
    switch (cycle) {
    case CycleOutcome::updated:
        return UnitOutcome::updated;
    case CycleOutcome::up_to_date:
        return UnitOutcome::up_to_date;
    case CycleOutcome::no_image_fits:
        return unsupported_shown ? UnitOutcome::unsupported : UnitOutcome::failed;
    default:
        return UnitOutcome::failed;
    }
}
