// What the worker thread asks of the window: repaints, message boxes owned by
// the main window, and the Exit command.
//
// Test aid: when the environment variable TAVORIN_LOG_FILE names a file, every
// change to the status log is also appended to that file, one line each:
// "append <text>", "live <text>" or "clear", with carriage return and line
// feed written as \r and \n. The end-to-end tests under Wine read the status
// lines from there; an ordinary run never sets it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "status/status_log.h"
#include "ui/win32/resource_ids.h"
#include "ui/win32/win32_ui.h"
#include "worker/ui_hooks.h"

static FILE* log_copy = nullptr;

static void repaint() {
    if (main_window)
        InvalidateRect(main_window, nullptr, TRUE);
}

static MessageAnswer show_box(const char* text, const char* caption, MessageKind kind) {
    UINT style = MB_ICONERROR | MB_OK;
    if (kind == MSG_QUESTION_YES_NO)
        style = MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2;
    return MessageAnswer(MessageBoxA(main_window, text, caption, style));
}

static void post_exit() {
    PostMessageA(main_window, WM_COMMAND, IDM_EXIT, 0);
}

static void copy_event(LogEvent event, const char* text) {
    static const char* const names[] = {"append", "live", "clear"};
    if (event < LOG_EVENT_APPEND || event > LOG_EVENT_CLEAR)
        return;
    fputs(names[event], log_copy);
    if (event != LOG_EVENT_CLEAR) {
        fputc(' ', log_copy);
        for (const char* p = text; *p; p++) {
            if (*p == '\r')
                fputs("\\r", log_copy);
            else if (*p == '\n')
                fputs("\\n", log_copy);
            else
                fputc(*p, log_copy);
        }
    }
    fputc('\n', log_copy);
    fflush(log_copy);
}

void install_worker_bridge() {
    log_listener.request_repaint = repaint;
    ui_hooks.message_box = show_box;
    ui_hooks.post_exit = post_exit;
    log_listener.log_event = nullptr;
    const char* path = getenv("TAVORIN_LOG_FILE");
    if (path && path[0]) {
        log_copy = fopen(path, "ab");
        if (log_copy)
            log_listener.log_event = copy_event;
    }
}
