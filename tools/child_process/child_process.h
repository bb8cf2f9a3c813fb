// Starting the program (and the device simulator) as child processes, with
// their standard streams on pipes, and reading what they write with a time
// limit so that a stuck program fails its test (or benchmark run) instead of
// hanging it. Shared by the end-to-end tests and the benchmarks.
#pragma once
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

struct ChildProcess {
    pid_t pid;
    int in_fd;              // the child's standard input, or -1 when it reads /dev/null
    int out_fd;             // its standard output
    int err_fd;             // its standard error
    std::string out_buffer; // read from out_fd but not yet returned as a line
    std::string err_text;   // everything read from err_fd
    bool exited;
    int status;   // exit status, or 128 + the signal that ended it
    rusage usage; // its processor time and peak memory, once it has ended
};

// Starts argv[0] with the given arguments. `with_stdin`: a pipe the test
// writes to; otherwise /dev/null. 0 on success.
int child_start(ChildProcess* c, const std::vector<std::string>& argv, bool with_stdin);

// Next line of the child's standard output (without its "\n"); false when
// none came within `timeout_ms` or the output ended.
bool child_read_line(ChildProcess* c, std::string* line, int timeout_ms);

// Writes to the child's standard input.
void child_write(ChildProcess* c, const std::string& text);
void child_close_stdin(ChildProcess* c);

// Waits for the child to end; false when it is still running after
// `timeout_ms`. Collects its standard error on the way.
bool child_wait(ChildProcess* c, int timeout_ms);

// Ends a child that is still running (SIGKILL) and reaps it; closes the pipes.
void child_stop(ChildProcess* c);

// Runs a program to its end with standard input /dev/null: exit status, and
// its standard output and error. -1 when it did not end within timeout_ms.
int run_program(const std::vector<std::string>& argv, std::string* out, std::string* err,
                int timeout_ms);

// Milliseconds on a monotonic clock, for the tests' own time limits.
long long monotonic_ms();
