// The driver-library loader, run under Wine: the stand-in ftd2xx.dll sits
// next to this test (copied there by the build), as does a library that lacks
// one operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/adapter_link.h"
#include "adapter/d2xx.h"
#include "adapter/d2xx_dll.h"
#include "link/device_presence.h"
#include "status/status_log.h"
#include "worker/program_state.h"

namespace {

std::vector<std::string> log_lines() {
    char copy[LOG_LINES][LOG_LINE_SIZE];
    log_snapshot(copy);
    std::vector<std::string> out;
    for (int i = 0; i < status_log.count; i++)
        out.push_back(copy[i]);
    return out;
}

bool table_is_absent() {
    return d2xx.FT_CreateDeviceInfoList == d2xx_absent.FT_CreateDeviceInfoList &&
           d2xx.FT_GetDeviceInfo == d2xx_absent.FT_GetDeviceInfo &&
           d2xx.FT_Close == d2xx_absent.FT_Close;
}

class D2xxDll : public ::testing::Test {
  protected:
    void SetUp() override { reset_program_state(); }
    void TearDown() override {
        adapter_close();
        reset_program_state();
    }
};

TEST_F(D2xxDll, StandInLibraryFillsTheTableAndCarriesTheLine) {
    ASSERT_EQ(d2xx_load_library(), LibraryLoad::loaded) << d2xx_library_problem;
    EXPECT_FALSE(table_is_absent());
    EXPECT_STREQ(d2xx_library_problem, "");

    FT_DWORD n = 0;
    ASSERT_EQ(d2xx.FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 1u);

    // Opening, setting the line up, a break, and a ping answered through the
    // library's own __stdcall entry points.
    ASSERT_EQ(adapter_open(false), AdapterStatus::ok);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"USB adapter o.k."});
    adapter_tune();
    adapter_break_pulse();
    EXPECT_EQ(log_lines().size(), 1u);
    int answered = 0;
    for (int i = 0; i < 3; i++)
        answered += ping_device() == LinkStatus::ok;
    EXPECT_GE(answered, 1);
}

TEST_F(D2xxDll, MissingLibraryLeavesTheTableAndSaysSo) {
    EXPECT_EQ(d2xx_load_library("no_such_driver.dll"), LibraryLoad::library_missing);
    EXPECT_TRUE(table_is_absent());
    EXPECT_STREQ(d2xx_library_problem, "Driver library no_such_driver.dll not installed");
}

TEST_F(D2xxDll, LibraryLackingAnOperationIsRefusedWhole) {
    EXPECT_EQ(d2xx_load_library("ftd2xx_partial.dll"), LibraryLoad::operation_missing);
    EXPECT_TRUE(table_is_absent());
    EXPECT_STREQ(d2xx_library_problem,
                 "Driver library ftd2xx_partial.dll unusable: FT_GetDeviceInfo missing");
}

// Without a driver library the device list cannot be built: the log says why,
// once per verbose open, instead of the list error; a quiet open says nothing.
TEST_F(D2xxDll, MissingDriverIsReportedInsteadOfTheListError) {
    struct Case {
        const char* missing;
        bool quiet;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"Driver library ftd2xx.dll not installed",
         false,
         {"Driver library ftd2xx.dll not installed"}},
        {"Driver library ftd2xx.dll not installed", true, {}},
        {nullptr, false, {"Error USB adapter invalid"}},
        {nullptr, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.missing ? "missing" : "present") << " quiet " << c.quiet);
        log_clear();
        adapter_driver_missing = c.missing;
        EXPECT_EQ(adapter_open(c.quiet), AdapterStatus::list_failed);
        EXPECT_EQ(log_lines(), c.lines);
        EXPECT_EQ(adapter_link.handle, nullptr);
    }
}

} // namespace
