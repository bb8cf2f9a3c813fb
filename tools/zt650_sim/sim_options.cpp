#include "tools/zt650_sim/sim_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

void print_sim_usage(FILE* out) {
    fprintf(out,
            "usage: zt650-sim [options]\n"
            "Serves simulated ZT650 units, each behind a pseudo-terminal of its own; prints\n"
            "the terminals' paths on standard output, one a line, unit 1 first.\n"
            "  --profile NAME        en (default), cz, fr, current, newer, foreign,\n"
            "                        bridge, bridge-current, inactive, bridge-inactive\n"
            "  --units N             serve N units at once, on N terminals (default 1)\n"
            "  --echo, --no-echo     single-wire cable that echoes (default) or two-wire\n"
            "  --pace real|fast      line-rate pacing (default) or none; processing times,\n"
            "                        operator delays and the bridge silence always count\n"
            "  --unplug-after MS     operator unplugs a unit that heard only pings this\n"
            "                        long (default 1000; 0: never)\n"
            "  --replug-after MS     and plugs in the next unit this much later (default 2000)\n"
            "  --exit-after N        exit once N units were updated and unplugged at every\n"
            "                        terminal\n"
            "  --state-file PATH     key=value summary of the device, rewritten on change;\n"
            "                        with several units one file each: PATH.1, PATH.2, ...\n"
            "  --trace PATH          every byte on the line and every frame, with its instant;\n"
            "                        with several units PATH.1, PATH.2, ... likewise\n"
            "Faults (frames counted from 1 per unit, pings not counted):\n"
            "  --lose-reply N        the N-th frame is carried out, its reply never sent\n"
            "  --corrupt-reply N     the reply to the N-th frame has a broken CRC\n"
            "  --noise N             noise bytes go out just before the reply to frame N\n"
            "  --refuse-commit       every commit is answered \"R0\"\n"
            "  --no-activate         the unit answers its commit \"R6\" but keeps running\n"
            "                        (and reporting) its old version\n"
            "  --module-no-activate  likewise the module behind the unit\n"
            "  --vanish-at-frame N   the unit is unplugged on receiving frame N\n"
            "                        (and stays away: no operator brings the next)\n"
            "Exit status: 0 when told to stop (SIGTERM, SIGINT) or after --exit-after;\n"
            "1 when no terminal could be made; 2 for a bad option.\n");
}

bool unit_file_path(const char* given, uint32_t unit, uint32_t units, char* out, size_t size) {
    int n =
        units > 1 ? snprintf(out, size, "%s.%u", given, unit) : snprintf(out, size, "%s", given);
    return n > 0 && size_t(n) < size;
}

static bool parse_number(const char* text, uint32_t* out) {
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno || *end || v > 0xFFFFFFFFul)
        return false;
    *out = uint32_t(v);
    return true;
}

static bool add_frame_fault(Zt650Config* config, int kind, uint32_t nth) {
    Zt650Fault f = {};
    f.kind = kind;
    f.cmd = ZT650_ANY_CMD;
    f.nth = nth;
    if (kind == ZT650_FAULT_REPLY_CORRUPT)
        f.index = 0xFFFF; // the last byte: the CRC no longer matches
    if (kind == ZT650_FAULT_REPLY_NOISE) {
        static const uint8_t noise[] = {0x00, 0xFF, 0x35, 0xAC, 0x55, 0xAD, 0x13};
        memcpy(f.bytes, noise, sizeof noise);
        f.len = sizeof noise;
    }
    return zt650_add_fault(config, f) == 0;
}

// Told now, not on every change later: the folder must exist and be
// writable.
static bool can_write_beside(const char* path) {
    char temp[SIM_PATH_SIZE + 8];
    snprintf(temp, sizeof temp, "%s.tmp", path);
    FILE* probe = fopen(temp, "w");
    if (!probe) {
        fprintf(stderr, "zt650-sim: %s: %s\n", temp, strerror(errno));
        return false;
    }
    fclose(probe);
    remove(temp);
    return true;
}

