#include "ui/terminal/options.h"

#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>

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
        // A station that works says so every few seconds: a time-out shorter
        // than two of those would end a station for one late heartbeat.
        if (*end != 0 || n < STATION_TIMEOUT_MIN_S || n > STATION_TIMEOUT_MAX_S) {
            char what[80];
            snprintf(what, sizeof what, "station time-out must be %d to %d seconds",
                     STATION_TIMEOUT_MIN_S, STATION_TIMEOUT_MAX_S);
            return refuse(opt, what, written);
        }
        opt->station_timeout = int(n);
        return OPTIONS_OK;
    }
    default:
        return OPTIONS_OK;
    }
}

// The options that say what kind of run this is, for the rules of which of
// them go together; complaints name them in this order.
constexpr unsigned GIVEN_PORT = 1u << 0;
constexpr unsigned GIVEN_SIMULATE = 1u << 1;
constexpr unsigned GIVEN_SERIAL = 1u << 2;
constexpr unsigned GIVEN_LIST = 1u << 3;
constexpr unsigned GIVEN_ALL = 1u << 4;
constexpr unsigned GIVEN_STATIONS = 1u << 5;
constexpr unsigned GIVEN_UNATTENDED = 1u << 6;
constexpr unsigned GIVEN_ONCE = 1u << 7;
constexpr unsigned GIVEN_RECORD = 1u << 8;
constexpr unsigned GIVEN_STATION_TIMEOUT = 1u << 9;
constexpr unsigned GIVEN_EVENTS = 1u << 10;
constexpr unsigned GIVEN_SUMMARY = 1u << 11;
constexpr unsigned GIVEN_ANY = (1u << 12) - 1;

static const char* const GIVEN_NAMES[] = {
    "--port",   "--simulate",        "--serial",     "--list",
    "--all",    "--stations",        "--unattended", "--once",
    "--record", "--station-timeout", "--events",     "--summary",
};

static unsigned options_given(const TerminalOptions& opt) {
    unsigned given = 0;
    given |= opt.port_count ? GIVEN_PORT : 0;
    given |= opt.simulate ? GIVEN_SIMULATE : 0;
    given |= opt.serial.count ? GIVEN_SERIAL : 0;
    given |= opt.list ? GIVEN_LIST : 0;
    given |= opt.all ? GIVEN_ALL : 0;
    given |= opt.stations ? GIVEN_STATIONS : 0;
    given |= opt.unattended ? GIVEN_UNATTENDED : 0;
    given |= opt.once ? GIVEN_ONCE : 0;
    given |= opt.record ? GIVEN_RECORD : 0;
    given |= opt.station_timeout ? GIVEN_STATION_TIMEOUT : 0;
    given |= opt.events ? GIVEN_EVENTS : 0;
    given |= opt.summary ? GIVEN_SUMMARY : 0;
    return given;
}

// The name of the first option in `set`.
static const char* first_name(unsigned set) {
    for (unsigned k = 0; k < sizeof GIVEN_NAMES / sizeof GIVEN_NAMES[0]; k++) {
        if (set & (1u << k))
            return GIVEN_NAMES[k];
    }
    return "";
}

// An option and the ones it cannot go with: one of the two would be ignored
// or would change what the other means, so the run is refused rather than
// guessed at.
struct Exclusion {
    unsigned option;
    unsigned others;
    const char* why; // null: the two names say it
};

static const Exclusion EXCLUSIONS[] = {
    {GIVEN_SUMMARY, GIVEN_ANY & ~GIVEN_SUMMARY, "--summary only reads a record of units"},
    {GIVEN_LIST, GIVEN_ANY & ~(GIVEN_LIST | GIVEN_SERIAL), "--list only lists the cables found"},
    {GIVEN_PORT, GIVEN_SIMULATE, nullptr},
    // The filter chooses among the cables found: a named port or the
    // simulated device leaves nothing to choose.
    {GIVEN_SERIAL, GIVEN_PORT | GIVEN_SIMULATE, nullptr},
    {GIVEN_ALL, GIVEN_PORT | GIVEN_SIMULATE, nullptr},
    // A station's own mode: its supervisor starts one per adapter, keeps the
    // record and watches for silence itself.
    {GIVEN_EVENTS, GIVEN_ALL | GIVEN_STATIONS | GIVEN_RECORD | GIVEN_STATION_TIMEOUT,
     "--events drives one station"},
    {GIVEN_ONCE, GIVEN_UNATTENDED, "one unit per station, or unit after unit"},
};

