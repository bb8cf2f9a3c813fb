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

void make_printable(const char* text, char* out, size_t cap) {
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p && n + 5 < cap;
         p++) {
        // Control characters would be obeyed by the terminal, not shown.
        if (*p < 0x20 || *p == 0x7F)
            n += size_t(snprintf(out + n, cap - n, "\\x%02X", *p));
        else
            out[n++] = char(*p);
    }
    if (cap)
        out[n < cap ? n : cap - 1] = 0;
}

static int refuse(TerminalOptions* opt, const char* what, const char* arg) {
    char shown[120]; // leaves room for the complaint
    make_printable(arg, shown, sizeof shown);
    snprintf(opt->error, sizeof opt->error, "%s: %s", what, shown);
    return OPTIONS_BAD;
}

static int refuse_profile(TerminalOptions* opt, const char* name) {
    char shown[64];
    make_printable(name, shown, sizeof shown);
    int n = snprintf(opt->error, sizeof opt->error, "unknown profile: %s (profiles:", shown);
    for (int k = 0; simulate_profile_name(k) && n > 0 && size_t(n) < sizeof opt->error; k++)
        n += snprintf(opt->error + n, sizeof opt->error - size_t(n), " %s",
                      simulate_profile_name(k));
    if (n > 0 && size_t(n) + 1 < sizeof opt->error)
        strcat(opt->error, ")");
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
        } else if (strcmp(arg, "--about") == 0) {
            opt->about = true;
        } else if (option_is(arg, "--port", &value)) {
            if (!value) {
                if (i + 1 >= argc)
                    return refuse(opt, "option needs a path", arg);
                value = argv[++i];
            }
            if (value[0] == 0)
                return refuse(opt, "option needs a path", arg);
            opt->port = value;
        } else if (option_is(arg, "--summary", &value)) {
            if (!value) {
                if (i + 1 >= argc)
                    return refuse(opt, "option needs a file", arg);
                value = argv[++i];
            }
            if (value[0] == 0)
                return refuse(opt, "option needs a file", arg);
            opt->summary = value;
        } else if (option_is(arg, "--serial", &value)) {
            if (!value) {
                if (i + 1 >= argc)
                    return refuse(opt, "option needs a serial number prefix", arg);
                value = argv[++i];
            }
            if (value[0] == 0)
                return refuse(opt, "option needs a serial number prefix", arg);
            if (opt->serial.count >= SerialFilter::MAX_PREFIXES)
                return refuse(opt, "too many serial number prefixes", arg);
            opt->serial.prefixes[opt->serial.count++] = value;
        } else if (strcmp(arg, "--list") == 0) {
            opt->list = true;
        } else if (option_is(arg, "--simulate", &value)) {
            opt->simulate = true;
            if (value) {
                if (value[0] == 0)
                    return refuse(opt, "option needs a profile name", arg);
                if (!simulate_profile_known(value))
                    return refuse_profile(opt, value);
                opt->profile = value;
            }
        } else if (arg[0] == '-') {
            return refuse(opt, "unknown option", arg);
        } else {
            return refuse(opt, "unexpected argument", arg);
        }
    }
    if (opt->help || opt->version || opt->about)
        return OPTIONS_OK;
    if (opt->port && opt->simulate)
        return refuse(opt, "--port and --simulate exclude each other", "--simulate");
    // The filter chooses among the adapters found: a named port or the
    // simulated device leaves nothing to choose.
    const char* other = opt->port ? "--port" : "--simulate";
    if (opt->serial.count && (opt->port || opt->simulate))
        return refuse(opt,
                      opt->port ? "--serial and --port exclude each other"
                                : "--serial and --simulate exclude each other",
                      other);
    if (opt->list && (opt->port || opt->simulate))
        return refuse(opt,
                      opt->port ? "--list and --port exclude each other"
                                : "--list and --simulate exclude each other",
                      other);
    return OPTIONS_OK;
}

void print_usage(FILE* out) {
    fprintf(out, "Usage: tavorin [--port PATH] [--simulate[=PROFILE]] [--serial PREFIX]...\n"
                 "               [--about] [--help] [--version]\n"
                 "       tavorin --list [--serial PREFIX]...\n"
                 "       tavorin --summary FILE\n"
                 "\n"
                 "Brings the firmware of ZT650 devices up to date through an FT232R USB serial\n"
                 "cable. Full screen on a terminal; one line per status change otherwise.\n"
                 "\n"
                 "  --port PATH          use this serial device (e.g. /dev/ttyUSB0) instead of\n"
                 "                       searching for the FT232R cable\n"
                 "  --serial PREFIX      use only FT232R cables whose USB serial number starts\n"
                 "                       with PREFIX (may be given several times)\n"
                 "  --list               list the FT232R cables found (device, USB serial\n"
                 "                       number, USB port, whether it can be opened) and exit\n"
                 "  --simulate[=PROFILE] update a built-in simulated device (default profile: en)\n"
                 "  --summary FILE       print the counts of a record of units (by outcome,\n"
                 "                       image and day) and exit\n"
                 "  --about              show the version and the carried firmware images\n"
                 "  --help               show this text\n"
                 "  --version            show the version\n"
                 "\n"
                 "Profiles:");
    for (int k = 0; simulate_profile_name(k); k++)
        fprintf(out, " %s", simulate_profile_name(k));
    fprintf(out, "\n"
                 "\n"
                 "Keys (full screen): F1 or ? About, F10 or q or Ctrl+C Exit.\n"
                 "Exit status: 0 after Exit or a list (also of no cable), 2 for a bad command\n"
                 "line or port, 1 when the program cannot start, 128 + the signal number when\n"
                 "ended by a signal. With --summary: 0 when the record was read, 1 when it\n"
                 "cannot be read.\n");
}
