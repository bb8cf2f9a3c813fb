// The stand-in ftd2xx.dll serving a bench folder, under Wine: several
// adapters listed alike by every process, each opened by serial number in
// the process that simulates it, listed by the others as the vendor's
// driver lists an adapter open elsewhere; adapters plugged and pulled by
// rewriting the folder's list; a state file for each unit behind an adapter.
//
// The test loads the build's library itself, from the path it is given. It
// starts copies of itself as the other processes: `--hold SERIAL` opens that
// adapter, says "open STATUS", answers "status" with the status of
// FT_GetStatus on its handle, and closes it when its input ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "adapter/d2xx.h"
#include "sim/line_frames.h"
#include "sim/zt650.h"

namespace {

// Every process of the test, the first and the ones it starts, sees this.
const char SETTINGS[] = "profile=en;adapters=3;units=2;unplug_ms=300;replug_ms=300";

using GetDetail = FT_STATUS(FT_API*)(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type, FT_DWORD* id,
                                     FT_DWORD* location, void* serial, void* description,
                                     FT_HANDLE* handle);

D2xxTable ft = {};
GetDetail get_detail = nullptr;
std::string folder;
std::string library_path;

template <typename Operation> bool find(HMODULE library, const char* name, Operation& entry) {
    FARPROC found = GetProcAddress(library, name);
    entry = reinterpret_cast<Operation>(reinterpret_cast<void (*)()>(found));
    return found != nullptr;
}

bool load_driver() {
    HMODULE library = LoadLibraryA(library_path.c_str());
    if (!library)
        return false;
    return find(library, "FT_CreateDeviceInfoList", ft.FT_CreateDeviceInfoList) &&
           find(library, "FT_GetDeviceInfoList", ft.FT_GetDeviceInfoList) &&
           find(library, "FT_GetDeviceInfoDetail", get_detail) &&
           find(library, "FT_OpenEx", ft.FT_OpenEx) &&
           find(library, "FT_SetDataCharacteristics", ft.FT_SetDataCharacteristics) &&
           find(library, "FT_SetBaudRate", ft.FT_SetBaudRate) &&
           find(library, "FT_GetStatus", ft.FT_GetStatus) && find(library, "FT_Read", ft.FT_Read) &&
           find(library, "FT_Write", ft.FT_Write) &&
           find(library, "FT_GetDeviceInfo", ft.FT_GetDeviceInfo) &&
           find(library, "FT_Close", ft.FT_Close);
}

// --- The folder's list of adapters and the units' state files.

void plug(const std::vector<std::string>& serials) {
    std::string fresh = folder + "\\plugged.new";
    {
        std::ofstream out(fresh, std::ios::binary);
        for (const std::string& s : serials)
            out << s << "\n";
    }
    // Replaced whole, as the folder's description asks.
    MoveFileExA(fresh.c_str(), (folder + "\\plugged").c_str(), MOVEFILE_REPLACE_EXISTING);
}

void plug_as_set_up() {
    DeleteFileA((folder + "\\plugged").c_str());
}

using State = std::map<std::string, std::string>;

State unit_state(const std::string& serial, int unit) {
    State state;
    std::ifstream in(folder + "\\" + serial + "." + std::to_string(unit) + ".state");
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            state[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return state;
}

bool unit_state_exists(const std::string& serial, int unit) {
    return !unit_state(serial, unit).empty();
}

// Polls until `done` holds, for at most `seconds`.
bool eventually(const std::function<bool()>& done, int seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        Sleep(10);
    }
    return true;
}

// --- The device list as a process sees it.

std::vector<FT_DEVICE_LIST_INFO_NODE> device_list() {
    FT_DWORD n = 0;
    EXPECT_EQ(ft.FT_CreateDeviceInfoList(&n), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(n + 1);
    FT_DWORD listed = n;
    EXPECT_EQ(ft.FT_GetDeviceInfoList(nodes.data(), &listed), FT_OK);
    EXPECT_EQ(listed, n);
    nodes.resize(listed);
    return nodes;
}

std::vector<std::string> serials(const std::vector<FT_DEVICE_LIST_INFO_NODE>& nodes) {
    std::vector<std::string> out;
    for (const FT_DEVICE_LIST_INFO_NODE& n : nodes)
        out.push_back(n.SerialNumber);
    return out;
}

FT_HANDLE open_serial(const char* serial, FT_STATUS* status = nullptr) {
    FT_HANDLE h = nullptr;
    FT_STATUS st = ft.FT_OpenEx(const_cast<char*>(serial), FT_OPEN_BY_SERIAL_NUMBER, &h);
    if (status)
        *status = st;
    return st == FT_OK ? h : nullptr;
}

// --- The line behind an open adapter.

void line_up(FT_HANDLE h) {
    ASSERT_EQ(ft.FT_SetBaudRate(h, 38400), FT_OK);
    ASSERT_EQ(ft.FT_SetDataCharacteristics(h, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
}

// What comes back within `ms` after writing `bytes` (the echo first).
std::vector<uint8_t> exchange(FT_HANDLE h, const uint8_t* bytes, uint32_t count, uint32_t want,
                              int ms) {
    std::vector<uint8_t> got;
    FT_DWORD put = 0;
    if (ft.FT_Write(h, const_cast<uint8_t*>(bytes), count, &put) != FT_OK)
        return got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        FT_DWORD waiting = 0, tx = 0, events = 0;
        if (ft.FT_GetStatus(h, &waiting, &tx, &events) != FT_OK)
            break;
        if (waiting == 0) {
            Sleep(1);
            continue;
        }
        uint8_t buffer[256];
        FT_DWORD n = 0;
        ft.FT_Read(h, buffer, waiting < sizeof buffer ? waiting : sizeof buffer, &n);
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

bool ping_answered(FT_HANDLE h) {
    std::vector<uint8_t> got = exchange(h, SIM_PING, sizeof SIM_PING, 8, 300);
    return got.size() >= 8 && memcmp(got.data() + 5, SIM_PING_ANSWER, 3) == 0;
}

void identify(FT_HANDLE h) {
    uint8_t frame[16];
    uint32_t n = sim_build_request(0x5A, ZT650_IDENTIFY, nullptr, 0, frame);
    exchange(h, frame, n, n + 5, 300);
}

// --- Another process holding an adapter.

class Holder {
  public:
    // Starts `--hold serial`; false when the process could not be started.
    bool start(const char* serial) {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE child_in = nullptr, child_out = nullptr;
        if (!CreatePipe(&child_in, &to_child_, &inherit, 0) ||
            !CreatePipe(&from_child_, &child_out, &inherit, 0))
            return false;
        SetHandleInformation(to_child_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(from_child_, HANDLE_FLAG_INHERIT, 0);
        char self[MAX_PATH];
        GetModuleFileNameA(nullptr, self, sizeof self);
        std::string command =
            std::string("\"") + self + "\" --hold " + serial + " \"" + library_path + "\"";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = child_in;
        si.hStdOutput = child_out;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &si, &process_);
        CloseHandle(child_in);
        CloseHandle(child_out);
        return started;
    }

    // The child's next line, waited for at most ten seconds.
    std::string line() {
        std::string text;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            DWORD available = 0;
            if (!PeekNamedPipe(from_child_, nullptr, 0, nullptr, &available, nullptr))
                break;
            if (available == 0) {
                Sleep(5);
                continue;
            }
            char c;
            DWORD n = 0;
            if (!ReadFile(from_child_, &c, 1, &n, nullptr) || n == 0)
                break;
            if (c == '\n')
                return text;
            if (c != '\r') // its output is text: lines end in CR LF
                text += c;
        }
        return text;
    }

    std::string ask(const char* question) {
        DWORD n = 0;
        std::string text = std::string(question) + "\n";
        WriteFile(to_child_, text.data(), DWORD(text.size()), &n, nullptr);
        return line();
    }

    // Ends its input: it closes the adapter and ends.
    void release() {
        if (to_child_)
            CloseHandle(to_child_);
        to_child_ = nullptr;
        if (process_.hProcess)
            WaitForSingleObject(process_.hProcess, 10000);
    }

    // Ends it at once, as a crash would.
    void kill() {
        TerminateProcess(process_.hProcess, 9);
        WaitForSingleObject(process_.hProcess, 10000);
    }

    ~Holder() {
        release();
        for (HANDLE h : {from_child_, process_.hProcess, process_.hThread})
            if (h)
                CloseHandle(h);
    }

  private:
    HANDLE to_child_ = nullptr, from_child_ = nullptr;
    PROCESS_INFORMATION process_ = {};
};

int hold(const char* serial) {
    if (!load_driver())
        return 2;
    FT_STATUS status = FT_OTHER_ERROR;
    FT_HANDLE h = open_serial(serial, &status);
    printf("open %u\n", status);
    fflush(stdout);
    char question[64];
    while (fgets(question, sizeof question, stdin)) {
        FT_DWORD rx = 0, tx = 0, events = 0;
        printf("status %u\n", ft.FT_GetStatus(h, &rx, &tx, &events));
        fflush(stdout);
    }
    if (h)
        ft.FT_Close(h);
    return 0;
}

// --- The tests.

class StandinFolder : public ::testing::Test {
  protected:
    void TearDown() override {
        for (FT_HANDLE h : opened)
            ft.FT_Close(h);
    }
    FT_HANDLE keep(FT_HANDLE h) {
        if (h)
            opened.push_back(h);
        return h;
    }
    std::vector<FT_HANDLE> opened;
};

TEST_F(StandinFolder, ListsTheAdaptersPluggedInWithTheirSerialNumbers) {
    struct Case {
        const char* name;
        std::vector<std::string> file; // empty: no list in the folder
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"as set up", {}, {"TVSIM001", "TVSIM002", "TVSIM003"}},
        {"the folder's list, in its order", {"BENCH-7", "TVSIM002"}, {"BENCH-7", "TVSIM002"}},
        {"lines that cannot be serial numbers passed over",
         {"TVSIM001", "two words", "", "SIXTEEN-CHARS-XX", "TV/SIM", "TVSIM003"},
         {"TVSIM001", "TVSIM003"}},
        {"nothing plugged in", {""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file.empty())
            plug_as_set_up();
        else
            plug(c.file);
        std::vector<FT_DEVICE_LIST_INFO_NODE> nodes = device_list();
        ASSERT_EQ(serials(nodes), c.listed);
        for (size_t i = 0; i < nodes.size(); i++) {
            const FT_DEVICE_LIST_INFO_NODE& n = nodes[i];
            EXPECT_EQ(n.Flags, 0u);
            EXPECT_EQ(n.Type, FT_DEVICE_232R);
            EXPECT_EQ(n.ID, 0x04036001u);
            EXPECT_STREQ(n.Description, "FT232R USB UART");
            EXPECT_EQ(n.ftHandle, nullptr);
            EXPECT_NE(n.LocId, 0u);
            if (i > 0) {
                EXPECT_NE(n.LocId, nodes[i - 1].LocId);
            }

            // One entry at a time, the same.
            FT_DWORD flags = 9, type = 0, id = 0, location = 0;
            char serial[16] = "?", description[64] = "?";
            FT_HANDLE handle = &flags;
            ASSERT_EQ(get_detail(FT_DWORD(i), &flags, &type, &id, &location, serial, description,
                                 &handle),
                      FT_OK);
            EXPECT_EQ(flags, n.Flags);
            EXPECT_EQ(type, n.Type);
            EXPECT_EQ(id, n.ID);
            EXPECT_EQ(location, n.LocId);
            EXPECT_STREQ(serial, n.SerialNumber);
            EXPECT_STREQ(description, n.Description);
            EXPECT_EQ(handle, nullptr);
        }
        FT_DWORD flags = 0;
        EXPECT_EQ(get_detail(FT_DWORD(nodes.size()), &flags, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
                  FT_DEVICE_NOT_FOUND);
    }
}

TEST_F(StandinFolder, AnAdapterOpenInAnotherProcessIsListedOpenWithNothingElse) {
    plug_as_set_up();
    Holder other;
    ASSERT_TRUE(other.start("TVSIM002"));
    ASSERT_EQ(other.line(), "open 0");

    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes = device_list();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_STREQ(nodes[0].SerialNumber, "TVSIM001");
    EXPECT_EQ(nodes[0].Flags, 0u);
    const FT_DEVICE_LIST_INFO_NODE& open = nodes[1];
    EXPECT_EQ(open.Flags, 1u);
    EXPECT_EQ(open.Type, 0u);
    EXPECT_EQ(open.ID, 0u);
    EXPECT_EQ(open.LocId, 0u);
    EXPECT_STREQ(open.SerialNumber, "");
    EXPECT_STREQ(open.Description, "");
    EXPECT_EQ(open.ftHandle, nullptr);
    EXPECT_STREQ(nodes[2].SerialNumber, "TVSIM003");
    EXPECT_EQ(nodes[2].Flags, 0u);
    FT_DWORD flags = 0;
    char serial[16] = "?";
    ASSERT_EQ(get_detail(1, &flags, nullptr, nullptr, nullptr, serial, nullptr, nullptr), FT_OK);
    EXPECT_EQ(flags, 1u);
    EXPECT_STREQ(serial, "");

    // It cannot be opened here too; by description the first free one is.
    FT_STATUS status = FT_OK;
    EXPECT_EQ(open_serial("TVSIM002", &status), nullptr);
    EXPECT_EQ(status, FT_DEVICE_NOT_OPENED);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(ft.FT_OpenEx(const_cast<char*>("FT232R USB UART"), FT_OPEN_BY_DESCRIPTION, &h),
              FT_OK);
    keep(h);
    char opened_serial[16] = "";
    EXPECT_EQ(ft.FT_GetDeviceInfo(h, nullptr, nullptr, opened_serial, nullptr, nullptr), FT_OK);
    EXPECT_STREQ(opened_serial, "TVSIM001");

    // Closed there, it is listed in full again.
    other.release();
    nodes = device_list();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[1].Flags, 0u);
    EXPECT_STREQ(nodes[1].SerialNumber, "TVSIM002");
}

TEST_F(StandinFolder, AnAdapterOfAProcessThatDiesIsFreeAgain) {
    plug({"CRASH1"});
    Holder other;
    ASSERT_TRUE(other.start("CRASH1"));
    ASSERT_EQ(other.line(), "open 0");
    ASSERT_EQ(device_list()[0].Flags, 1u);
    other.kill();
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes = device_list();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].Flags, 0u);
    EXPECT_STREQ(nodes[0].SerialNumber, "CRASH1");
    EXPECT_NE(keep(open_serial("CRASH1")), nullptr);
}

TEST_F(StandinFolder, AnAdapterOpenHereIsListedWithItsHandle) {
    plug_as_set_up();
    FT_HANDLE h = keep(open_serial("TVSIM003"));
    ASSERT_NE(h, nullptr);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes = device_list();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[2].Flags, 1u);
    EXPECT_STREQ(nodes[2].SerialNumber, "TVSIM003");
    EXPECT_STREQ(nodes[2].Description, "FT232R USB UART");
    EXPECT_EQ(nodes[2].LocId, 0u);
    EXPECT_EQ(nodes[2].ftHandle, h);

    FT_DWORD type = 0, id = 0;
    char serial[16] = "", description[64] = "";
    ASSERT_EQ(ft.FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(type, FT_DEVICE_232R);
    EXPECT_STREQ(serial, "TVSIM003");
    EXPECT_STREQ(description, "FT232R USB UART");

    struct Refusal {
        const char* what;
        void* arg;
        FT_DWORD flags;
        FT_STATUS status;
    };
    const Refusal refusals[] = {
        {"open already", const_cast<char*>("TVSIM003"), FT_OPEN_BY_SERIAL_NUMBER,
         FT_DEVICE_NOT_OPENED},
        {"not plugged in", const_cast<char*>("TVSIM009"), FT_OPEN_BY_SERIAL_NUMBER,
         FT_DEVICE_NOT_FOUND},
        {"another description", const_cast<char*>("FT230X Basic UART"), FT_OPEN_BY_DESCRIPTION,
         FT_DEVICE_NOT_FOUND},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        FT_HANDLE other = &type;
        EXPECT_EQ(ft.FT_OpenEx(r.arg, r.flags, &other), r.status);
        EXPECT_EQ(other, nullptr);
    }

    ASSERT_EQ(ft.FT_Close(h), FT_OK);
    opened.clear();
    nodes = device_list();
    EXPECT_EQ(nodes[2].Flags, 0u);
    EXPECT_NE(nodes[2].LocId, 0u);
    EXPECT_EQ(nodes[2].ftHandle, nullptr);
}

TEST_F(StandinFolder, PullingAdaptersShrinksTheListAndFailsTheirOpenHandles) {
    plug({"PULL1", "PULL2", "PULL3"});
    FT_HANDLE h = keep(open_serial("PULL3"));
    ASSERT_NE(h, nullptr);
    line_up(h);
    EXPECT_TRUE(ping_answered(h));
    Holder other;
    ASSERT_TRUE(other.start("PULL2"));
    ASSERT_EQ(other.line(), "open 0");
    ASSERT_EQ(other.ask("status"), "status 0");

    // Another adapter pulled: the list shrinks, the open handles carry on.
    plug({"PULL2", "PULL3"});
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes = device_list();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].Flags, 1u);
    EXPECT_STREQ(nodes[0].SerialNumber, "");
    EXPECT_STREQ(nodes[1].SerialNumber, "PULL3");
    EXPECT_TRUE(ping_answered(h));
    EXPECT_EQ(other.ask("status"), "status 0");

