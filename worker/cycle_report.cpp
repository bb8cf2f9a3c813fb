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

// In the enum's order.
static const char* const UNIT_DETAIL_NAMES[UNIT_DETAIL_COUNT] = {
    "",
    "already_current",
    "no_image_for_device",
    "frame_not_acknowledged",
    "commit_refused",
    "not_active_after_commit",
    "no_identity_after_commit",
    "no_reply",
    "station_ended",
    "signal",
    "cable_pulled",
    "module_no_image_for_device",
    "module_frame_not_acknowledged",
    "module_commit_refused",
    "module_not_active_after_commit",
    "module_no_identity_after_commit",
    "module_no_reply",
};

const char* unit_detail_name(UnitDetail detail) {
    int k = int(detail);
    return k >= 0 && k < UNIT_DETAIL_COUNT ? UNIT_DETAIL_NAMES[k] : "";
}

bool unit_detail_from_name(std::string_view name, UnitDetail* detail) {
    for (int k = 0; k < UNIT_DETAIL_COUNT; k++) {
        if (name == UNIT_DETAIL_NAMES[k]) {
            *detail = UnitDetail(k);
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

UnitDetail unit_detail_of(CycleOutcome cycle, bool in_module) {
    switch (cycle) {
    case CycleOutcome::updated:
        return UnitDetail::none;
    case CycleOutcome::up_to_date:
        return UnitDetail::already_current;
    case CycleOutcome::no_image_fits:
        return in_module ? UnitDetail::module_no_image_for_device : UnitDetail::no_image_for_device;
    case CycleOutcome::frame_not_acknowledged:
        return in_module ? UnitDetail::module_frame_not_acknowledged
                         : UnitDetail::frame_not_acknowledged;
    case CycleOutcome::commit_refused:
        return in_module ? UnitDetail::module_commit_refused : UnitDetail::commit_refused;
    case CycleOutcome::not_active_after_commit:
        return in_module ? UnitDetail::module_not_active_after_commit
                         : UnitDetail::not_active_after_commit;
    case CycleOutcome::no_ident_after_commit:
        return in_module ? UnitDetail::module_no_identity_after_commit
                         : UnitDetail::no_identity_after_commit;
    default:
        // The identity unread, the search or the commit's echo failing: the
        // unit (or its module) no longer answers.
        return in_module ? UnitDetail::module_no_reply : UnitDetail::no_reply;
    }
}
