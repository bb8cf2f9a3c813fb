// tavorin for Linux: the update worker with a terminal front end, talking to
// the FT232R cable through the kernel's tty layer (or to a simulated device).
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "adapter/d2xx_tty.h"
#include "stations/record_summary.h"
#include "status/status_log.h"
#include "ui/terminal/about.h"
#include "ui/terminal/adapter_list.h"
#include "ui/terminal/front_end.h"
#include "ui/terminal/line_mode.h"
#include "ui/terminal/options.h"
#include "ui/terminal/screen.h"
#include "ui/terminal/simulate.h"
#include "ui/terminal/stations_mode.h"
#include "worker/worker_settings.h"

#ifndef TAVORIN_VERSION
#define TAVORIN_VERSION "0.0.0"
#endif

static int refuse_usage(const TerminalOptions& opt) {
    fprintf(stderr, "tavorin: %s\n", opt.error);
    fprintf(stderr, "Try 'tavorin --help' for more information.\n");
    return EXIT_BAD_USAGE;
}

int main(int argc, char** argv) {
    TerminalOptions opt;
    if (parse_options(argc, argv, &opt) != OPTIONS_OK)
        return refuse_usage(opt);
    if (opt.help) {
        print_usage(stdout);
        return EXIT_DONE;
    }
    if (opt.version) {
        printf("tavorin %s\n", TAVORIN_VERSION);
        return EXIT_DONE;
    }
    if (opt.summary)
        return print_record_summary(opt.summary, stdout, stderr);
    if (opt.list) {
        print_adapter_list(stdout, &opt.serial);
        return EXIT_DONE;
    }
    // The About box's text, without looking for an adapter or a device.
    if (opt.about) {
        char text[2000];
        about_text(text, sizeof text);
        fputs(text, stdout);
        return EXIT_DONE;
    }
    // A wrong path is told plainly here, before a screen hides the shell.
    if (refuse_same_device(&opt) != OPTIONS_OK)
        return refuse_usage(opt);
    for (int i = 0; i < opt.port_count; i++) {
        const char* port = opt.ports[i];
        char why[200] = "";
        if (d2xx_tty_check_port(port, why, sizeof why) != 0 || d2xx_tty_set_port(port) != 0) {
            static char shown[8192];
            make_printable(port, shown, sizeof shown);
            // A path the check took but the backend cannot keep whole.
            fprintf(stderr, "tavorin: %s: %s\n", shown, why[0] ? why : strerror(ENAMETOOLONG));
            return EXIT_BAD_USAGE;
        }
    }
    if (options_want_stations(opt))
        return run_stations_mode(opt, argv[0]);
    if (opt.port)
        d2xx_tty_set_port(opt.port);
    worker_settings.unattended = opt.unattended;
    worker_settings.one_unit = opt.once;
    // In the production modes a unit counts as updated only once it has
    // identified itself with the new image's version after the commit; the
    // single-station program speaks to the line exactly as it always has.
    worker_settings.verify_after_commit = opt.once || opt.unattended || opt.events || opt.record;

    if (opt.simulate) {
        if (simulate_install(opt.profile) != 0) {
            fprintf(stderr, "tavorin: cannot start the simulated device\n");
            return EXIT_START_FAILED;
        }
    } else {
        d2xx_tty_install();
        d2xx_tty_set_serial_filter(&opt.serial);
    }

    if (front_end_start() != 0) {
        fprintf(stderr, "tavorin: cannot set up the front end\n");
        return EXIT_START_FAILED;
    }
    log_clear();
    // The terminal's own character set, before the screen is set up: wide
    // ncurses draws the boxes' lines as Unicode characters in a UTF-8 locale.
    setlocale(LC_ALL, "");
    // Full screen needs a terminal to draw on and one to read keys from.
    if (!opt.events && isatty(STDOUT_FILENO) && isatty(STDIN_FILENO) && screen_open())
        run_screen();
    run_line_mode(opt.events);
}
