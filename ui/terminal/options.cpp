#include "ui/terminal/options.h"

#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "ui/terminal/simulate.h"

static const char DEFAULT_PROFILE[] = "en";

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

enum OptionId {
    OPT_HELP = 'h',
    OPT_VERSION = 1000,
    OPT_ABOUT,
    OPT_PORT,
    OPT_SUMMARY,
    OPT_SERIAL,
    OPT_LIST,
    OPT_SIMULATE,
    OPT_ALL,
    OPT_UNATTENDED,
    OPT_ONCE,
    OPT_EVENTS,
    OPT_RECORD,
    OPT_STATIONS,
    OPT_STATION_TIMEOUT,
};

static const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"about", no_argument, nullptr, OPT_ABOUT},
    {"port", required_argument, nullptr, OPT_PORT},
    {"summary", required_argument, nullptr, OPT_SUMMARY},
    {"serial", required_argument, nullptr, OPT_SERIAL},
    {"list", no_argument, nullptr, OPT_LIST},
    {"simulate", optional_argument, nullptr, OPT_SIMULATE},
    {"all", no_argument, nullptr, OPT_ALL},
    {"unattended", no_argument, nullptr, OPT_UNATTENDED},
    {"once", no_argument, nullptr, OPT_ONCE},
    {"events", no_argument, nullptr, OPT_EVENTS},
    {"record", required_argument, nullptr, OPT_RECORD},
    {"stations", required_argument, nullptr, OPT_STATIONS},
    {"station-timeout", required_argument, nullptr, OPT_STATION_TIMEOUT},
    {nullptr, 0, nullptr, 0},
};

// What an option's missing value is called in the complaint.
static const char* value_name(int id) {
    switch (id) {
    case OPT_PORT:
        return "a path";
    case OPT_SUMMARY:
    case OPT_RECORD:
        return "a file";
    case OPT_SERIAL:
        return "a serial number prefix";
    case OPT_STATIONS:
        return "a number of stations";
    case OPT_STATION_TIMEOUT:
        return "a number of seconds";
    default:
        return "a value";
    }
}

// "--name" or "--name=value": the option's whole name as written.
static bool names_option(const char* written, const char* name) {
    size_t n = strlen(name);
    return strncmp(written, "--", 2) == 0 && strncmp(written + 2, name, n) == 0 &&
           (written[2 + n] == 0 || written[2 + n] == '=');
}

// The option as the user wrote it, for a complaint.
static const char* as_written(char** argv, int index) {
    return argv[index] ? argv[index] : "";
}

static int take_value(TerminalOptions* opt, int id, const char* value, const char* written) {
    if (value[0] == 0) {
        char what[64];
        snprintf(what, sizeof what, "option needs %s", value_name(id));
        return refuse(opt, what, written);
    }
    switch (id) {
    case OPT_PORT:
        if (opt->port_count >= MAX_PORTS)
            return refuse(opt, "too many ports", written);
        opt->ports[opt->port_count++] = value;
        opt->port = opt->ports[0];
        return OPTIONS_OK;
    case OPT_SUMMARY:
        opt->summary = value;
        return OPTIONS_OK;
    case OPT_RECORD:
        opt->record = value;
        return OPTIONS_OK;
    case OPT_SERIAL:
        if (opt->serial.count >= SerialFilter::MAX_PREFIXES)
            return refuse(opt, "too many serial number prefixes", written);
        opt->serial.prefixes[opt->serial.count++] = value;
        return OPTIONS_OK;
    case OPT_STATIONS: {
        char* end = nullptr;
        long n = strtol(value, &end, 10);
        if (*end != 0 || n < 1 || n > MAX_PORTS)
            return refuse(opt, "number of stations must be 1 to 32", written);
        opt->stations = int(n);
        return OPTIONS_OK;
    }
    case OPT_STATION_TIMEOUT: {
        char* end = nullptr;
        long n = strtol(value, &end, 10);
        if (*end != 0 || n < 1 || n > 3600)
            return refuse(opt, "station time-out must be 1 to 3600 seconds", written);
        opt->station_timeout = int(n);
        return OPTIONS_OK;
    }
    default:
        return OPTIONS_OK;
    }
}

