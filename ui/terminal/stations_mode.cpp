#include "ui/terminal/stations_mode.h"

#include <climits>
#include <clocale>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/posix/record_file.h"
#include "stations/supervisor.h"
#include "ui/stations/station_lines.h"
#include "ui/stations/station_view.h"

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
            return 1;
        }
    }

    setlocale(LC_ALL, "");
    if (isatty(STDOUT_FILENO) && isatty(STDIN_FILENO) && station_view_open()) {
        int status = run_stations(options, station_view_front_end());
        station_view_close();
        return status;
    }
    return run_stations(options, station_lines_front_end());
}
