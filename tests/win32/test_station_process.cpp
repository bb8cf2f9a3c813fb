// A station's process on Windows, with a stand-in for the station
// (fake_station.exe, next to this test): its lines and their bound, its end
// and status, answers and the request to end, ending it outright, the job
// that ends every station with the bench, and pipes no other station holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/line_cutter.h"
#include "platform/win32/station_process.h"

namespace {

constexpr UINT WM_TEST_OUTPUT = WM_APP + 7;

// What the reader threads posted, as the bench's window would get it.
struct Heard {
    std::vector<std::string> lines;
    int cut = 0;
    bool ended = false;
    DWORD status = 0;
};
Heard heard[2];

LRESULT CALLBACK collect(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_TEST_OUTPUT)
        return DefWindowProcW(w, message, wparam, lparam);
    auto* out = reinterpret_cast<StationOutput*>(lparam);
    Heard& h = heard[out->index];
    h.lines.insert(h.lines.end(), out->lines.begin(), out->lines.end());
    h.cut += out->cut;
    if (out->ended) {
        h.ended = true;
        h.status = out->exit_code;
    }
    delete out;
    return 0;
}

std::wstring helper_path() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"fake_station.exe";
}

class StationProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        heard[0] = heard[1] = Heard{};
        WNDCLASSW wc = {};
        wc.lpfnWndProc = collect;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"station process test";
        RegisterClassW(&wc);
        window = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               wc.hInstance, nullptr);
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        for (StationProcess& p : processes) {
            station_stop(&p, true);
            if (p.process)
                WaitForSingleObject(p.process, 10000);
            station_release(&p);
        }
        DestroyWindow(window);
    }

    void start(int index, const std::vector<std::string>& args, HANDLE job = nullptr) {
        std::string error;
        std::wstring program = helper_path();
        ASSERT_TRUE(station_start(&processes[index], job, program,
                                  station_command_line(program, args), {window, WM_TEST_OUTPUT},
                                  index, &error))
            << error;
    }

    // Handles posted messages until `done` holds; false after a generous limit.
    template <typename Done> bool pump_until(Done done) {
        DWORD start = GetTickCount();
        while (!done()) {
            if (GetTickCount() - start > 30000)
                return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
        }
        return true;
    }

    bool ended(int index) {
        return pump_until([&] { return heard[index].ended; });
    }

    HWND window = nullptr;
    StationProcess processes[2];
};

TEST_F(StationProcessTest, OutputAndErrorComeAsLinesThenTheStatus) {
    start(0, {"fake", "say", "one", "err", "two", "say", "three\r", "tail", "four", "exit", "7"});
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(heard[0].lines, (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(heard[0].status, 7u);
    EXPECT_FALSE(processes[0].ended_outright);
}

TEST_F(StationProcessTest, AnOverlongLineIsCutAtTheBoundAndTheRestDropped) {
    start(0, {"fake", "long", std::to_string(STATION_LINE_MOST + 5000), "say", "after", "long",
              std::to_string(STATION_LINE_MOST)});
    ASSERT_TRUE(ended(0));
    ASSERT_EQ(heard[0].lines.size(), 3u);
    EXPECT_EQ(heard[0].lines[0], std::string(STATION_LINE_MOST, 'x'));
    EXPECT_EQ(heard[0].lines[1], "after");
    EXPECT_EQ(heard[0].lines[2].size(), STATION_LINE_MOST);
    EXPECT_EQ(heard[0].cut, 1);
}

TEST_F(StationProcessTest, AnswersReachTheStationAndTheEndLineEndsIt) {
    start(0, {"fake", "echo", "exit", "9"});
    station_write(&processes[0], "yes\n");
    ASSERT_TRUE(pump_until([] { return !heard[0].lines.empty(); }));
    EXPECT_EQ(heard[0].lines[0], "got yes");
    station_stop(&processes[0], false);
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(heard[0].status, 0u);
    EXPECT_FALSE(processes[0].ended_outright);
}

TEST_F(StationProcessTest, EndedOutrightItsEndIsReportedAsSuch) {
    start(0, {"fake", "say", "ready", "hold"});
    ASSERT_TRUE(pump_until([] { return !heard[0].lines.empty(); }));
    station_stop(&processes[0], true);
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(heard[0].status, STATION_TERMINATED);
    EXPECT_TRUE(processes[0].ended_outright);
}

TEST_F(StationProcessTest, ClosingTheJobEndsItsStations) {
    HANDLE job = station_job_open();
    ASSERT_NE(job, nullptr);
    start(0, {"fake", "say", "ready", "hold"}, job);
    ASSERT_TRUE(pump_until([] { return !heard[0].lines.empty(); }));
    CloseHandle(job);
    ASSERT_TRUE(ended(0));
    EXPECT_NE(heard[0].status, STILL_ACTIVE);
}

// A second station started later must not hold the first one's input open:
// when the bench lets go of it, the first sees the end of its input.
TEST_F(StationProcessTest, NoStationHoldsAnothersPipes) {
    start(0, {"fake", "echo", "exit", "3"});
    start(1, {"fake", "say", "ready", "hold"});
    ASSERT_TRUE(pump_until([] { return !heard[1].lines.empty(); }));
    CloseHandle(processes[0].answers);
    processes[0].answers = nullptr;
    ASSERT_TRUE(ended(0));
    EXPECT_EQ(heard[0].status, 3u);
    EXPECT_FALSE(heard[1].ended);
}

TEST(StationCommandLine, EachArgumentComesBackWholeFromTheSystemsSplit) {
    const std::vector<std::vector<std::string>> cases = {
        {"x", "--station", "FT1"},
        {"x", "with space", ""},
        {"x", "quote\"inside", "trailing\\", "back\\\\slashes\\\"quote"},
        {"x", "tab\there", "\\\\server\\share\\"},
    };
    for (const auto& args : cases) {
        std::wstring program = L"C:\\Program Files\\TAVORIN\\tavorin.exe";
        std::wstring line = station_command_line(program, args);
        int n = 0;
        LPWSTR* split = CommandLineToArgvW(line.c_str(), &n);
        ASSERT_NE(split, nullptr);
        ASSERT_EQ(size_t(n), args.size());
        EXPECT_EQ(std::wstring(split[0]), program);
        for (size_t i = 1; i < args.size(); i++) {
            char back[256];
            WideCharToMultiByte(CP_UTF8, 0, split[i], -1, back, sizeof back, nullptr, nullptr);
            EXPECT_EQ(std::string(back), args[i]) << "argument " << i;
        }
        LocalFree(split);
    }
}

} // namespace
