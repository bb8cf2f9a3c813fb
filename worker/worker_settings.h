// How the worker goes from one unit to the next, and how sure it makes of an
// update. The front end sets these before it starts the worker; all off, the
// worker asks after every updated unit whether to go on, as the
// single-station program always has.
#pragma once

struct WorkerSettings {
    // Unit after unit without asking: once an updated unit is gone from the
    // line the next cycle starts, for as long as worker_keep_running stays
    // set. Nobody is there to answer a box: the "Unsupported device" text
    // goes to ui_hooks.notice instead.
    bool unattended;
    // One unit only: the worker returns after the first cycle in which a
    // device answered its identity request, without asking and without
    // waiting for the unit to be disconnected, and posts Exit. Boxes go to
    // ui_hooks.notice as in unattended cycling.
    bool one_unit;
    // Production runs keep a record that proves what each unit runs: after
    // the commit's "R6" the device (and a module, while its bridge still
    // stands) identifies itself once more, and it counts as updated only
    // when it reports the version of the image just programmed. Off, the
    // line carries exactly the frames the single-station program sends.
    bool verify_after_commit;
};

extern WorkerSettings worker_settings;