    // Both open ones pulled: every call on their handles fails, here and
    // in the other process, and the list is empty.
    plug({});
    FT_DWORD rx = 0, tx = 0, events = 0;
    EXPECT_TRUE(eventually([&] { return ft.FT_GetStatus(h, &rx, &tx, &events) != FT_OK; }));
    EXPECT_EQ(ft.FT_GetStatus(h, &rx, &tx, &events), FT_IO_ERROR);
    FT_DWORD put = 0;
    EXPECT_NE(ft.FT_Write(h, const_cast<uint8_t*>(SIM_PING), 5, &put), FT_OK);
    EXPECT_NE(ft.FT_GetDeviceInfo(h, nullptr, nullptr, nullptr, nullptr, nullptr), FT_OK);
    EXPECT_TRUE(eventually([&] { return other.ask("status") != "status 0"; }));
    EXPECT_EQ(other.ask("status"), "status 4");
    EXPECT_TRUE(device_list().empty());
    ft.FT_Close(h);
    opened.clear();

    // Plugged in again: listed free although the other process still holds
    // its dead handle, and opened here the same unit answers again.
    plug({"PULL2", "PULL3"});
    nodes = device_list();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].Flags, 0u);
    EXPECT_STREQ(nodes[0].SerialNumber, "PULL2");
    EXPECT_EQ(nodes[1].Flags, 0u);
    h = keep(open_serial("PULL3"));
    ASSERT_NE(h, nullptr);
    line_up(h);
    EXPECT_TRUE(ping_answered(h));
    EXPECT_FALSE(unit_state_exists("PULL3", 2));
}

