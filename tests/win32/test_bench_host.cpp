// The bench's host on Windows with real station processes: fake_station.exe
// stands in for tavorin.exe --station, doing what FAKE_STATION says; the
// driver's list is the test's. A station's events reach the supervisor and
// the record; one that ends saying its cable was pulled waits for its
// adapter to be listed free, and is not started again before.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/d2xx.h"
#include "platform/win32/bench_host.h"
#include "platform/win32/wide_text.h"
#include "worker/program_state.h"

namespace {

std::vector<std::string> listed; // the serial numbers the driver lists free
std::vector<std::string> notes;  // what the supervisor said of station 0
WinBench* running = nullptr;

FT_STATUS FT_API count_listed(FT_DWORD* count) {
    *count = FT_DWORD(listed.size());
    return FT_OK;
}

FT_STATUS FT_API give_listed(FT_DEVICE_LIST_INFO_NODE* nodes, FT_DWORD* count) {
    for (size_t i = 0; i < listed.size() && i < *count; i++) {
        nodes[i] = {};
        nodes[i].Type = FT_DEVICE_232R;
        snprintf(nodes[i].SerialNumber, sizeof nodes[i].SerialNumber, "%s", listed[i].c_str());
        snprintf(nodes[i].Description, sizeof nodes[i].Description, "FT232R USB UART");
    }
    *count = FT_DWORD(listed.size());
    return FT_OK;
}

LRESULT CALLBACK bench_window(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_STATION_OUTPUT && running) {
        win_bench_output(running, reinterpret_cast<StationOutput*>(lparam));
        return 0;
    }
    return DefWindowProcW(w, message, wparam, lparam);
}

void note(const std::vector<Station>&, int index, const std::string& text) {
    if (index == 0)
        notes.push_back(text);
}

std::wstring fake_station() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"fake_station.exe";
}

class BenchHost : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_program_state();
        d2xx.FT_CreateDeviceInfoList = count_listed;
        d2xx.FT_GetDeviceInfoList = give_listed;
        listed.clear();
        notes.clear();
        WNDCLASSW wc = {};
        wc.lpfnWndProc = bench_window;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"bench host test";
        RegisterClassW(&wc);
        window = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               wc.hInstance, nullptr);
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        win_bench_finish(&bench);
        running = nullptr;
        DestroyWindow(window);
        SetEnvironmentVariableW(L"FAKE_STATION", nullptr);
        reset_program_state();
    }

    void begin(const StationsOptions& options, const std::string& station_does) {
        SetEnvironmentVariableW(L"FAKE_STATION", wide_of(station_does).c_str());
        StationsFrontEnd front_end = {};
        front_end.input_fd = -1;
        front_end.note = note;
        win_bench_begin(&bench, options, {}, front_end, window);
        bench.program = fake_station();
        running = &bench;
    }

    template <typename Done> bool pump_until(Done done) {
        DWORD start = GetTickCount();
        while (!done()) {
            if (GetTickCount() - start > 30000)
                return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
            win_bench_tick(&bench);
        }
        return true;
    }

    const Station& station() { return bench.bench.stations.at(0); }

    HWND window = nullptr;
    WinBench bench;
};

TEST_F(BenchHost, AStationsUnitReachesTheRecordAndOnceEndsTheBench) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::string record =
        utf8_of(temp) + "tavorin-host-" + std::to_string(GetCurrentProcessId()) + ".csv";
    DeleteFileW(wide_of(record).c_str());
    StationsOptions options;
    options.once = true;
    options.record_path = record;
    StationEvent outcome;
    outcome.kind = STATION_EVENT_OUTCOME;
    outcome.unit.outcome = UnitOutcome::updated;
    std::string line = encode_station_event(outcome);
    line.pop_back();
    ASSERT_EQ(line.find(' '), std::string::npos) << "one word for the stand-in: " << line;
    begin(options,
          "say {\"event\":\"append\",\"text\":\"USB_adapter_o.k.\"} say " + line + " exit 0");
    listed = {"FTA1"};
    win_bench_follow_adapters(&bench);
    ASSERT_EQ(bench.bench.stations.size(), 1u);
    ASSERT_TRUE(pump_until([&] { return bench_over(bench.bench); }));
    EXPECT_EQ(bench_exit_status(bench.bench), 0);
    EXPECT_EQ(station().log.lines[0], "USB_adapter_o.k.");
    EXPECT_EQ(station().counts[int(UnitOutcome::updated)], 1);
    std::ifstream in(wide_of(record).c_str(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Z,FTA1,FTA1,updated,"), std::string::npos) << text.str();
    in.close();
    DeleteFileW(wide_of(record).c_str());
}

TEST_F(BenchHost, AStationThatFoundItsCablePulledWaitsForItsAdapterListedFree) {
    begin(StationsOptions{}, "say USB_adapter_pulled_out exit 5");
    listed = {"FTA1"};
    win_bench_follow_adapters(&bench);
    ASSERT_EQ(bench.processes.size(), 1u);
    EXPECT_EQ(bench.processes[0].generation, 1u);
    listed = {};
    ASSERT_TRUE(pump_until([&] { return !station().life.process; }));
    EXPECT_EQ(station().life.state, StationState::removed);
    EXPECT_EQ(station().current, "USB_adapter_pulled_out");
    EXPECT_NE(std::find(notes.begin(), notes.end(), "Adapter pulled out"), notes.end());
    // Longer than the first restart's back-off, and the list read again.
    Sleep(UINT(RESTART_FIRST_MS) + 500);
    win_bench_tick(&bench);
    win_bench_follow_adapters(&bench);
    EXPECT_EQ(bench.processes[0].generation, 1u) << "started again without its adapter";
    EXPECT_EQ(station().life.state, StationState::removed);
    listed = {"FTA1"};
    win_bench_follow_adapters(&bench);
    EXPECT_EQ(bench.processes[0].generation, 2u);
    EXPECT_EQ(station().life.state, StationState::running);
    EXPECT_EQ(bench.bench.stations.size(), 1u);
}

} // namespace