enum : int {
    OPT_PROFILE = 1000,
    OPT_UNITS,
    OPT_ECHO,
    OPT_NO_ECHO,
    OPT_PACE,
    OPT_UNPLUG_AFTER,
    OPT_REPLUG_AFTER,
    OPT_EXIT_AFTER,
    OPT_STATE_FILE,
    OPT_TRACE,
    OPT_LOSE_REPLY,
    OPT_CORRUPT_REPLY,
    OPT_NOISE,
    OPT_REFUSE_COMMIT,
    OPT_VANISH_AT_FRAME,
    OPT_NO_ACTIVATE,
    OPT_MODULE_NO_ACTIVATE,
};

static const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"profile", required_argument, nullptr, OPT_PROFILE},
    {"units", required_argument, nullptr, OPT_UNITS},
    {"echo", no_argument, nullptr, OPT_ECHO},
    {"no-echo", no_argument, nullptr, OPT_NO_ECHO},
    {"pace", required_argument, nullptr, OPT_PACE},
    {"unplug-after", required_argument, nullptr, OPT_UNPLUG_AFTER},
    {"replug-after", required_argument, nullptr, OPT_REPLUG_AFTER},
    {"exit-after", required_argument, nullptr, OPT_EXIT_AFTER},
    {"state-file", required_argument, nullptr, OPT_STATE_FILE},
    {"trace", required_argument, nullptr, OPT_TRACE},
    {"lose-reply", required_argument, nullptr, OPT_LOSE_REPLY},
    {"corrupt-reply", required_argument, nullptr, OPT_CORRUPT_REPLY},
    {"noise", required_argument, nullptr, OPT_NOISE},
    {"refuse-commit", no_argument, nullptr, OPT_REFUSE_COMMIT},
    {"vanish-at-frame", required_argument, nullptr, OPT_VANISH_AT_FRAME},
    {"no-activate", no_argument, nullptr, OPT_NO_ACTIVATE},
    {"module-no-activate", no_argument, nullptr, OPT_MODULE_NO_ACTIVATE},
    {nullptr, 0, nullptr, 0},
};

// Faults go into the configuration the profile gives, whatever the order
// of the options: they are kept aside until the profile is known.
struct PendingFault {
    int option;
    uint32_t nth;
};

