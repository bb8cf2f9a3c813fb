#include "ui/win32/station_mode.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "adapter/adapter_link.h"
#include "adapter/d2xx.h"
#include "adapter/d2xx_dll.h"
#include "platform/clock.h"
#include "platform/win32/line_cutter.h"
#include "platform/win32/station_process.h"
#include "stations/event_stream.h"
#include "stations/station_side.h"
#include "stations/supervisor.h"
#include "status/status_log.h"
#include "worker/cycle_report.h"
#include "worker/ui_hooks.h"
#include "worker/update_cycle.h"
#include "worker/worker_settings.h"

namespace {

// Wakes the main thread: the worker posted Exit, "end" came, the adapter is gone.
HANDLE wake = nullptr;
std::atomic<bool> exit_requested{false};
std::atomic<bool> end_asked{false};
std::atomic<bool> adapter_pulled{false};

// --- The event stream on standard output, one whole line at a time.

HANDLE events_out = nullptr;
// Held while a line is written, so that the end of the program never cuts one.
std::timed_mutex output_lock;

void write_out(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        DWORD n = 0;
        if (!WriteFile(events_out, line.data() + done, DWORD(line.size() - done), &n, nullptr) ||
            n == 0)
            return; // nobody reads any more: the bench is gone
        done += n;
    }
}

void write_event_line(const std::string& line) {
    std::lock_guard<std::timed_mutex> hold(output_lock);
    write_out(line);
}

void put_text(StationEventKind kind, const char* text) {
    StationEvent e;
    e.kind = kind;
    e.text = text;
    write_event_line(encode_station_event(e));
}

// --- Standard input: answers, and "end".

std::mutex input_lock;
std::condition_variable input_ready;
std::deque<std::string> answers;
bool input_closed = false;

std::string trimmed(const std::string& line) {
    size_t from = line.find_first_not_of(" \t\r");
    if (from == std::string::npos)
        return "";
    size_t to = line.find_last_not_of(" \t\r");
    return line.substr(from, to - from + 1);
}

void take_input_line(const std::string& line) {
    if (trimmed(line) == "end") {
        end_asked = true;
        SetEvent(wake);
        return;
    }
    std::lock_guard<std::mutex> hold(input_lock);
    answers.push_back(line);
    input_ready.notify_all();
}

DWORD WINAPI read_input(void*) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    LineCutter cutter;
    std::vector<std::string> lines;
    char buffer[512];
    for (;;) {
        DWORD got = 0;
        if (!in || in == INVALID_HANDLE_VALUE ||
            !ReadFile(in, buffer, sizeof buffer, &got, nullptr) || got == 0)
            break;
        lines.clear();
        line_cutter_add(&cutter, buffer, got, &lines, nullptr);
        for (const std::string& line : lines)
            take_input_line(line);
    }
    lines.clear();
    line_cutter_finish(&cutter, &lines);
    for (const std::string& line : lines)
        take_input_line(line);
    std::lock_guard<std::mutex> hold(input_lock);
    input_closed = true;
    input_ready.notify_all();
    return 0;
}

// The next answer line; none once the input has ended.
std::optional<std::string> next_answer() {
    std::unique_lock<std::mutex> hold(input_lock);
    input_ready.wait(hold, [] { return !answers.empty() || input_closed; });
    if (answers.empty())
        return std::nullopt;
    std::string line = answers.front();
    answers.pop_front();
    return line;
}

// The next answer line for a box; false once the input has ended.
bool read_answer(std::string* line) {
    std::optional<std::string> next = next_answer();
    if (!next)
        return false;
    *line = *next;
    return true;
}

void post_exit() {
    exit_requested = true;
    SetEvent(wake);
}

void no_repaint() {}

// --- Telling the bench that the worker is not stuck. The worker reads the
// clock all the time while it works, waits or searches; one stuck in a
// driver call does not. Waiting for a box's answer is not being stuck.

