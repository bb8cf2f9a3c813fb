#include "ui/terminal/stations_mode.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/bench_loop.h"
#include "platform/posix/record_file.h"
#include "stations/supervisor.h"
#include "ui/stations/station_lines.h"
#include "ui/stations/station_view.h"
#include "ui/terminal/front_end.h"

// The program's own file, to start each station from: /proc/self/exe
// follows the program even when it was started through a relative path.
static std::string own_program(const char* argv0) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return argv0;
    path[n] = 0;
    return path;
}

// The run's totals and where its record is, once the full screen is gone,
// so that they stay on the terminal (or in the journal).
static void print_closing_lines(const BenchRun& run, const std::string& record_path) {
    // An output that a signal found stalled stays stalled: these lines then
    // give up rather than keep the program from ending.
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    const BenchTotals& t = run.totals;
    printf("TAVORIN bench ended: %d station%s, updated %d, up to date %d, unsupported %d, "
           "failed %d\n",
           run.stations, run.stations == 1 ? "" : "s", t.counts[int(UnitOutcome::updated)],
           t.counts[int(UnitOutcome::up_to_date)], t.counts[int(UnitOutcome::unsupported)],
           t.counts[int(UnitOutcome::failed)]);
    if (!record_path.empty())
        printf("Record of units: %s%s\n", record_path.c_str(),
               t.record_error.empty() ? "" : " (a row could not be written: see above)");
    if (!t.record_error.empty())
        printf("Last record error: %s\n", t.record_error.c_str());
    fflush(stdout);
}

int run_stations_mode(const TerminalOptions& opt, const char* argv0) {
    StationsOptions options;
    for (int i = 0; i < opt.port_count; i++)
        options.ports.push_back(opt.ports[i]);
    options.all = opt.all;
    options.filter = opt.serial;
    if (opt.simulate) {
        options.simulated = opt.stations > 0 ? opt.stations : 1;
        options.profile = opt.profile;
    }
    // Without a port or a simulated unit, the bench takes every adapter, as
    // the single-station program searches for one.
    if (options.ports.empty() && !opt.simulate)
        options.all = true;
    options.unattended = opt.unattended;
    options.once = opt.once;
    options.program = own_program(argv0);
    if (opt.station_timeout > 0)
        options.station_timeout_s = opt.station_timeout;
    if (opt.record) {
        options.record_path = opt.record;
    } else if (opt.unattended) {
        std::string error;
        if (record_default_path(&options.record_path, &error) != RECORD_OK) {
            fprintf(stderr, "tavorin: no record of units: %s\n", error.c_str());
            return EXIT_BAD_USAGE;
        }
    }
    // A record that cannot be written is refused now, not found out after
    // the first unit was updated with nothing to show for it.
    if (!options.record_path.empty()) {
        std::string error;
        RecordStatus checked = record_check(options.record_path, &error);
        if (checked == RECORD_EARLIER) {
            // Rows with a reason never go under an earlier header: the old
            // record stays as it is and a new one is started beside it.
            std::string beside;
            checked = record_beside(options.record_path, &beside, &error);
            if (checked == RECORD_OK) {
                fprintf(stderr,
                        "tavorin: %s is a record of an earlier version and is left as it is; "
                        "units are recorded in %s\n",
                        options.record_path.c_str(), beside.c_str());
                options.record_path = beside;
            }
        }
        if (checked != RECORD_OK) {
            fprintf(stderr, "tavorin: cannot keep the record of units: %s\n", error.c_str());
            return EXIT_BAD_USAGE;
        }
    }

    setlocale(LC_ALL, "");
    bool view = isatty(STDOUT_FILENO) && isatty(STDIN_FILENO) && station_view_open();
    if (!view && options.all && options.ports.empty())
        fprintf(stderr, "tavorin: waiting for an FT232R adapter to be plugged in%s\n",
                options.once ? " (one unit a station, then the run ends)" : "");
    BenchRun run = run_bench(options, view ? station_view_front_end() : station_lines_front_end());
    if (view)
        station_view_close();
    print_closing_lines(run, options.record_path);
    return run.status;
}