TEST_F(StandinFolder, EachUnitBehindAnAdapterHasItsStateFile) {
    plug({"UNITS1"});
    FT_HANDLE h = keep(open_serial("UNITS1"));
    ASSERT_NE(h, nullptr);
    line_up(h);
    identify(h);
    ASSERT_TRUE(eventually([] { return unit_state("UNITS1", 1)["unit.frames.identify"] == "1"; }));
    State first = unit_state("UNITS1", 1);
    EXPECT_EQ(first["units"], "1");
    EXPECT_EQ(first["plugged"], "1");
    EXPECT_EQ(first["profile"], "en");
    EXPECT_EQ(first["unit.image_committed"], "0");

    // Pinged on and on: the operator takes the unit away and brings the
    // second and last, then takes that away too.
    ASSERT_TRUE(eventually(
        [&] {
            ping_answered(h);
            return unit_state("UNITS1", 2)["plugged"] == "0";
        },
        20));
    Sleep(1000); // more than the operator takes to bring another unit
    EXPECT_FALSE(ping_answered(h));
    EXPECT_FALSE(unit_state_exists("UNITS1", 3));

    first = unit_state("UNITS1", 1);
    EXPECT_EQ(first["plugged"], "0");
    EXPECT_EQ(first["unit.frames.identify"], "1");
    State second = unit_state("UNITS1", 2);
    EXPECT_EQ(second["units"], "2");
    EXPECT_EQ(second["unit.frames.identify"], "0");
    EXPECT_EQ(std::stoul(second["unit.id_a"]), std::stoul(first["unit.id_a"]) + 1);
}

