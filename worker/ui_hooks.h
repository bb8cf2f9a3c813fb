// What the worker needs of a user interface besides the status log's
// listener: message boxes, the Exit command, and the end of each unit's
// cycle. Each front end (Win32 window, terminal, tests) fills this table
// before the worker starts.
#pragma once

struct CycleReport;

// Kinds of message box the worker shows.
enum MessageKind {
    MSG_ERROR_OK = 0,        // error icon, OK button
    MSG_QUESTION_YES_NO = 1, // question icon, Yes and No, No the default
};

// Answers, numbered as Win32 numbers them.
enum MessageAnswer { ANSWER_OK = 1, ANSWER_CANCEL = 2, ANSWER_YES = 6, ANSWER_NO = 7 };

struct UiHooks {
    // Show a modal message box from the worker thread and wait for the answer.
    MessageAnswer (*message_box)(const char* text, const char* caption, MessageKind kind);
    // Ask the user interface to end the program (the Exit command).
    void (*post_exit)();
    // A box that nobody is to answer (worker_settings: unattended or one
    // unit): recorded or shown without holding the worker up. Null: dropped.
    void (*notice)(const char* text, const char* caption) = nullptr;
    // Called on the worker thread once a cycle in which a device answered its
    // identity request has ended, before the worker's closing lines; the
    // report is the worker's own, to be copied if kept. Null: nobody keeps a
    // record.
    void (*cycle_finished)(const CycleReport& report) = nullptr;
    // What is known of the unit so far, each time it grows (its identity,
    // the image chosen, its module's identity and image), for front ends that
    // must record a unit whose cycle is cut short: `so_far` has the outcome
    // failed, since that is what the unit comes to if nothing more is heard.
    // Null: nobody asks.
    void (*unit_so_far)(const CycleReport& so_far) = nullptr;
    // The programming percentage, each time the live line shows a new one
    // (0 to 100), for front ends that pass it on as data. Null: nobody asks.
    void (*progress)(int percent) = nullptr;
};

// The hooks in force. By default they do nothing and every box answers No.
extern UiHooks ui_hooks;
extern const UiHooks ui_hooks_none;
