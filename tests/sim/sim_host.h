// The program's side of the simulated line, reduced to plain D2XX calls, for
// tests of the simulator itself.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "sim/sim.h"
#include "sim/sim_bench.h"

using Bytes = std::vector<uint8_t>;

// Opens the adapter and sets the line up as the program does.
inline FT_HANDLE host_open(uint8_t latency_ms = 4) {
    FT_HANDLE h = nullptr;
    EXPECT_EQ(d2xx.FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &h),
              FT_OK);
    EXPECT_EQ(d2xx.FT_SetBaudRate(h, 38400), FT_OK);
    EXPECT_EQ(d2xx.FT_SetDataCharacteristics(h, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
    EXPECT_EQ(d2xx.FT_SetLatencyTimer(h, latency_ms), FT_OK);
    return h;
}

inline FT_DWORD host_waiting(FT_HANDLE h) {
    FT_DWORD rx = 0, tx = 0, ev = 0;
    d2xx.FT_GetStatus(h, &rx, &tx, &ev);
    return rx;
}

// Everything visible now.
inline Bytes host_read(FT_HANDLE h) {
    FT_DWORD n = host_waiting(h);
    Bytes out(n);
    FT_DWORD got = 0;
    if (n)
        d2xx.FT_Read(h, out.data(), n, &got);
    out.resize(got);
    return out;
}

inline FT_STATUS host_write(FT_HANDLE h, const Bytes& bytes) {
    FT_DWORD put = 0;
    return d2xx.FT_Write(h, const_cast<uint8_t*>(bytes.data()), FT_DWORD(bytes.size()), &put);
}

// Sends a request and collects the reply frame (start byte 0xAD) for up to
// timeout_ms; the echo, when the cable has one, is checked and removed.
// Empty when no complete frame came.
inline Bytes host_exchange(FT_HANDLE h, const Bytes& request, uint32_t timeout_ms = 3000) {
    host_read(h);
    host_write(h, request);
    Bytes got;
    size_t echo = sim_adapter.echo ? request.size() : 0;
    for (uint32_t waited = 0; waited <= timeout_ms; waited++) {
        Bytes more = host_read(h);
        got.insert(got.end(), more.begin(), more.end());
        // Noise before the reply's start byte is skipped.
        if (got.size() >= echo + 5) {
            SimHeard heard = sim_heard_reply(got.data() + echo, uint32_t(got.size() - echo));
            if (heard.kind == SIM_HEARD_FRAME) {
                if (echo) {
                    EXPECT_TRUE(std::equal(request.begin(), request.end(), got.begin()));
                }
                size_t start = echo + heard.skip;
                return Bytes(got.begin() + long(start), got.begin() + long(start + heard.length));
            }
        }
        sleep_ms(1);
    }
    return {};
}

// The reply's payload, unscrambled; "" for no reply or a bad one.
inline std::string reply_payload(const Bytes& frame) {
    if (frame.size() < 5 || frame[0] != 0xAD || sim_crc16(frame.data(), uint32_t(frame.size())))
        return "";
    std::string p;
    for (size_t i = 3; i < frame.size() - 2; i++)
        p += char(sim_unscramble(frame[i], frame[1]));
    return p;
}

inline Bytes request(uint8_t key, uint8_t cmd, const Bytes& data) {
    Bytes f(data.size() + 7);
    sim_build_request(key, cmd, data.data(), uint16_t(data.size()), f.data());
    return f;
}

inline Bytes identify_request(uint8_t key = 0x5B) {
    return request(key, 0x10, Bytes(33, 0));
}

inline Bytes ping_frame() {
    return Bytes(SIM_PING, SIM_PING + 5);
}
