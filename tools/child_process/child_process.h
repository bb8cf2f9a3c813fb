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
    int status;       // exit status, or 128 + the signal that ended it
    long long cpu_ms; // processor time it used (user and system), once it has ended
    rusage usage;     // its processor time and peak memory, once it has ended
};

// Starts argv[0] with the given arguments. `with_stdin`: a pipe the test
// writes to; otherwise /dev/null. 0 on success.
int child_start(ChildProcess* c, const std::vector<std::string>& argv, bool with_stdin);

// As child_start, with standard input /dev/null and standard output on `out`,
// a descriptor the test holds (out_fd stays -1).
int child_start_writing_to(ChildProcess* c, const std::vector<std::string>& argv, int out);

// As child_start, with all three streams on the terminal `tty_path` (TERM set
// to xterm), in a session of its own that has no controlling terminal, as
// under setsid: its terminal hanging up sends it no SIGHUP.
int child_start_on_terminal(ChildProcess* c, const std::vector<std::string>& argv,
                            const std::string& tty_path);

// Processor time (user and system) that a running child has used so far, from
// /proc; -1 when it cannot be read.
long long child_cpu_ms_now(const ChildProcess* c);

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
