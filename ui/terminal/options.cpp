#include "ui/terminal/options.h"

#include <cstring>

#include "ui/terminal/simulate.h"

static const char DEFAULT_PROFILE[] = "en";

// "--name" alone, or "--name=value" with `*value` pointing after the "=".
static bool option_is(const char* arg, const char* name, const char** value) {
    size_t n = strlen(name);
    if (strncmp(arg, name, n) != 0)
        return false;
    if (arg[n] == 0) {
        *value = nullptr;
        return true;
    }
    if (arg[n] == '=') {
        *value = arg + n + 1;
        return true;
    }
    return false;
}

static int refuse(TerminalOptions* opt, const char* what, const char* arg) {
    snprintf(opt->error, sizeof opt->error, "%s: %s", what, arg);
    return OPTIONS_BAD;
}

int parse_options(int argc, char** argv, TerminalOptions* opt) {
    *opt = {};
    opt->profile = DEFAULT_PROFILE;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        const char* value = nullptr;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            opt->help = true;
        } else if (strcmp(arg, "--version") == 0) {
            opt->version = true;
        } else if (option_is(arg, "--port", &value)) {
            if (!value) {
                if (i + 1 >= argc)
                    return refuse(opt, "option needs a path", arg);
                value = argv[++i];
            }
            if (value[0] == 0)
                return refuse(opt, "option needs a path", arg);
            opt->port = value;
        } else if (option_is(arg, "--simulate", &value)) {
            opt->simulate = true;
            if (value) {
                if (!simulate_profile_known(value))
                    return refuse(opt, "unknown profile", value);
                opt->profile = value;
            }
        } else if (arg[0] == '-') {
            return refuse(opt, "unknown option", arg);
        } else {
            return refuse(opt, "unexpected argument", arg);
        }
    }
    if (opt->port && opt->simulate && !opt->help && !opt->version)
        return refuse(opt, "--port and --simulate exclude each other", "--simulate");
    return OPTIONS_OK;
}

void print_usage(FILE* out) {
    fprintf(out, "Usage: tavorin [--port PATH] [--simulate[=PROFILE]] [--help] [--version]\n"
                 "\n"
                 "Brings the firmware of ZT650 devices up to date through an FT232R USB serial\n"
                 "cable. Full screen on a terminal; one line per status change otherwise.\n"
                 "\n"
                 "  --port PATH          use this serial device (e.g. /dev/ttyUSB0) instead of\n"
                 "                       searching for the FT232R cable\n"
                 "  --simulate[=PROFILE] update a built-in simulated device (default profile: en)\n"
                 "  --help               show this text\n"
                 "  --version            show the version\n"
                 "\n"
                 "Profiles:");
    for (int k = 0; simulate_profile_name(k); k++)
        fprintf(out, " %s", simulate_profile_name(k));
    fprintf(out, "\n"
                 "\n"
                 "Keys (full screen): F1 or ? About, F10 or q or Ctrl+C Exit.\n"
                 "Exit status: 0 after Exit, 2 for a bad command line or port, 1 when the\n"
                 "program cannot start, 128 + the signal number when ended by a signal.\n");
}