static int refuse_pair(TerminalOptions* opt, const char* option, const char* other,
                       const char* why) {
    snprintf(opt->error, sizeof opt->error, "%s and %s exclude each other%s%s%s", option, other,
             why ? " (" : "", why ? why : "", why ? ")" : "");
    return OPTIONS_BAD;
}

// Options that were each understood but do not make one run together.
static int check_combination(TerminalOptions* opt) {
    unsigned given = options_given(*opt);
    for (const Exclusion& rule : EXCLUSIONS) {
        unsigned clash = given & rule.others;
        if (!(given & rule.option) || !clash)
            continue;
        return refuse_pair(opt, first_name(rule.option), first_name(clash), rule.why);
    }
    if (opt->events && opt->port_count > 1)
        return refuse_pair(opt, "--events", "a second --port", "--events drives one station");
    if (opt->stations && !opt->simulate)
        return refuse(opt, "--stations needs --simulate", "--stations");
    // Only the bench watches its stations for silence.
    if (opt->station_timeout && !options_want_stations(*opt))
        return refuse(opt,
                      "--station-timeout needs the production bench (--all, --port twice, "
                      "--stations, --unattended, --once or --record)",
                      "--station-timeout");
    return OPTIONS_OK;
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
    return check_combination(opt);
}

// The same device: a character device by its device number (another node
// of it may sit anywhere), anything else by its file.
static bool same_device(const struct stat& a, const struct stat& b) {
    if (S_ISCHR(a.st_mode) || S_ISCHR(b.st_mode))
        return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int refuse_same_device(TerminalOptions* opt) {
    struct stat seen[MAX_PORTS];
    bool known[MAX_PORTS] = {};
    for (int i = 0; i < opt->port_count; i++) {
        // stat follows links, so a link is compared by what it leads to.
        known[i] = stat(opt->ports[i], &seen[i]) == 0;
        for (int k = 0; k < i && known[i]; k++) {
            if (!known[k] || !same_device(seen[k], seen[i]))
                continue;
            char first[480], second[480];
            make_printable(opt->ports[k], first, sizeof first);
            make_printable(opt->ports[i], second, sizeof second);
            snprintf(opt->error, sizeof opt->error, "--port %s and --port %s are the same device",
                     first, second);
            return OPTIONS_BAD;
        }
    }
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
            "       tavorin (--all [--serial PREFIX]... | --port PATH [--port PATH]... |\n"
            "                --simulate[=PROFILE] --stations N)\n"
            "               [--unattended | --once] [--record FILE] [--station-timeout S]\n"
            "       tavorin (--port PATH | --simulate[=PROFILE]) --events [--unattended | --once]\n"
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
            "  --once               one unit per station, then exit with what became of\n"
            "                       them (see Exit status)\n"
            "  --record FILE        append one CSV row per unit to FILE (default with\n"
            "                       --unattended: $XDG_STATE_HOME/tavorin/units.csv)\n"
            "  --station-timeout S  a station silent this long is ended and started again\n"
            "                       (10 to 3600, default 60 seconds)\n"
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
            "Options that do not make one run together (other than the usage lines above\n"
            "show) are refused, and so is the same device given twice.\n"
            "\n"
            "Profiles:");
    for (int k = 0; simulate_profile_name(k); k++)
        fprintf(out, " %s", simulate_profile_name(k));
    fprintf(out, "\n"
                 "\n"
                 "Keys (full screen): F1 or ? About, F10 or q or Ctrl+C Exit. With several\n"
                 "stations: Up, Down, Tab or Shift+Tab choose a station, Enter or 1-9 shows its\n"
                 "lines and answers its box (y, n, Enter), Esc goes back.\n"
                 "\n"
                 "Exit status: 0 after Exit or a list (also of no cable), and after SIGTERM or\n"
                 "SIGINT when unattended; 2 for a bad command line or port; 1 when the program\n"
                 "cannot start; 128 + the signal number when ended by a signal.\n"
                 "With --once: 0 only when every station finished a unit and every one was\n"
                 "updated; 1 when any failed, and after a signal, a pulled cable, Exit, or a\n"
                 "station that never finished; else 4 if any was unsupported, else 3 (all up\n"
                 "to date).\n"
                 "With --summary: 0 when the record was read, 1 when it cannot be read.\n");
}