// Never waits long for a worker that is itself stuck writing.
void tell_alive() {
    if (!station_alive_due())
        return;
    StationEvent e;
    e.kind = STATION_EVENT_ALIVE;
    std::string line = encode_station_event(e);
    if (!output_lock.try_lock_for(std::chrono::milliseconds(100)))
        return;
    write_out(line);
    output_lock.unlock();
}

// --- The adapter pulled out, as the station's own driver calls find it.

D2xxTable driver;
char station_serial[16];

// Whether the driver lists an adapter under the station's serial number. An
// adapter open in another program is listed without one. A list that cannot
// be built tells nothing: the adapter is taken to be there.
bool serial_listed() {
    FT_DWORD count = 0;
    if (driver.FT_CreateDeviceInfoList(&count) != FT_OK)
        return true;
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count > 0 ? count : 1);
    FT_DWORD listed = count;
    if (count > 0 && driver.FT_GetDeviceInfoList(nodes.data(), &listed) != FT_OK)
        return true;
    for (FT_DWORD i = 0; i < count && i < listed; i++) {
        if (strncmp(nodes[i].SerialNumber, station_serial, sizeof nodes[i].SerialNumber) == 0)
            return true;
    }
    return false;
}

FT_STATUS FT_API watched_open(void* name, FT_DWORD how, FT_HANDLE* handle) {
    FT_STATUS status = driver.FT_OpenEx(name, how, handle);
    if (status != FT_OK && how == FT_OPEN_BY_SERIAL_NUMBER && !adapter_pulled && !serial_listed()) {
        put_text(STATION_EVENT_APPEND, "USB adapter pulled out");
        adapter_pulled = true;
        SetEvent(wake);
    }
    return status;
}

[[noreturn]] void end_station(int status) {
    // Every line is written while the lock is held, so once it is ours
    // there is nothing left half written. A bench that stopped reading
    // keeps it for ever: the station ends all the same.
    if (output_lock.try_lock_for(std::chrono::milliseconds(300)))
        output_lock.unlock();
    ExitProcess(UINT(status));
}

DWORD WINAPI worker_thread(void*) {
    worker_main();
    return 0;
}

} // namespace

void run_station_mode(const ProgramOptions& options) {
    events_out = GetStdHandle(STD_OUTPUT_HANDLE);
    wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    snprintf(station_serial, sizeof station_serial, "%s", options.station_serial.c_str());
    adapter_open_by_serial(station_serial);
    if (d2xx_load_library() == LibraryLoad::loaded) {
        driver = d2xx;
        d2xx.FT_OpenEx = watched_open;
    } else {
        adapter_driver_missing = d2xx_library_problem;
    }

    worker_settings.unattended = options.unattended;
    worker_settings.one_unit = options.once;
    // A station proves what each unit runs: its identity read back after the
    // commit.
    worker_settings.verify_after_commit = true;
    log_listener.request_repaint = no_repaint;
    ui_hooks.post_exit = post_exit;
    station_side_install({write_event_line, read_answer});
    log_clear();

    HANDLE input = CreateThread(nullptr, 0, read_input, nullptr, 0, nullptr);
    HANDLE worker = CreateThread(nullptr, 0, worker_thread, nullptr, 0, nullptr);
    if (!input || !worker) {
        const char text[] = "tavorin: cannot start the station's threads\n";
        DWORD n = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(strlen(text)), &n, nullptr);
        ExitProcess(EXIT_ONCE_FAILED);
    }
    DWORD last_alive = GetTickCount();
    for (;;) {
        WaitForSingleObject(wake, 1000);
        if (adapter_pulled)
            end_station(int(STATION_ADAPTER_PULLED));
        if (end_asked)
            end_station(0);
        if (exit_requested)
            end_station(options.once ? station_one_unit_status() : 0);
        if (GetTickCount() - last_alive >= DWORD(STATION_HEARTBEAT_MS)) {
            last_alive = GetTickCount();
            tell_alive();
        }
    }
}