TEST_F(StandinFolder, AnotherProcessGoesOnWithTheNextUnit) {
    plug({"UNITS2"});
    FT_HANDLE h = open_serial("UNITS2");
    ASSERT_NE(h, nullptr);
    line_up(h);
    identify(h);
    ASSERT_TRUE(eventually([] { return unit_state("UNITS2", 1)["unit.frames.identify"] == "1"; }));
    ASSERT_EQ(ft.FT_Close(h), FT_OK);

    Holder other;
    ASSERT_TRUE(other.start("UNITS2"));
    ASSERT_EQ(other.line(), "open 0");
    State second = unit_state("UNITS2", 2);
    EXPECT_EQ(second["units"], "2");
    EXPECT_EQ(second["plugged"], "1");
    State first = unit_state("UNITS2", 1);
    EXPECT_EQ(first["unit.frames.identify"], "1");
    EXPECT_EQ(std::stoul(second["unit.id_a"]), std::stoul(first["unit.id_a"]) + 1);
}

// For the library in this process (the C runtime's copy) and for the
// processes it starts (the system's).
void set_variable(const char* name, const std::string& value) {
    std::string pair = std::string(name) + "=" + value;
    _putenv(pair.c_str());
    SetEnvironmentVariableA(name, value.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--hold") == 0) {
        library_path = argv[3];
        return hold(argv[2]);
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: ftd2xx_standin_tests PATH-OF-FTD2XX.DLL\n");
        return 2;
    }
    library_path = argv[1];

    // A fresh folder beside the test for each run.
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::filesystem::path place = std::filesystem::path(self).parent_path() / "standin_folder";
    std::filesystem::remove_all(place);
    std::filesystem::create_directories(place);
    folder = place.string();
    set_variable("TAVORIN_STANDIN_DIR", folder);
    set_variable("TAVORIN_STANDIN", SETTINGS);
    if (!load_driver()) {
        fprintf(stderr, "%s, or an operation of it, not found\n", library_path.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
