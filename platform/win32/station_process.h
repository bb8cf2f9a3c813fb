// One station's process on Windows: this program started again as a
// station, its standard output and error on a pipe that a thread of its own
// reads, its standard input on a pipe the bench writes its answers to. The
// thread posts what it reads, in whole lines, to the bench's window, and
// then the process's end; the window thread does everything else.
//
// Windows has no SIGTERM: the bench asks a station to end with the line
// "end" on its standard input (the station takes it as "end now") and ends
// it outright with TerminateProcess. Every station runs in the bench's job
// object, which ends them all when the bench ends, however it ends.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// What a station's reader thread posts (lparam of the bench's message; the
// window thread takes it over and deletes it): lines it read, or the end of
// the process, after its last lines.
struct StationOutput {
    int index = 0;
    uint32_t generation = 0; // which start of the station: a late post of an earlier one is dropped
    std::vector<std::string> lines;
    int cut = 0;        // lines that were longer than a station may write
    bool ended = false; // the process ended: `exit_code` holds its status
    DWORD exit_code = 0;
};

// The line that asks a station to end.
constexpr char STATION_END_LINE[] = "end\n";

// The status TerminateProcess leaves a station ended outright with.
constexpr DWORD STATION_TERMINATED = 0xDEAD;

// The status a station ends with when its own driver calls found its
// adapter gone: its cable was pulled out (or another program has it).
constexpr DWORD STATION_ADAPTER_PULLED = 5;

struct StationProcess {
    HANDLE process = nullptr; // null while none runs
    HANDLE answers = nullptr; // the write end of its standard input
    HANDLE reader = nullptr;  // the thread that reads its output
    uint32_t generation = 0;
    bool ended_outright = false; // TerminateProcess was called on it
};

// A job object whose processes end when its last handle is closed (the
// bench's end, even a crash of it). Null when none can be made.
HANDLE station_job_open();

// Where the bench's stations report: their reader threads post `message`
// with a StationOutput to `window`.
struct StationMailbox {
    HWND window;
    UINT message;
};

// Starts `program` with `command_line` (the whole line, the program's
// quoted name first) as station `index`, in `job` (may be null), without a
// window. False, with `error`, when it could not be started.
bool station_start(StationProcess* p, HANDLE job, const std::wstring& program,
                   const std::wstring& command_line, const StationMailbox& mailbox, int index,
                   std::string* error);

// Writes one line to the station's standard input without waiting: a
// station that does not read (stuck, or ended) takes nothing.
void station_write(StationProcess* p, const std::string& line);

// Asks the station to end (STATION_END_LINE), or ends it outright.
void station_stop(StationProcess* p, bool at_once);

// After its end was posted: waits for its reader thread and closes the handles.
void station_release(StationProcess* p);

// The command line that starts `args` (argv[0] included, which becomes
// `program`), each argument quoted as the C runtime splits a command line.
std::wstring station_command_line(const std::wstring& program,
                                  const std::vector<std::string>& args);
