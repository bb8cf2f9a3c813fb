#include "worker/program_state.h"

#include "adapter/adapter_link.h"
#include "adapter/d2xx.h"
#include "bundle/bundle.h"
#include "link/device_ident.h"
#include "link/device_presence.h"
#include "link/frame_exchange.h"
#include "platform/clock.h"
#include "status/status_log.h"
#include "worker/ui_hooks.h"
#include "worker/update_cycle.h"
#include "worker/worker_settings.h"

void reset_program_state() {
    ui_hooks = ui_hooks_none;
    log_listener = log_listener_none;
    log_reset();
    adapter_link = {};
    adapter_open_hint[0] = 0;
    adapter_driver_missing = nullptr;
    frame_buffers = {};
    device_ident = {};
    spinner_index = 0;
    bundle = bundle_carried;
    worker_keep_running = true;
    worker_settings = {};
    frames_resent = 0;
    clock_table = real_clock;
    d2xx = d2xx_absent;
    adapter_wait_for_bytes = adapter_wait_polling;
}
