// One station's process: the single-station program started as a child,
// writing its event stream on a pipe and reading its box answers from another.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

struct StationProcess {
    pid_t pid = -1;      // -1 while not running
    int events_fd = -1;  // the child's standard output and error
    int answers_fd = -1; // the child's standard input
    std::string partial; // bytes of a line not yet ended
};

// Starts `program` with `args` (argv[0] included) as a station: its standard
// output and error go to a pipe this process reads, its standard input comes
// from one it writes, and it is sent SIGTERM if this process dies. False
// when it could not be started.
bool station_start(StationProcess* p, const std::string& program,
                   const std::vector<std::string>& args);

// Reads what the child has written and hands back its whole lines, without
// their line ends. False once the child has closed its output (ended).
bool station_read_lines(StationProcess* p, std::vector<std::string>* lines);

// Writes one answer line ("yes", "no", "ok") to the child.
void station_answer(StationProcess* p, const char* answer);

// Asks the child to end (SIGTERM), or ends it at once (SIGKILL).
void station_stop(StationProcess* p, bool at_once);

// True when the child has ended and is not reaped yet: it writes no more, so
// everything it wrote can be read before its pipe is closed.
bool station_has_ended(const StationProcess* p);

// Reaps the child if it has ended: true then, with its wait status; the pipes
// are closed and pid is -1 again.
bool station_reap(StationProcess* p, int* wait_status);
