// What the worker needs of a user interface. Each front end (Win32 window,
// terminal, tests) fills this table before the worker starts.
#pragma once

// Kinds of message box the worker shows.
enum MessageKind {
    MSG_ERROR_OK = 0,        // error icon, OK button
    MSG_QUESTION_YES_NO = 1, // question icon, Yes and No, No the default
};

// Answers, numbered as Win32 numbers them.
enum MessageAnswer { ANSWER_OK = 1, ANSWER_CANCEL = 2, ANSWER_YES = 6, ANSWER_NO = 7 };

struct UiHooks {
    // Ask for the status lines to be drawn again. Called with no lock held.
    void (*request_repaint)();
    // Show a modal message box from the worker thread and wait for the answer.
    int (*message_box)(const char* text, const char* caption, int kind);
    // Ask the user interface to end the program (the Exit command).
    void (*post_exit)();
    // Told of every change to the status log as it happens, in order, for a
    // front end that writes lines rather than painting them. May be null.
    void (*log_event)(int event, const char* text);
};

enum LogEvent { LOG_EVENT_APPEND = 0, LOG_EVENT_LIVE = 1, LOG_EVENT_CLEAR = 2 };

// The hooks in force. By default they do nothing and every box answers No.
extern UiHooks ui_hooks;
extern const UiHooks ui_hooks_none;
