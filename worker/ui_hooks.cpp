#include "worker/ui_hooks.h"

static void no_repaint() {}
static int no_box(const char*, const char*, int kind) {
    return kind == MSG_QUESTION_YES_NO ? ANSWER_NO : ANSWER_OK;
}
static void no_exit() {}

const UiHooks ui_hooks_none = {no_repaint, no_box, no_exit, nullptr};
UiHooks ui_hooks = ui_hooks_none;
