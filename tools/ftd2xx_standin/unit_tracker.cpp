#include "tools/ftd2xx_standin/unit_tracker.h"

#include <windows.h>

#include <cstdio>

#include "sim/zt650.h"
#include "tools/ftd2xx_standin/adapter_folder.h"
#include "tools/ftd2xx_standin/standin_settings.h"
#include "tools/zt650_sim/state_file.h"

namespace {

struct UnitTracker {
    SimFarEnd bench;
    char folder[MAX_PATH]; // empty: no state files
    char serial[FOLDER_SERIAL_SIZE];
    uint32_t units; // the operator's last unit; 0: no end
    bool was_plugged;
    uint32_t units_updated;
    bool files_on; // off while no unit of this process's is behind the adapter
    StateFingerprint shown;
};

UnitTracker tracker = {};

Zt650Bench* bench() {
    return static_cast<Zt650Bench*>(tracker.bench.ctx);
}

// zt650-sim's writer moves its side file into place with rename(), which
// on Windows will not replace a file: it writes a fresh side file of ours,
// which is then moved over the unit's file in one step.
void write_unit_file() {
    const Zt650Bench& b = *bench();
    char path[MAX_PATH], fresh[MAX_PATH + 8];
    if (!unit_state_path(tracker.folder, tracker.serial, b.units, path, sizeof path))
        return;
    snprintf(fresh, sizeof fresh, "%s.new", path);
    DeleteFileA(fresh);
    write_state_file(fresh, standin.profile, b, tracker.units_updated);
    MoveFileExA(fresh, path, MOVEFILE_REPLACE_EXISTING);
}

// After everything the bench does: count a unit taken away committed, keep
// the operator from bringing one more than he is to, and write the unit's
// file when it changed.
void observe() {
    Zt650Bench& b = *bench();
    if (tracker.was_plugged && !b.plugged) {
        if (b.unit.commits > 0)
            tracker.units_updated++;
        if (tracker.units > 0 && b.units >= tracker.units)
            b.replug_at_us = SIM_NEVER;
    }
    tracker.was_plugged = b.plugged;
    if (!tracker.folder[0] || !tracker.files_on)
        return;
    StateFingerprint now = state_fingerprint(b, tracker.units_updated);
    if (!same_state(now, tracker.shown)) {
        write_unit_file();
        tracker.shown = now;
    }
}

void attach(void*, const SimSink* sink) {
    tracker.bench.attach(tracker.bench.ctx, sink);
}

void receive(void*, uint8_t byte, uint64_t at_us) {
    tracker.bench.receive(tracker.bench.ctx, byte, at_us);
    observe();
}

void line_break(void*, bool on, uint64_t at_us) {
    tracker.bench.line_break(tracker.bench.ctx, on, at_us);
    observe();
}

void advance(void*, uint64_t now_us) {
    tracker.bench.advance(tracker.bench.ctx, now_us);
    observe();
}

uint64_t next_event(void*) {
    return tracker.bench.next_event(tracker.bench.ctx);
}

} // namespace

void unit_tracker_setup(const char* folder, const char* serial, uint32_t units) {
    snprintf(tracker.folder, sizeof tracker.folder, "%s", folder ? folder : "");
    snprintf(tracker.serial, sizeof tracker.serial, "%s", serial ? serial : "");
    tracker.units = units;
    tracker.units_updated = 0;
    tracker.files_on = false;
}

SimFarEnd unit_tracker_wrap(SimFarEnd bench) {
    tracker.bench = bench;
    tracker.was_plugged = static_cast<Zt650Bench*>(bench.ctx)->plugged;
    return {nullptr, attach, receive, line_break, advance, next_event};
}

void unit_tracker_continue(uint32_t earlier) {
    Zt650Bench& b = *bench();
    if (tracker.units > 0 && earlier >= tracker.units) {
        // Every unit this adapter was to have has been served: nobody puts
        // another one in, and the last one's file stays as it was left.
        zt650_unplug(&b);
        tracker.was_plugged = false;
        return;
    }
    for (uint32_t k = 0; k < earlier; k++)
        zt650_plug_next(&b);
    tracker.was_plugged = b.plugged;
    tracker.files_on = true;
    if (tracker.folder[0]) {
        write_unit_file();
        tracker.shown = state_fingerprint(b, tracker.units_updated);
    }
}
