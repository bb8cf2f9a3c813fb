// The fault soak: complete update cycles against the simulated ZT650 on the
// virtual clock, each with faults drawn at random from its own seed, and the
// checks a firmware updater must pass after every one of them:
//  - "Update done o.k." is shown if and only if the unit holds exactly its
//    image, finished and committed (a unit that committed but whose answer
//    could not reach the program, because a fault struck after the commit,
//    may be reported as an error), and a unit's module, whether or not the
//    program said "Bridge mode activated", holds its image or was current
//    (unless the unit never took a bridge request: faults that swallow every
//    one of them leave a line that no program can tell from a unit without a
//    module; such cycles are counted on their own);
//  - no unit or module is ever left committed with anything but its image;
//  - the identity is read back after every commit, and the unit's report
//    agrees with the simulated flash of unit and module: `updated` only when
//    the unit runs its image and its module runs its own (or was current),
//    with the identity read back showing it; "not active" only when the
//    device does not run its image (some units and modules say "R6" and keep
//    their old image);
//  - a cycle ends within the bound that the time-outs of every step allow,
//    and the program never stays silent on the line longer than one
//    exchange's worst case.
// A cycle is replayed alone from its seed.
#pragma once
#include <cstdint>
#include <cstdio>

enum SoakFault : int {
    SOAK_NOISE_AT,            // noise bytes at a random moment
    SOAK_REPLY_NOISE,         // noise bytes just before a reply
    SOAK_RX_LOSE,             // a byte to the device lost
    SOAK_TX_LOSE,             // a byte from the device lost
    SOAK_RX_FLIP,             // a byte to the device flipped
    SOAK_TX_FLIP,             // a byte from the device flipped
    SOAK_REPLY_LOST,          // frames carried out, their replies lost
    SOAK_FRAME_IGNORED,       // frames received and ignored
    SOAK_REPLY_CORRUPT,       // a reply byte flipped
    SOAK_REPLY_DELAY,         // replies up to 3 s late
    SOAK_JUST_BEFORE_TIMEOUT, // a reply that ends just before its time-out
    SOAK_JUST_AFTER_TIMEOUT,  // ... just after it
    SOAK_UNIT_VANISH_AT,      // the unit unplugged at a random moment
    SOAK_UNIT_VANISH_FRAME,   // ... on receiving a random frame
    SOAK_ADAPTER_VANISH,      // the adapter pulled out at a random moment
    SOAK_REFUSED_COMMIT,      // the commit refused
    SOAK_PING_SILENT,         // pings not answered
    SOAK_FAULT_KINDS
};
extern const char* const soak_fault_names[SOAK_FAULT_KINDS];

enum SoakOutcome : int {
    SOAK_DONE,    // "Update done o.k."
    SOAK_ERROR,   // "Update error. Try again please."
    SOAK_RESTART, // a new cycle started at once (device not found, no echo)
    SOAK_OUTCOMES
};
extern const char* const soak_outcome_names[SOAK_OUTCOMES];

struct SoakCycle {
    uint64_t seed;
    const char* profile;
    bool echo;
    int outcome;
    int injected[SOAK_FAULT_KINDS];
    int fired[SOAK_FAULT_KINDS]; // injected faults that struck
    uint64_t duration_ms;        // from the start to the outcome, virtual time
    uint64_t bound_ms;
    uint64_t longest_silence_ms; // between two writes of the program
    bool false_success;          // done, but the device does not hold its image
    bool wrong_commit;           // something committed that is not its image
    bool missed_success;         // updated, not reported, with no fault to explain it
    bool bridge_answer_lost;     // the unit went into bridge mode, its "R7" never arrived
    bool module_unseen;          // done, module old; the unit never took a bridge request
    bool reported;               // the unit answered, and its report came
    int unit_outcome;            // UnitOutcome of the report, if one came
    int unit_detail;             // UnitDetail of the report, if one came
    bool report_disagrees;       // the report contradicts the flash of unit or module
    bool inactive_commit;        // a device said "R6" to a commit and kept its old image
    bool overran;                // longer than the bound, or silent too long
    bool hung;                   // still running far past the bound
    char why[300];
};

// The seed of cycle i of a soak started from `seed`.
uint64_t soak_cycle_seed(uint64_t seed, uint64_t i);

// Runs one cycle; true when every check held. `verbose` prints the faults,
// the status log as it changes and the frames the device received.
bool soak_cycle(uint64_t seed, bool verbose, SoakCycle* out);

struct SoakTotals {
    uint64_t cycles;
    uint64_t outcomes[SOAK_OUTCOMES];
    uint64_t injected[SOAK_FAULT_KINDS], fired[SOAK_FAULT_KINDS];
    uint64_t false_successes, wrong_commits, missed_successes, overruns, hangs;
    uint64_t bridge_answers_lost;
    uint64_t modules_unseen;
    uint64_t reports, reports_updated, report_disagreements;
    uint64_t inactive_commits;         // cycles in which a device said "R6" and kept its old image
    uint64_t inactive_caught;          // ... and the report said so (not active after commit)
    uint64_t no_identity_after_commit; // reports of a unit or module silent after "R6"
    uint64_t failed;                   // cycles with any violation
    uint64_t failed_seeds[16];         // the first of them
    uint64_t longest_cycle_ms, longest_silence_ms;
    double worst_bound_share; // largest duration / bound
    uint64_t virtual_ms;
};

void soak_add(SoakTotals* t, const SoakCycle& c);
void soak_print(FILE* out, const SoakTotals& t);
