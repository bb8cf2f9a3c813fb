// The virtual clock, the line's timing and the FT232R as the program sees it
// through the D2XX table.
#include "sim_host.h"

#include <cstring>

namespace {

struct LineTest : ::testing::Test {
    SimFarEnd far{};
    void SetUp() override {
        sim_reset();
        sim_install();
    }
    void TearDown() override { sim_uninstall(); }
    void attach_pinger() {
        sim_pinger_reset(&sim_pinger);
        far = sim_pinger_far_end(&sim_pinger);
        sim_attach(&far);
    }
    void attach_script() {
        sim_script_reset(&sim_script);
        far = sim_script_far_end(&sim_script);
        sim_attach(&far);
    }
};

TEST(SimCrc, KnownValues) {
    const uint8_t digits[] = "123456789";
    const uint8_t abc[] = "abc";
    EXPECT_EQ(sim_crc16(digits, 9), 0x32D2);
    EXPECT_EQ(sim_crc16(abc, 3), 0xE9F8);
    EXPECT_EQ(sim_crc32(0, digits, 9), 0xCBF43926u);
    // Split input continues the same CRC.
    EXPECT_EQ(sim_crc32(sim_crc32(0, digits, 4), digits + 4, 5), 0xCBF43926u);
}

TEST_F(LineTest, ClockMovesOnlyWhenSleepingAndCrossesTheWrap) {
    sim_reset(0xFFFFFFF0u);
    EXPECT_EQ(tick_ms(), 0xFFFFFFF0u);
    EXPECT_EQ(tick_ms(), 0xFFFFFFF0u);
    sleep_ms(15);
    EXPECT_EQ(tick_ms(), 0xFFFFFFFFu);
    sleep_ms(1);
    EXPECT_EQ(tick_ms(), 0u);
    sleep_ms(100);
    EXPECT_EQ(ms_between(0xFFFFFFF0u, tick_ms()), 116u);
    EXPECT_EQ(sim_now_us(), 116000u);
}

TEST_F(LineTest, ByteTimesDoNotDrift) {
    EXPECT_EQ(sim_byte_end_us(0, 0), 260u);
    EXPECT_EQ(sim_byte_end_us(0, 4), 1302u);
    EXPECT_EQ(sim_byte_end_us(0, 3839), 1000000u);
    EXPECT_EQ(sim_byte_end_us(1000, 38399), 10001000u);
}

TEST_F(LineTest, PingTakesFiveByteTimesAndTheAnswerFollowsAMillisecondLater) {
    attach_pinger();
    sim_adapter.echo = false;
    FT_HANDLE h = host_open();
    sim_advance_us(3000);
    uint64_t t0 = sim_now_us();
    ASSERT_EQ(host_write(h, ping_frame()), FT_OK);
    EXPECT_EQ(sim_now_us(), t0); // five bytes fit the chip: no blocking
    sim_run_until_us(sim_byte_end_us(t0, 4) - 1);
    EXPECT_EQ(sim_pinger.pings, 0u);
    sim_run_until_us(sim_byte_end_us(t0, 4));
    EXPECT_EQ(sim_pinger.pings, 1u);
    uint64_t answer_start = sim_byte_end_us(t0, 4) + 1000;
    EXPECT_EQ(sim_pinger.last_answer_end_us, sim_byte_end_us(answer_start, 2));
    sim_run_until_us(sim_byte_end_us(answer_start, 2) - 1);
    EXPECT_EQ(sim_rx_visible() + sim_rx_pending(), 2u);
    sim_run_until_us(sim_byte_end_us(answer_start, 2));
    EXPECT_EQ(sim_rx_visible() + sim_rx_pending(), 3u);
}

TEST_F(LineTest, EchoIsAPropertyOfTheCable) {
    struct Case {
        bool echo;
        Bytes expected;
    };
    const Case cases[] = {
        {true, {0x35, 0x3A, 0xF0, 0x01, 0x64, 0xAC, 0x3A, 0x00}},
        {false, {0xAC, 0x3A, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.echo);
        sim_reset();
        attach_pinger();
        sim_adapter.echo = c.echo;
        FT_HANDLE h = host_open();
        host_write(h, ping_frame());
        sleep_ms(20);
        EXPECT_EQ(host_read(h), c.expected);
        EXPECT_EQ(sim_written, ping_frame());
    }
}

TEST_F(LineTest, EchoArrivesAsEachByteLeaves) {
    attach_script();
    FT_HANDLE h = host_open(255);
    ASSERT_EQ(d2xx.FT_SetChars(h, 13, 1, 0, 0), FT_OK);
    Bytes frame = {1, 2, 3, 13, 5};
    host_write(h, frame);
    sim_run_until_us(sim_byte_end_us(0, 3) - 1);
    EXPECT_EQ(host_waiting(h), 0u);
    sim_run_until_us(sim_byte_end_us(0, 3)); // the event character hands the batch over
    EXPECT_EQ(host_read(h), Bytes({1, 2, 3, 13}));
    // The far end hears each byte at the same moment.
    ASSERT_EQ(sim_script.heard_count, 4u);
    EXPECT_EQ(sim_script.heard_us[3], sim_byte_end_us(0, 3));
}

TEST_F(LineTest, WriteBlocksUntilAtMost256BytesAreLeftToSend) {
    struct Case {
        uint32_t count;
        uint64_t returns_at_us;
    };
    const Case cases[] = {
        {5, 0},
        {256, 0},
        {257, sim_byte_end_us(0, 0)},
        {2078, sim_byte_end_us(0, 2078 - 257)},
        {8192, sim_byte_end_us(0, 8192 - 257)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        sim_reset();
        sim_adapter.echo = false;
        FT_HANDLE h = host_open();
        Bytes data(c.count, 0x55);
        ASSERT_EQ(host_write(h, data), FT_OK);
        EXPECT_EQ(sim_now_us(), c.returns_at_us);
        EXPECT_EQ(sim_tx_pending(), c.count < 256 ? c.count : 256u);
        ASSERT_EQ(sim_writes.size(), 1u);
        EXPECT_EQ(sim_writes[0].count, c.count);
        EXPECT_EQ(sim_writes[0].done_us, c.returns_at_us);
    }
}

TEST_F(LineTest, LongFrameEchoCompletesWithinAHundredMillisecondsOfTheWrite) {
    FT_HANDLE h = host_open();
    Bytes frame(2078);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = uint8_t(i * 7);
    host_write(h, frame);
    uint64_t returned = sim_now_us();
    EXPECT_NEAR(double(returned), (2078.0 - 256.0) / 3840.0 * 1e6, 1.0);
    Bytes echo;
    while (echo.size() < frame.size() && sim_now_us() - returned <= 100000) {
        Bytes more = host_read(h);
        echo.insert(echo.end(), more.begin(), more.end());
        sleep_ms(1);
    }
    EXPECT_EQ(echo, frame);
}

// Bytes from the far end become visible in batches.
TEST_F(LineTest, ReceiveBatching) {
    struct Case {
        const char* name;
        uint8_t latency_ms;
        bool event_char;
        uint32_t count;       // bytes sent by the far end from 100 ms on
        uint32_t carriage_at; // position of a 13 among them, or count for none
        uint64_t visible_at_us;
        uint32_t visible;
    };
    const uint64_t start = 100000;
    const Case cases[] = {
        {"62 bytes make a batch", 255, false, 70, 70, sim_byte_end_us(start, 61), 62},
        {"event character", 255, true, 10, 2, sim_byte_end_us(start, 2), 3},
        {"event character not enabled", 16, false, 10, 2, 112000, 10},
        {"latency 16 ms", 16, false, 3, 3, 112000, 3},
        {"latency 4 ms", 4, false, 3, 3, 104000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_reset();
        attach_script();
        sim_adapter.echo = false;
        FT_HANDLE h = host_open(c.latency_ms);
        if (c.event_char) {
            ASSERT_EQ(d2xx.FT_SetChars(h, 13, 1, 0, 0), FT_OK);
        }
        Bytes bytes(c.count, 0x41);
        if (c.carriage_at < c.count)
            bytes[c.carriage_at] = 13;
        sim_script_at(&sim_script, start, bytes.data(), c.count);
        sim_run_until_us(c.visible_at_us - 1);
        EXPECT_EQ(host_waiting(h), 0u);
        sim_run_until_us(c.visible_at_us);
        EXPECT_EQ(host_waiting(h), c.visible);
    }
}

TEST_F(LineTest, FullReceiveQueueDropsBytes) {
    attach_script();
    sim_adapter.echo = false;
    FT_HANDLE h = host_open();
    static uint8_t noise[40000];
    memset(noise, 0x11, sizeof noise);
    ASSERT_EQ(sim_script_at(&sim_script, 0, noise, sizeof noise), 0);
    sleep_ms(20000);
    sim_script_reset(&sim_script);
    ASSERT_EQ(sim_script_at(&sim_script, 20000000, noise, sizeof noise), 0);
    sleep_ms(20000);
    EXPECT_EQ(host_waiting(h), SIM_RX_QUEUE);
    EXPECT_EQ(sim_adapter.rx_dropped, 2 * sizeof noise - SIM_RX_QUEUE);
}

TEST_F(LineTest, BreakIsRecordedAndCarriesNoBytes) {
    attach_script();
    FT_HANDLE h = host_open();
    sleep_ms(5);
    ASSERT_EQ(d2xx.FT_SetBreakOn(h), FT_OK);
    sleep_ms(20);
    ASSERT_EQ(d2xx.FT_SetBreakOff(h), FT_OK);
    sleep_ms(20);
    ASSERT_EQ(sim_adapter.break_count, 1u);
    EXPECT_EQ(sim_adapter.breaks[0].start_us, 5000u);
    EXPECT_EQ(sim_adapter.breaks[0].end_us, 25000u);
    EXPECT_EQ(sim_script.breaks, 1u);
    EXPECT_EQ(sim_script.heard_count, 0u);
    EXPECT_EQ(host_waiting(h), 0u);
}

TEST_F(LineTest, SettingsAreAppliedOrRefused) {
    FT_HANDLE h = nullptr;
    sim_adapter.refuse = SIM_REFUSE_BAUD | SIM_REFUSE_LATENCY;
    ASSERT_EQ(d2xx.FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &h),
              FT_OK);
    EXPECT_EQ(d2xx.FT_SetFlowControl(h, FT_FLOW_NONE, 0, 0), FT_OK);
    EXPECT_EQ(d2xx.FT_SetDataCharacteristics(h, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
    EXPECT_NE(d2xx.FT_SetBaudRate(h, 38400), FT_OK);
    EXPECT_NE(d2xx.FT_SetLatencyTimer(h, 4), FT_OK);
    EXPECT_EQ(d2xx.FT_SetChars(h, 13, 1, 0, 0), FT_OK);
    EXPECT_EQ(sim_adapter.settings.baud, 9600u);
    EXPECT_EQ(sim_adapter.settings.latency_ms, 16);
    EXPECT_EQ(sim_adapter.settings.event_char, 13);
    EXPECT_TRUE(sim_adapter.settings.event_enabled);

    // At the wrong baud rate the device hears nothing; the echo still comes.
    attach_pinger();
    host_write(h, ping_frame());
    sleep_ms(30);
    EXPECT_EQ(sim_pinger.pings, 0u);
    EXPECT_EQ(host_read(h), ping_frame());
}

TEST_F(LineTest, DeviceListAndOpen) {
    sim_adapter.id_zero_builds = 2;
    FT_DEVICE_LIST_INFO_NODE node[2] = {};
    FT_DWORD ids[3] = {};
    for (FT_DWORD& id : ids) {
        FT_DWORD n = 0;
        ASSERT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
        ASSERT_EQ(n, 1u);
        n = 2;
        ASSERT_EQ(d2xx.FT_GetDeviceInfoList(node, &n), FT_OK);
        ASSERT_EQ(n, 1u);
        id = node[0].ID;
    }
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[1], 0u);
    EXPECT_EQ(ids[2], SIM_ADAPTER_ID);
    EXPECT_EQ(node[0].Type, FT_DEVICE_232R);
    EXPECT_STREQ(node[0].Description, "FT232R USB UART");
    EXPECT_EQ(sim_adapter.list_builds, 3u);

    FT_HANDLE h = nullptr;
    EXPECT_NE(d2xx.FT_OpenEx(const_cast<char*>("FT232R USB UAR"), FT_OPEN_BY_DESCRIPTION, &h),
              FT_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(d2xx.FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_SERIAL_NUMBER, &h),
              FT_OK);
    ASSERT_EQ(d2xx.FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &h),
              FT_OK);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(sim_adapter.opens, 1u);
    EXPECT_EQ(sim_adapter.open_failures, 2u);

    // A closed handle is dead for good, and a new open gets a new one.
    ASSERT_EQ(d2xx.FT_Close(h), FT_OK);
    FT_DWORD rx = 99, tx = 0, ev = 0;
    EXPECT_NE(d2xx.FT_GetStatus(h, &rx, &tx, &ev), FT_OK);
    EXPECT_EQ(rx, 0u);
    EXPECT_NE(d2xx.FT_Close(h), FT_OK);
    FT_HANDLE again = nullptr;
    ASSERT_EQ(d2xx.FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &again),
              FT_OK);
    EXPECT_NE(again, h);
    EXPECT_NE(d2xx.FT_SetBaudRate(h, 38400), FT_OK);
    EXPECT_EQ(d2xx.FT_SetBaudRate(again, 38400), FT_OK);
}

TEST_F(LineTest, ListFailuresAreCounted) {
    sim_adapter.list_build_failures = 1;
    sim_adapter.get_list_failures = 1;
    FT_DWORD n = 7;
    EXPECT_NE(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 1u);
    FT_DEVICE_LIST_INFO_NODE node = {};
    EXPECT_NE(d2xx.FT_GetDeviceInfoList(&node, &n), FT_OK);
    EXPECT_EQ(d2xx.FT_GetDeviceInfoList(&node, &n), FT_OK);
    EXPECT_EQ(node.ID, SIM_ADAPTER_ID);
}

// However the adapter goes away, the open handle fails from then on and the
// adapter is no longer listed.
TEST_F(LineTest, AdapterVanishes) {
    struct Case {
        const char* name;
        void (*arrange)();
        uint32_t bytes_taken; // of the 600-byte write made after 10 ms
        bool write_ok;
    };
    const Case cases[] = {
        {"while a write blocks", [] { sim_adapter.vanish_at_us = 50000; }, 600, false},
        {"after bytes written", [] { sim_adapter.vanish_after_bytes = 100; }, 100, false},
        {"pulled out", [] {}, 600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_reset();
        attach_pinger();
        c.arrange();
        FT_HANDLE h = host_open();
        sleep_ms(10);
        Bytes data(600, 0x22);
        FT_DWORD put = 0;
        FT_STATUS st = d2xx.FT_Write(h, data.data(), 600, &put);
        EXPECT_EQ(put, c.bytes_taken);
        EXPECT_EQ(st == FT_OK, c.write_ok);
        sleep_ms(100);
        if (sim_adapter.present)
            sim_adapter_unplug();
        EXPECT_FALSE(sim_adapter.present);
        EXPECT_EQ(sim_adapter.vanishes, 1u);

        FT_DWORD type = 0, id = 0;
        char serial[16], description[64];
        EXPECT_NE(d2xx.FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_OK);
        FT_DWORD rx = 5, tx = 0, ev = 0;
        EXPECT_NE(d2xx.FT_GetStatus(h, &rx, &tx, &ev), FT_OK);
        EXPECT_EQ(rx, 0u);
        EXPECT_NE(host_write(h, ping_frame()), FT_OK);
        FT_DWORD n = 9;
        EXPECT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
        EXPECT_EQ(n, 0u);
        FT_HANDLE other = nullptr;
        EXPECT_NE(
            d2xx.FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &other),
            FT_OK);

        // Plugged in again, it opens afresh; the old handle stays dead.
        sim_adapter_plug();
        d2xx.FT_Close(h);
        FT_HANDLE fresh = host_open();
        EXPECT_NE(fresh, h);
        EXPECT_NE(d2xx.FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_OK);
        EXPECT_EQ(d2xx.FT_GetDeviceInfo(fresh, &type, &id, serial, description, nullptr), FT_OK);
        EXPECT_EQ(id, SIM_ADAPTER_ID);
    }
}

TEST_F(LineTest, AdapterAppearsAtItsMoment) {
    sim_adapter.present = false;
    sim_adapter.appear_at_us = 300000;
    FT_DWORD n = 0;
    d2xx.FT_CreateDeviceInfoList(&n);
    EXPECT_EQ(n, 0u);
    sleep_ms(299);
    d2xx.FT_CreateDeviceInfoList(&n);
    EXPECT_EQ(n, 0u);
    sleep_ms(1);
    d2xx.FT_CreateDeviceInfoList(&n);
    EXPECT_EQ(n, 1u);
}

TEST_F(LineTest, ScriptAnswersRelativeToWhatItHeard) {
    attach_script();
    sim_adapter.echo = false;
    FT_HANDLE h = host_open(255);
    const uint8_t reply[] = {1, 2, 3};
    sim_script_after(&sim_script, 4, 2000, reply, 3);
    sleep_ms(7);
    host_write(h, Bytes{9, 9, 9, 9});
    uint64_t heard = sim_byte_end_us(7000, 3);
    sim_run_until_us(sim_byte_end_us(heard + 2000, 2) - 1);
    EXPECT_EQ(sim_rx_pending(), 2u);
    sim_run_until_us(sim_byte_end_us(heard + 2000, 2));
    EXPECT_EQ(sim_rx_pending(), 3u);
}

} // namespace
