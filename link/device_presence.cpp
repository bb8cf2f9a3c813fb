#include "link/device_presence.h"

#include <cstdio>
#include <cstring>

#include "adapter/adapter_link.h"
#include "link/frame_exchange.h"
#include "platform/clock.h"
#include "status/status_log.h"

int spinner_index = 0;

static const uint8_t PING_FRAME[5] = {0x35, 0x3A, 0xF0, 0x01, 0x64};
static const char SPINNER[] = "/-\\|";
static constexpr uint32_t PASS_MS = 2500;
static constexpr uint32_t PROMPT_MS = 500;
static constexpr int HITS_NEEDED = 4;
static constexpr uint32_t READ_CHUNK = 260;

static void load_ping() {
    memcpy(frame_buffers.tx_frame, PING_FRAME, sizeof PING_FRAME);
    frame_buffers.tx_len = sizeof PING_FRAME;
}

static void send_ping() {
    FT_DWORD put = 0;
    d2xx.FT_Write(adapter_link.handle, frame_buffers.tx_frame, frame_buffers.tx_len, &put);
}

// Reads what is waiting, at most one chunk; returns the byte count.
static uint32_t read_waiting(uint8_t* buffer) {
    FT_DWORD rx = 0, tx = 0, ev = 0;
    if (d2xx.FT_GetStatus(adapter_link.handle, &rx, &tx, &ev) != FT_OK || rx == 0)
        return 0;
    FT_DWORD want = rx < READ_CHUNK ? rx : READ_CHUNK;
    FT_DWORD got = 0;
    if (d2xx.FT_Read(adapter_link.handle, buffer, want, &got) != FT_OK)
        return 0;
    return got < want ? got : want;
}

// Counts the ping answers (0xAC 0x3A next to each other) among n bytes.
static int count_answers(const uint8_t* bytes, uint32_t n) {
    int answers = 0;
    for (uint32_t p = 0; p + 1 < n; p++) {
        if (bytes[p] == PING_ANSWER_START && bytes[p + 1] == PING_FRAME[1])
            answers++;
    }
    return answers;
}

LinkStatus ping_device() {
    flush_input();
    load_ping();
    send_ping();
    sleep_ms(20);
    uint8_t buffer[READ_CHUNK];
    uint32_t n = read_waiting(buffer);
    return count_answers(buffer, n) > 0 ? LinkStatus::ok : LinkStatus::no_answer;
}

LinkStatus search_device() {
    int hits = 0;
    uint32_t t_prompt = tick_ms();
    uint32_t t_start = t_prompt;
    flush_input();
    load_ping();
    for (;;) {
        send_ping();
        sleep_ms(6);
        uint8_t buffer[READ_CHUNK];
        uint32_t n = read_waiting(buffer);
        int answers = count_answers(buffer, n);
        if (answers > 0) {
            hits += answers;
            t_prompt = tick_ms();
            if (hits >= HITS_NEEDED) {
                flush_input();
                return LinkStatus::ok;
            }
        }
        if (ms_between(t_prompt, tick_ms()) >= PROMPT_MS) {
            t_prompt += PROMPT_MS;
            spinner_index = (spinner_index + 1) % 4;
            char text[LOG_LINE_SIZE];
            snprintf(text, sizeof text, "Reconnect device please. (%c)", SPINNER[spinner_index]);
            log_set_live(text);
        }
        FT_DWORD type = 0, id = 0;
        char serial[16];
        char description[64];
        if (d2xx.FT_GetDeviceInfo(adapter_link.handle, &type, &id, serial, description, nullptr) !=
            FT_OK)
            adapter_link.adapter_lost = 1;
        if (ms_between(t_start, tick_ms()) >= PASS_MS || adapter_link.adapter_lost != 0)
            return LinkStatus::no_answer;
    }
}

LinkStatus detect_device(int attempts) {
    log_append("Device searching...");
    LinkStatus r = search_device();
    while (r != LinkStatus::ok) {
        attempts--;
        if (attempts <= 0) {
            log_append("Device not detected.");
            return r;
        }
        r = search_device();
    }
    log_append("Device detected.");
    return LinkStatus::ok;
}
