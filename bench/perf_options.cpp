#include "bench/perf_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef TAVORIN_PATH
#define TAVORIN_PATH "tavorin"
#endif
#ifndef ZT650_SIM_PATH
#define ZT650_SIM_PATH "zt650-sim"
#endif

PerfOptions perf_options = {3, 60, 10, 500, 8, nullptr, nullptr, TAVORIN_PATH, ZT650_SIM_PATH};

static void usage(FILE* out) {
    fprintf(out, "usage: tavorin_perf [options]\n"
                 "  --runs N              runs of each update case (default 3)\n"
                 "  --idle-seconds S      length of each idle measurement (default 60)\n"
                 "  --reference-seconds S length of the bare 1 ms sleep loop (default 10)\n"
                 "  --stations N          stations of the production bench (default 8)\n"
                 "  --only LIST           cases to run, comma-separated: inproc-echo,\n"
                 "                        inproc-noecho, pty-echo, pty-noecho, idle-adapter,\n"
                 "                        idle-device, reference, virtual, stations-update,\n"
                 "                        stations-idle\n"
                 "  --keep DIR            keep each run's byte record in DIR\n"
                 "  --tavorin PATH        the Linux program (default: the one built with this)\n"
                 "  --zt650-sim PATH      the device simulator (likewise)\n");
}

static bool parse_int(const char* text, int low, int* out) {
    if (!text)
        return false;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (*text == 0 || *end || v < low || v > 100000)
        return false;
    *out = int(v);
    return true;
}

int parse_perf_options(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takes_value = true;
        bool ok = true;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            exit(0);
        } else if (strcmp(a, "--runs") == 0) {
            ok = parse_int(v, 1, &perf_options.runs);
        } else if (strcmp(a, "--idle-seconds") == 0) {
            ok = parse_int(v, 1, &perf_options.idle_seconds);
        } else if (strcmp(a, "--reference-seconds") == 0) {
            ok = parse_int(v, 1, &perf_options.reference_seconds);
        } else if (strcmp(a, "--stations") == 0) {
            ok = parse_int(v, 1, &perf_options.stations) && perf_options.stations <= 32;
        } else if (strcmp(a, "--only") == 0) {
            perf_options.only = v;
            ok = v != nullptr;
        } else if (strcmp(a, "--keep") == 0) {
            perf_options.keep_dir = v;
            ok = v != nullptr;
        } else if (strcmp(a, "--tavorin") == 0) {
            perf_options.tavorin = v;
            ok = v != nullptr;
        } else if (strcmp(a, "--zt650-sim") == 0) {
            perf_options.zt650_sim = v;
            ok = v != nullptr;
        } else {
            takes_value = false;
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "tavorin_perf: bad option %s%s%s\n", a, v && takes_value ? " " : "",
                    v && takes_value ? v : "");
            usage(stderr);
            return 2;
        }
        i++;
    }
    return 0;
}

bool perf_wanted(const char* name) {
    if (!perf_options.only)
        return true;
    size_t n = strlen(name);
    for (const char* p = perf_options.only; *p;) {
        const char* comma = strchr(p, ',');
        size_t len = comma ? size_t(comma - p) : strlen(p);
        if (len == n && strncmp(p, name, n) == 0)
            return true;
        if (!comma)
            break;
        p = comma + 1;
    }
    return false;
}
