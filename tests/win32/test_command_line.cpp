// tavorin.exe's command line: nothing is the single window; the bench and a
// station are chosen by their options; what cannot go together is refused.
#include <gtest/gtest.h>

#include "adapter/adapter_link.h"
#include "adapter/d2xx.h"
#include "ui/win32/command_line.h"
#include "worker/program_state.h"

namespace {

TEST(CommandLine, ChoosesTheModeAndKeepsItsSettings) {
    struct Case {
        std::vector<std::string> args;
        ProgramMode mode;
        std::string serial;
        std::vector<std::string> prefixes;
        bool unattended, once;
        std::string record;
        int timeout;
    } cases[] = {
        {{"tavorin.exe"}, ProgramMode::window, "", {}, false, false, "", 0},
        {{"tavorin.exe", "--all"}, ProgramMode::bench, "", {}, false, false, "", 0},
        {{"tavorin.exe", "--all", "--serial", "FTA", "--serial=LAB", "--once", "--record",
          "C:\\units.csv"},
         ProgramMode::bench,
         "",
         {"FTA", "LAB"},
         false,
         true,
         "C:\\units.csv",
         0},
        {{"tavorin.exe", "--unattended"}, ProgramMode::bench, "", {}, true, false, "", 0},
        {{"tavorin.exe", "--record", "u.csv"},
         ProgramMode::bench,
         "",
         {},
         false,
         false,
         "u.csv",
         0},
        {{"tavorin.exe", "--all", "--station-timeout", "90"},
         ProgramMode::bench,
         "",
         {},
         false,
         false,
         "",
         90},
        {{"tavorin.exe", "--station", "FT8XK2QZ", "--once"},
         ProgramMode::station,
         "FT8XK2QZ",
         {},
         false,
         true,
         "",
         0},
        {{"tavorin.exe", "--station=A1", "--unattended"},
         ProgramMode::station,
         "A1",
         {},
         true,
         false,
         "",
         0},
        {{"tavorin.exe", "--all", "--help"}, ProgramMode::help, "", {}, false, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no options");
        ProgramOptions o;
        ASSERT_EQ(parse_program_options(c.args, &o), OptionsStatus::ok) << o.error;
        EXPECT_EQ(o.mode, c.mode);
        if (c.mode == ProgramMode::help)
            continue;
        EXPECT_EQ(o.station_serial, c.serial);
        EXPECT_EQ(o.prefixes, c.prefixes);
        EXPECT_EQ(o.unattended, c.unattended);
        EXPECT_EQ(o.once, c.once);
        EXPECT_EQ(o.record, c.record);
        EXPECT_EQ(o.station_timeout_s, c.timeout);
    }
}

TEST(CommandLine, RefusesWhatCannotBe) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"tavorin.exe", "--bogus"}, "unknown option: --bogus"},
        {{"tavorin.exe", "--all", "extra"}, "unexpected argument: extra"},
        {{"tavorin.exe", "--all", "--unattended", "--once"},
         "--unattended and --once cannot go together"},
        {{"tavorin.exe", "--station", "FT1", "--all"}, "--station runs one station"},
        {{"tavorin.exe", "--station", "FT1", "--record", "u.csv"}, "--station runs one station"},
        {{"tavorin.exe", "--station", "FT 1"}, "not a serial number: FT 1"},
        {{"tavorin.exe", "--station", "A234567890123456"}, "not a serial number"},
        {{"tavorin.exe", "--station"}, "unknown option"},
        {{"tavorin.exe", "--all", "--serial", ""}, "not a serial number prefix"},
        {{"tavorin.exe", "--all", "--station-timeout", "0"}, "not a number of seconds"},
        {{"tavorin.exe", "--all", "--station-timeout", "5s"}, "not a number of seconds"},
        {{"tavorin.exe", "--record", ""}, "--record needs a file"},
    };
    for (const Case& c : cases) {
        ProgramOptions o;
        EXPECT_EQ(parse_program_options(c.args, &o), OptionsStatus::bad_usage) << c.error;
        EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
    }
}

// What FT_OpenEx was asked for.
std::string opened_name;
FT_DWORD opened_how = 0;

FT_STATUS FT_API list_one(FT_DWORD* count) {
    *count = 1;
    return FT_OK;
}
FT_STATUS FT_API list_nodes(FT_DEVICE_LIST_INFO_NODE* nodes, FT_DWORD* count) {
    nodes[0] = {};
    nodes[0].ID = 0x04036001;
    *count = 1;
    return FT_OK;
}
FT_STATUS FT_API open_noted(void* name, FT_DWORD how, FT_HANDLE* handle) {
    opened_name = static_cast<const char*>(name);
    opened_how = how;
    *handle = reinterpret_cast<FT_HANDLE>(0x1234);
    return FT_OK;
}
FT_STATUS FT_API setting_ok(FT_HANDLE, uint16_t, uint8_t, uint8_t) {
    return FT_OK;
}
FT_STATUS FT_API data_ok(FT_HANDLE, uint8_t, uint8_t, uint8_t) {
    return FT_OK;
}
FT_STATUS FT_API baud_ok(FT_HANDLE, FT_DWORD) {
    return FT_OK;
}

TEST(AdapterOpen, AStationOpensItsAdapterBySerialNumberTheWindowByDescription) {
    reset_program_state();
    d2xx.FT_CreateDeviceInfoList = list_one;
    d2xx.FT_GetDeviceInfoList = list_nodes;
    d2xx.FT_OpenEx = open_noted;
    d2xx.FT_SetFlowControl = setting_ok;
    d2xx.FT_SetDataCharacteristics = data_ok;
    d2xx.FT_SetBaudRate = baud_ok;

    ASSERT_EQ(adapter_open(true), AdapterStatus::ok);
    EXPECT_EQ(opened_name, "FT232R USB UART");
    EXPECT_EQ(opened_how, FT_OPEN_BY_DESCRIPTION);

    ASSERT_TRUE(adapter_open_by_serial("FT8XK2QZ"));
    ASSERT_EQ(adapter_open(true), AdapterStatus::ok);
    EXPECT_EQ(opened_name, "FT8XK2QZ");
    EXPECT_EQ(opened_how, FT_OPEN_BY_SERIAL_NUMBER);

    EXPECT_FALSE(adapter_open_by_serial("A234567890123456")) << "sixteen characters";
    ASSERT_EQ(adapter_open(true), AdapterStatus::ok);
    EXPECT_EQ(opened_name, "FT8XK2QZ") << "a refused serial number changes nothing";

    adapter_link.handle = nullptr;
    reset_program_state();
}

} // namespace
