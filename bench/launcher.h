// The processes tavorin_perf measures, and what they cost.
//
// Every measured process is started by a launcher forked while the benchmark
// is still small. A child starts out with its parent's peak resident memory
// and keeps it through exec: started by the benchmark itself, which grows as
// it collects line records, a program would report the benchmark's peak
// instead of its own.
#pragma once
#include <cstdint>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include "bench/line_floor.h"

// The in-process run writes its byte record here, shared with the benchmark.
constexpr uint32_t TAP_CAPACITY = 400000;

struct TapRecord {
    int ok;
    char why[200];
    uint32_t count;
    LineEvent events[TAP_CAPACITY];
};

extern TapRecord* tap_record; // shared memory, set up before the launcher starts

enum : int { JOB_EXEC = 1, JOB_IN_PROCESS = 2, JOB_SLEEP_LOOP = 3 };

struct JobResult {
    int status;    // as wait4 gives it
    double wall_s; // from the fork to the end of the wait
    rusage ru;
};

// Forks the launcher; false when it cannot.
bool start_launcher();

// Starts a job with the given standard streams (-1: /dev/null); its process
// id, or -1. JOB_EXEC runs args; JOB_IN_PROCESS one update in process (echo
// as given) into tap_record; JOB_SLEEP_LOOP the bare 1 ms sleep loop.
pid_t launch(int kind, bool echo, const std::vector<std::string>& args = {}, int in_fd = -1,
             int out_fd = -1, int err_fd = -1);

// Waits for a job's end, killing it if the deadline passes first. False when
// the launcher did not answer.
bool job_result(pid_t pid, double deadline, JobResult* out);

// Seconds on a monotonic clock; processor time (user and system) of a usage.
double now_s();
double cpu_of(const rusage& ru);

// Reads fd into text until it ends (true) or the deadline passes (false).
// `also`: a second descriptor whose bytes are read and thrown away.
bool read_until_end(int fd, std::string* text, double deadline, int also = -1);

// zt650-sim's state file as key=value pairs; the value of one key ("" when
// the file or the key is not there).
std::string state_value(const std::string& path, const char* key);

// A pseudo-terminal nobody answers on. Its far side is held open here, raw,
// so that the program closing and reopening its port never hangs it up.
struct SilentTerminal {
    int master = -1;
    int hold = -1;
    std::string path;
};
bool silent_terminal_open(SilentTerminal* t);
void silent_terminal_close(SilentTerminal* t);