int parse_options(int argc, char** argv, TerminalOptions* opt) {
    *opt = {};
    opt->profile = DEFAULT_PROFILE;
    // Complaints are ours, in the program's words; getopt keeps quiet.
    opterr = 0;
    // 0 makes glibc start afresh, whatever an earlier parse left behind.
    optind = 0;
    for (;;) {
        int before = optind > 0 ? optind : 1;
        int index = -1;
        int id = getopt_long(argc, argv, "+:h", LONG_OPTIONS, &index);
        if (id == -1)
            break;
        const char* written = as_written(argv, before);
        if (id == '?')
            return refuse(opt, "unknown option", written);
        // Names are taken whole: a shortened one would change meaning as
        // options are added, under scripts that rely on it.
        if (index >= 0 && !names_option(written, LONG_OPTIONS[index].name))
            return refuse(opt, "unknown option", written);
        // The one short option stands alone ("-h", not "-hh").
        if (id == OPT_HELP && index < 0 && strcmp(written, "-h") != 0)
            return refuse(opt, "unknown option", written);
        if (id == ':') {
            char what[64];
            snprintf(what, sizeof what, "option needs %s", value_name(optopt));
            return refuse(opt, what, written);
        }
        switch (id) {
        case OPT_HELP:
            opt->help = true;
            break;
        case OPT_VERSION:
            opt->version = true;
            break;
        case OPT_ABOUT:
            opt->about = true;
            break;
        case OPT_LIST:
            opt->list = true;
            break;
        case OPT_ALL:
            opt->all = true;
            break;
        case OPT_UNATTENDED:
            opt->unattended = true;
            break;
        case OPT_ONCE:
            opt->once = true;
            break;
        case OPT_EVENTS:
            opt->events = true;
            break;
        case OPT_SIMULATE:
            opt->simulate = true;
            if (optarg) {
                if (optarg[0] == 0)
                    return refuse(opt, "option needs a profile name", written);
                if (!simulate_profile_known(optarg))
                    return refuse_profile(opt, optarg);
                opt->profile = optarg;
            }
            break;
        default:
            if (take_value(opt, id, optarg, written) != OPTIONS_OK)
                return OPTIONS_BAD;
            break;
        }
    }
    if (optind < argc)
        return refuse(opt, "unexpected argument", argv[optind]);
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
    if (opt->all && (opt->port || opt->simulate))
        return refuse(opt,
                      opt->port ? "--all and --port exclude each other"
                                : "--all and --simulate exclude each other",
                      other);
    if (opt->stations && !opt->simulate)
        return refuse(opt, "--stations needs --simulate", "--stations");
    // A station's event stream is one adapter's: the supervisor starts one
    // such program per adapter.
    if (opt->events && (opt->all || opt->port_count > 1 || opt->stations > 1))
        return refuse(opt, "--events drives one station: give one --port or --simulate",
                      "--events");
    return OPTIONS_OK;
}

bool options_want_stations(const TerminalOptions& opt) {
    if (opt.events)
        return false;
    return opt.all || opt.port_count > 1 || opt.stations > 0 || opt.unattended || opt.once ||
           opt.record;
}

void print_usage(FILE* out) {
    fprintf(out,
            "Usage: tavorin [--port PATH] [--simulate[=PROFILE]] [--serial PREFIX]...\n"
            "               [--about] [--help] [--version]\n"
            "       tavorin --all [--serial PREFIX]... [--unattended] [--once] [--record FILE]\n"
            "       tavorin --port PATH [--port PATH]... [--unattended] [--once] [--record FILE]\n"
            "       tavorin --simulate[=PROFILE] --stations N [--unattended] [--once]\n"
            "       tavorin --list [--serial PREFIX]...\n"
            "       tavorin --summary FILE\n"
            "\n"
            "Brings the firmware of ZT650 devices up to date through an FT232R USB serial\n"
            "cable. Full screen on a terminal; one line per status change otherwise.\n"
            "\n"
            "  --port PATH          use this serial device (e.g. /dev/ttyUSB0) instead of\n"
            "                       searching for the FT232R cable; several: one station each\n"
            "  --serial PREFIX      use only FT232R cables whose USB serial number starts\n"
            "                       with PREFIX (may be given several times)\n"
            "  --all                one station for every FT232R cable, as cables come and go\n"
            "  --unattended         never ask: after each unit wait for the next, until\n"
            "                       Exit, SIGTERM or SIGINT (records to the default file)\n"
            "  --once               one unit per station, then exit with what became of it\n"
            "  --record FILE        append one CSV row per unit to FILE (default with\n"
            "                       --unattended: $XDG_STATE_HOME/tavorin/units.csv)\n"
            "  --station-timeout S  a station silent this long is ended and started again\n"
            "                       (default 60 seconds)\n"
            "  --events             write one JSON object a line (log changes, boxes,\n"
            "                       outcomes) instead of the screen: one station\n"
            "  --list               list the FT232R cables found (device, USB serial\n"
            "                       number, USB port, whether it can be opened) and exit\n"
            "  --simulate[=PROFILE] update a built-in simulated device (default profile: en)\n"
            "  --stations N         with --simulate: N simulated stations (1 to 32)\n"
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
                 "Keys (full screen): F1 or ? About, F10 or q or Ctrl+C Exit. With several\n"
                 "stations: 1-9 shows a station's lines and answers its box (y, n, Enter),\n"
                 "Esc goes back.\n"
                 "Exit status: 0 after Exit or a list (also of no cable), and after SIGTERM or\n"
                 "SIGINT when unattended; 2 for a bad command line or port; 1 when the program\n"
                 "cannot start; 128 + the signal number when ended by a signal. With --once:\n"
                 "0 every unit updated, else 1 if any failed, else 4 if any was unsupported,\n"
                 "else 3 (up to date). With --summary: 0 when the record was read, 1 when it\n"
                 "cannot be read.\n");
}
