// One station's process: the single-station program started as a child,
// writing its event stream on a pipe and reading its box answers from another.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

struct StationProcess {
    pid_t pid = -1;        // -1 while not running
    int events_fd = -1;    // the child's standard output and error
    int answers_fd = -1;   // the child's standard input
    std::string partial;   // bytes of a line not yet ended
    bool skipping = false; // the rest of an overlong line, dropped up to its end
};

// The longest line a station may write; a longer one is cut here and the
// rest of it dropped, so a station gone wrong cannot grow its supervisor.
constexpr size_t STATION_LINE_MOST = 64 * 1024;

// Starts `program` with `args` (argv[0] included) as a station: its standard
// output and error go to a pipe this process reads, its standard input comes
// from one it writes, and it is sent SIGTERM if this process dies. False
// when it could not be started.
bool station_start(StationProcess* p, const std::string& program,
                   const std::vector<std::string>& args);

// Reads what the child has written and hands back its whole lines, without
// their line ends, each at most STATION_LINE_MOST bytes; `cut` (may be null)
// counts the lines that were longer. False once the child has closed its
// output (ended).
bool station_read_lines(StationProcess* p, std::vector<std::string>* lines, int* cut = nullptr);

// Writes one line (an answer: "yes\n", "no\n", "ok\n") to the child; a
// child that ended meanwhile takes nothing.
void station_write(StationProcess* p, const std::string& line);

// Asks the child to end (SIGTERM), or ends it at once (SIGKILL).
void station_stop(StationProcess* p, bool at_once);

// True when the child has ended and is not reaped yet: it writes no more, so
// everything it wrote can be read before its pipe is closed.
bool station_has_ended(const StationProcess* p);

// Reaps the child if it has ended: true then, with its wait status; the pipes
// are closed and pid is -1 again.
bool station_reap(StationProcess* p, int* wait_status);
