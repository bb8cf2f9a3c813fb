// The long fault soak, started by hand (see the README):
//     tavorin_soak [--cycles N] [--seed S]   N cycles (default 2000) from seed S
//     tavorin_soak --replay CYCLE            one cycle alone, with its log
// Exit status 0 when every check held in every cycle, 1 otherwise, 2 for a
// bad command line.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "soak.h"

static bool number_arg(const char* text, uint64_t* out) {
    char* end = nullptr;
    if (!text || !*text || *text == '-')
        return false;
    *out = strtoull(text, &end, 0);
    return *end == 0;
}

int main(int argc, char** argv) {
    uint64_t cycles = 2000, seed = 1, replay = 0;
    bool replaying = false;
    for (int i = 1; i < argc; i++) {
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = false;
        if (strcmp(argv[i], "--cycles") == 0)
            ok = number_arg(value, &cycles);
        else if (strcmp(argv[i], "--seed") == 0)
            ok = number_arg(value, &seed);
        else if (strcmp(argv[i], "--replay") == 0)
            ok = replaying = number_arg(value, &replay);
        if (!ok) {
            fprintf(stderr, "usage: tavorin_soak [--cycles N] [--seed S] | --replay CYCLE\n");
            return 2;
        }
        i++;
    }
    if (replaying) {
        SoakCycle c;
        bool ok = soak_cycle(replay, true, &c);
        printf("%s%s\n", ok ? "every check held" : "FAILED: ", c.why);
        return ok ? 0 : 1;
    }
    SoakTotals totals{};
    clock_t started = clock();
    for (uint64_t i = 0; i < cycles; i++) {
        SoakCycle c;
        uint64_t s = soak_cycle_seed(seed, i);
        if (!soak_cycle(s, false, &c)) {
            printf("cycle %" PRIu64 " (%s, %s) FAILED: %s (replay: --replay %" PRIu64 ")\n", s,
                   c.profile, c.echo ? "echo" : "no echo", c.why, s);
        }
        soak_add(&totals, c);
        if ((i + 1) % 100 == 0) {
            printf("%" PRIu64 " cycles, %" PRIu64 " failed\n", i + 1, totals.failed);
            fflush(stdout);
        }
    }
    soak_print(stdout, totals);
    printf("processor time: %.0f s\n", double(clock() - started) / CLOCKS_PER_SEC);
    return totals.failed == 0 ? 0 : 1;
}