SimOptionsResult parse_sim_options(int argc, char** argv, SimOptions* out) {
    *out = {};
    out->profile = "en";
    out->echo = true;
    out->real_pace = true;
    out->unplug_after_ms = 1000;
    out->replug_after_ms = 2000;
    out->units = 1;
    PendingFault faults[ZT650_MAX_FAULTS + 1];
    int fault_count = 0;
    bool no_activate = false, module_no_activate = false;

    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1) {
        const char* name = optind > 1 && optind - 1 < argc ? argv[optind - 1] : "";
        uint32_t n = 0;
        bool needs_number = c == OPT_UNITS || c == OPT_UNPLUG_AFTER || c == OPT_REPLUG_AFTER ||
                            c == OPT_EXIT_AFTER || c == OPT_LOSE_REPLY || c == OPT_CORRUPT_REPLY ||
                            c == OPT_NOISE || c == OPT_VANISH_AT_FRAME;
        if (needs_number && !parse_number(optarg, &n)) {
            fprintf(stderr, "zt650-sim: %s needs a number\n", name);
            return SIM_OPTIONS_BAD;
        }
        switch (c) {
        case 'h':
            print_sim_usage(stdout);
            return SIM_OPTIONS_HELP_SHOWN;
        case OPT_PROFILE:
            out->profile = optarg;
            break;
        case OPT_UNITS:
            if (n < 1 || n > SIM_MAX_UNITS) {
                fprintf(stderr, "zt650-sim: --units takes 1 to %u\n", SIM_MAX_UNITS);
                return SIM_OPTIONS_BAD;
            }
            out->units = n;
            break;
        case OPT_ECHO:
            out->echo = true;
            break;
        case OPT_NO_ECHO:
            out->echo = false;
            break;
        case OPT_PACE:
            if (strcmp(optarg, "real") == 0) {
                out->real_pace = true;
            } else if (strcmp(optarg, "fast") == 0) {
                out->real_pace = false;
            } else {
                fprintf(stderr, "zt650-sim: --pace takes real or fast\n");
                return SIM_OPTIONS_BAD;
            }
            break;
        case OPT_UNPLUG_AFTER:
            out->unplug_after_ms = n;
            break;
        case OPT_REPLUG_AFTER:
            out->replug_after_ms = n;
            break;
        case OPT_EXIT_AFTER:
            out->exit_after = n;
            break;
        case OPT_STATE_FILE:
        case OPT_TRACE:
            if (!optarg[0] || strlen(optarg) > 4000) {
                fprintf(stderr, "zt650-sim: %s needs a path\n", name);
                return SIM_OPTIONS_BAD;
            }
            (c == OPT_STATE_FILE ? out->state_file : out->trace_file) = optarg;
            break;
        case OPT_LOSE_REPLY:
        case OPT_CORRUPT_REPLY:
        case OPT_NOISE:
        case OPT_VANISH_AT_FRAME:
            if (n == 0) {
                fprintf(stderr, "zt650-sim: %s: frame numbers start at 1\n", name);
                return SIM_OPTIONS_BAD;
            }
            [[fallthrough]];
        case OPT_REFUSE_COMMIT:
            if (fault_count == ZT650_MAX_FAULTS) {
                fprintf(stderr, "zt650-sim: at most %d faults\n", ZT650_MAX_FAULTS);
                return SIM_OPTIONS_BAD;
            }
            faults[fault_count++] = {c, n};
            break;
        case OPT_NO_ACTIVATE:
            no_activate = true;
            break;
        case OPT_MODULE_NO_ACTIVATE:
            module_no_activate = true;
            break;
        case ':':
            fprintf(stderr, "zt650-sim: %s needs a value\n", name);
            return SIM_OPTIONS_BAD;
        default:
            fprintf(stderr, "zt650-sim: unknown option %s\n", name);
            print_sim_usage(stderr);
            return SIM_OPTIONS_BAD;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "zt650-sim: unexpected argument %s\n", argv[optind]);
        print_sim_usage(stderr);
        return SIM_OPTIONS_BAD;
    }

    if (zt650_profile(out->profile, &out->config) != 0) {
        fprintf(stderr, "zt650-sim: unknown profile \"%s\"\n", out->profile);
        return SIM_OPTIONS_BAD;
    }
    // Added to whatever the profile says, never taken away from it.
    out->config.unit_no_activate |= no_activate;
    out->config.module_no_activate |= module_no_activate;
    for (int i = 0; i < fault_count; i++) {
        if (faults[i].option == OPT_REFUSE_COMMIT) {
            Zt650Fault f = {};
            f.kind = ZT650_FAULT_REPLACE;
            f.cmd = ZT650_COMMIT;
            f.nth = 1;
            f.repeat = 0xFFFFFFFFu;
            zt650_add_fault(&out->config, f);
            continue;
        }
        int kind = faults[i].option == OPT_LOSE_REPLY      ? ZT650_FAULT_REPLY_LOST
                   : faults[i].option == OPT_CORRUPT_REPLY ? ZT650_FAULT_REPLY_CORRUPT
                   : faults[i].option == OPT_NOISE         ? ZT650_FAULT_REPLY_NOISE
                                                           : ZT650_FAULT_VANISH_FRAME;
        add_frame_fault(&out->config, kind, faults[i].nth);
    }
    out->config.operator_on = out->unplug_after_ms > 0;
    out->config.unplug_after_ms = out->unplug_after_ms;
    out->config.replug_after_ms = out->replug_after_ms;
    out->config.bridge_ends_on_silence = true;

    // Every unit's files, checked before any terminal is offered.
    const char* given[2] = {out->state_file, out->trace_file};
    for (const char* path : given) {
        if (!path)
            continue;
        for (uint32_t k = 1; k <= out->units; k++) {
            char file[SIM_PATH_SIZE];
            if (!unit_file_path(path, k, out->units, file, sizeof file) || !can_write_beside(file))
                return SIM_OPTIONS_BAD;
        }
    }
    return SIM_OPTIONS_RUN;
}
