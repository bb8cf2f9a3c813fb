#include "worker/cycle_report.h"

#include "worker/update_cycle.h"

const char* unit_outcome_name(UnitOutcome outcome) {
    switch (outcome) {
    case UnitOutcome::updated:
        return "updated";
    case UnitOutcome::up_to_date:
        return "up_to_date";
    case UnitOutcome::unsupported:
        return "unsupported";
    case UnitOutcome::failed:
        return "failed";
    }
    return "failed";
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
