// What the end-to-end tests share: the simulated device behind a
// pseudo-terminal (zt650-sim), its state file, and the data the carried
// images put into a device's flash.
#pragma once
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tools/child_process/child_process.h"

// A test that has not seen what it waits for by then fails.
constexpr int E2E_LIMIT_MS = 120000;

struct SimulatedDevice {
    ChildProcess process;
    std::string pty;        // the terminal the program opens
    std::string state_file; // zt650-sim's key=value summary
    std::string dir;        // temporary directory holding the state file
};

// Starts zt650-sim with --pace fast, a state file and the given options.
// 0 once it has told the path of its terminal.
int device_start(SimulatedDevice* d, const std::vector<std::string>& options);
void device_stop(SimulatedDevice* d);

// The state file's values; empty when it cannot be read.
std::map<std::string, std::string> device_state(const SimulatedDevice* d);
std::map<std::string, std::string> state_file_values(const std::string& path);

// Waits until the state file shows key=value; the values then, or an empty
// map after timeout_ms.
std::map<std::string, std::string> device_state_when(const SimulatedDevice* d, const char* key,
                                                     const char* value, int timeout_ms);

// zt650-sim serving several units at once, each on a pseudo-terminal of its
// own (fast pace, a state file per unit).
struct SimulatedUnits {
    ChildProcess process = {};
    std::vector<std::string> ptys;
    std::string state_file; // unit i's state: state_file + "." + (i + 1), or
                            // state_file itself when there is one unit
    int count = 0;
};

// Starts `count` units with the given options; their state files go to `dir`.
// True once every terminal's path was told.
bool units_start(SimulatedUnits* u, int count, const std::string& dir,
                 const std::vector<std::string>& options);
void units_stop(SimulatedUnits* u);

// Unit i's state file's values (i from 0).
std::map<std::string, std::string> unit_state(const SimulatedUnits& u, int i);

// Size and CRC-32 (as zt650-sim writes them, "0x%08X") of the data that the
// carried image of `slot` writes into a device.
void image_in_flash(int slot, unsigned* size, std::string* crc32);

// A pseudo-terminal the test holds open on both sides, as a simulator or a
// modem manager holds a port: the program opens `path`, and `slave` (the
// test's own open of it) reads the tty's exclusive flag.
struct HeldTerminal {
    int master = -1;
    int slave = -1;
    std::string path;
};

// 0 once both sides are open; the master does not block. `rows` and
// `columns`, when not 0, set the terminal's size.
int held_terminal_open(HeldTerminal* t, int rows = 0, int columns = 0);
void held_terminal_close(HeldTerminal* t);

// The tty's exclusive flag (TIOCEXCL) as seen through `fd`: 1 set, 0 clear,
// -1 when it cannot be read.
int exclusive_flag(int fd);

// Polls until the flag reads `wanted` or `timeout_ms` passes; true when it does.
bool exclusive_flag_becomes(int fd, int wanted, int timeout_ms);

// Is a thread of the process waiting in a write to a pipe (its kernel wait
// channel, as ps shows it)? For tests of a program whose output has stalled.
bool writing_to_a_full_pipe(pid_t pid);

// Reads the child's lines into `lines` until one holds `text`; false when
// none did within timeout_ms or the output ended.
bool read_lines_until(ChildProcess* child, std::vector<std::string>* lines, const std::string& text,
                      int timeout_ms);
