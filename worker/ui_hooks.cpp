#include "worker/ui_hooks.h"

static MessageAnswer no_box(const char*, const char*, MessageKind kind) {
    return kind == MSG_QUESTION_YES_NO ? ANSWER_NO : ANSWER_OK;
}
static void no_exit() {}

const UiHooks ui_hooks_none = {no_box, no_exit};
UiHooks ui_hooks = ui_hooks_none;
