// tavorin_perf: one complete update of the "en" device against the simulator
// at the real line speed, with echo and without, timed against the floor of
// what actually crossed the line (bench/line_floor.h), with what it costs the
// host; then what the program costs while it waits for an adapter or for a
// device. What the figures mean: docs/performance.md.
//
// Two paths:
//  - in process: the core's worker_main on the real clock against the
//    simulated FT232R and ZT650 (sim_install_realtime), in a child process of
//    its own, the far end tapped to record every byte;
//  - through the tty backend: zt650-sim --pace real on a pseudo-terminal and
//    the real `tavorin --port PTY` as a user starts it (line mode, standard
//    input answering No), its byte record from zt650-sim --trace.
// Each run's CPU time, wake-ups and peak resident memory come from wait4, in a
// launcher process that starts every measured one (see "The launcher").
//
// The pieces: perf_options.cpp (command line), launcher.cpp (the measured
// processes), perf_update.cpp and perf_idle.cpp (the runs); this file prints
// what they found.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/mman.h>
#include <sys/stat.h>
#include <vector>

#include "bench/launcher.h"
#include "bench/perf_options.h"
#include "bench/perf_runs.h"

static double percent(double part, double whole) {
    return whole > 0 ? 100.0 * part / whole : 0;
}

static double per_second(long count, double seconds) {
    return seconds > 0 ? double(count) / seconds : 0;
}

static void print_run(const UpdateCase& c, int run, const UpdateRun& r) {
    if (!r.ok) {
        printf("  %-14s run %d: FAILED: %s\n", c.name, run, r.why);
        return;
    }
    printf("  %-14s run %d: wall %7.3f s  floor %7.3f s  ratio %.4f  CPU %.3f s (%.2f %%)  "
           "wake-ups %ld (%.0f/s)  peak RSS %ld KiB",
           c.name, run, r.wall_s, r.floor_s, r.ratio, r.cpu_s, percent(r.cpu_s, r.wall_s), r.wakes,
           per_second(r.wakes, r.wall_s), r.rss_kb);
    if (c.pty)
        printf("  [zt650-sim CPU %.3f s]", r.sim_cpu_s);
    printf("\n");
    fflush(stdout);
}

static void print_floor(const UpdateCase& c, const UpdateRun& r) {
    const LineFloor& f = r.floor;
    printf("  %s: line %.3f s + device %.3f s + waits %.3f s = %.3f s; latency timer %.3f s; "
           "with it %.3f s%s\n",
           c.name, f.line_us / 1e6, f.device_us / 1e6, f.waits_us / 1e6,
           f.without_latency_us() / 1e6, f.latency_us / 1e6, f.with_latency_us() / 1e6,
           c.pty ? " (would be, through an FT232R)" : "");
    printf("    %llu bytes to the device, %llu from it; %d frames: %d answered, %d unanswered, "
           "%d identity attempts waiting for an echo; pings: %d searching, %d resynchronising, "
           "%d in %d silence rounds; %d breaks\n",
           (unsigned long long)f.bytes_to_device, (unsigned long long)f.bytes_from_device, f.frames,
           f.answered, f.unanswered, f.failed_identity, f.pings_search, f.pings_resync,
           f.pings_tail, f.tail_rounds, f.breaks);
    if (f.anomalies)
        printf("    NOTE: %d things a clean run does not hold, first: %s\n", f.anomalies,
               f.anomaly);
}

static void print_idle(const char* name, const IdleRun& r) {
    if (!r.ok) {
        printf("  %-14s FAILED: %s\n", name, r.why);
        return;
    }
    printf("  %-14s %6.1f s: CPU %.3f s = %.3f %% of wall, wake-ups %ld = %.1f/s (%.1f us "
           "each), peak RSS %ld KiB\n",
           name, r.wall_s, r.cpu_s, percent(r.cpu_s, r.wall_s), r.wakes,
           per_second(r.wakes, r.wall_s), r.wakes ? r.cpu_s / double(r.wakes) * 1e6 : 0.0,
           r.rss_kb);
    fflush(stdout);
}

static void print_stations_update(int run, const StationsRun& r) {
    if (!r.ok) {
        printf("  updating   run %d: FAILED: %s\n", run, r.why);
        return;
    }
    printf("  updating   run %d: %zu units, every state file committed with the image's CRC and "
           "every record row its unit's\n",
           run, r.units.size());
    double worst = 0;
    for (size_t i = 0; i < r.units.size(); i++) {
        const StationUnit& u = r.units[i];
        worst = std::max(worst, u.ratio);
        printf("    unit %zu: wall %7.3f s  floor %7.3f s  ratio %.4f  (record: duration_s "
               "%.3f)\n",
               i + 1, u.wall_s, u.floor_s, u.ratio, u.duration_s);
    }
    printf("    worst wall/floor %.4f\n", worst);
    printf("    all the program's processes: wall %.3f s, CPU %.3f s = %.2f %% of one core, "
           "wake-ups %ld = %.0f/s\n",
           r.wall_s, r.cpu_s, percent(r.cpu_s, r.wall_s), r.wakes, per_second(r.wakes, r.wall_s));
    printf("    peak RSS: supervisor %ld KiB, largest station %ld KiB  [zt650-sim CPU %.3f s]\n",
           r.supervisor_rss_kb, r.station_rss_kb, r.sim_cpu_s);
    fflush(stdout);
}

static void print_stations_idle(int run, const StationsRun& r) {
    if (!r.ok) {
        printf("  waiting    run %d: FAILED: %s\n", run, r.why);
        return;
    }
    printf("  waiting    run %d: searching for a device on ptys nobody answers on: steady %.1f s: "
           "CPU %.3f s = %.2f %% of one core, wake-ups %ld = %.0f/s\n",
           run, r.steady_s, r.steady_cpu_s, percent(r.steady_cpu_s, r.steady_s), r.steady_wakes,
           per_second(r.steady_wakes, r.steady_s));
    printf("    whole run with start-up and exit: wall %.1f s, CPU %.3f s = %.2f %%; peak RSS: "
           "supervisor %ld KiB, largest station %ld KiB\n",
           r.wall_s, r.cpu_s, percent(r.cpu_s, r.wall_s), r.supervisor_rss_kb, r.station_rss_kb);
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (parse_perf_options(argc, argv) != 0)
        return 2;
    signal(SIGPIPE, SIG_IGN);
    // The shared record and the launcher come first, while the benchmark is
    // small (see "The launcher").
    void* shared =
        mmap(nullptr, sizeof(TapRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    tap_record = shared == MAP_FAILED ? nullptr : static_cast<TapRecord*>(shared);
    if (!tap_record || !start_launcher()) {
        fprintf(stderr, "tavorin_perf: cannot set up\n");
        return 1;
    }
    load_image();
    if (perf_options.keep_dir)
        mkdir(perf_options.keep_dir, 0755);

    bool failed = false;
    IdleRun reference = {};
    if (perf_wanted("reference")) {
        printf("Reference: a bare loop of 1 ms sleeps for %d s\n", perf_options.reference_seconds);
        reference_loop(&reference);
        print_idle("sleep loop", reference);
    }
    if (perf_wanted("virtual")) {
        printf("\nThe update on the virtual clock (the program costing no time of its own)\n");
        run_virtual(true);
        run_virtual(false);
    }
    double per_wake =
        reference.ok && reference.wakes ? reference.cpu_s / double(reference.wakes) : 0;

    // Update runs, the cases taking turns so that a slow spell of the
    // machine does not fall on one case only.
    std::vector<UpdateRun> runs[CASE_COUNT];
    bool any_update = false;
    for (const UpdateCase& c : UPDATE_CASES)
        any_update = any_update || perf_wanted(c.name);
    if (any_update)
        printf("\nOne complete update of the en device at 38400 baud, %d run(s) per case\n",
               perf_options.runs);
    for (int run = 1; run <= perf_options.runs; run++) {
        for (int k = 0; k < CASE_COUNT; k++) {
            const UpdateCase& c = UPDATE_CASES[k];
            if (!perf_wanted(c.name))
                continue;
            UpdateRun r = {};
            if (c.pty) {
                run_on_pty(c, run, &r);
            } else {
                run_in_process(c, &r);
                keep_in_process_record(c, run);
            }
            if (r.ok)
                r.ratio = r.floor_s > 0 ? r.wall_s / r.floor_s : 0;
            failed = failed || !r.ok;
            print_run(c, run, r);
            runs[k].push_back(r);
        }
    }

    if (any_update) {
        printf("\nSummary (median / worst of the runs; the ratio is wall over the floor that "
               "applies: with the latency timer in process, without on a pty)\n");
        printf("  %-30s %15s %17s %17s %15s %9s\n", "case", "wall s", "wall/floor", "CPU % of wall",
               "wake-ups/s", "peak RSS");
        for (int k = 0; k < CASE_COUNT; k++) {
            std::vector<UpdateRun> ok;
            for (const UpdateRun& r : runs[k])
                if (r.ok)
                    ok.push_back(r);
            if (ok.empty())
                continue;
            auto median_of = [&](auto key) {
                std::vector<double> v;
                for (const UpdateRun& r : ok)
                    v.push_back(key(r));
                std::sort(v.begin(), v.end());
                size_t n = v.size();
                return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
            };
            auto worst_of = [&](auto key) {
                double w = 0;
                for (const UpdateRun& r : ok)
                    w = std::max(w, key(r));
                return w;
            };
            auto wall = [](const UpdateRun& r) { return r.wall_s; };
            auto ratio = [](const UpdateRun& r) { return r.ratio; };
            auto cpu = [](const UpdateRun& r) { return percent(r.cpu_s, r.wall_s); };
            auto rss = [](const UpdateRun& r) { return double(r.rss_kb); };
            auto wakes = [](const UpdateRun& r) { return per_second(r.wakes, r.wall_s); };
            printf("  %-30s %7.3f %7.3f  %8.4f %8.4f  %8.2f %8.2f  %7.0f %7.0f  %5.0f KiB\n",
                   UPDATE_CASES[k].label, median_of(wall), worst_of(wall), median_of(ratio),
                   worst_of(ratio), median_of(cpu), worst_of(cpu), median_of(wakes),
                   worst_of(wakes), worst_of(rss));
        }
        printf("\nFloors of the last run of each case\n");
        for (int k = 0; k < CASE_COUNT; k++)
            if (!runs[k].empty() && runs[k].back().ok)
                print_floor(UPDATE_CASES[k], runs[k].back());
        if (per_wake > 0) {
            printf("\nWake-ups: the loop of bare 1 ms sleeps above costs %.1f us of CPU each on "
                   "this machine.\n",
                   per_wake * 1e6);
            for (int k = 0; k < CASE_COUNT; k++) {
                if (runs[k].empty() || !runs[k].back().ok)
                    continue;
                const UpdateRun& r = runs[k].back();
                double waking = double(r.wakes) * per_wake;
                printf("  %-14s %ld wake-ups would cost %.3f s (%.2f %% of wall) at that rate; the "
                       "run took %.3f s (%.2f %%)\n",
                       UPDATE_CASES[k].name, r.wakes, waking, percent(waking, r.wall_s), r.cpu_s,
                       percent(r.cpu_s, r.wall_s));
            }
        }
    }

    static const struct {
        const char* name;
        const char* label;
        void (*run)(IdleRun*);
    } IDLE_CASES[] = {{"idle-adapter", "for an adapter", idle_adapter},
                      {"idle-device", "for a device", idle_device}};
    bool any_idle = false;
    for (const auto& c : IDLE_CASES)
        any_idle = any_idle || perf_wanted(c.name);
    if (any_idle)
        printf("\nIdle: the program waiting, %d s a run, %d run(s) per case\n",
               perf_options.idle_seconds, perf_options.runs);
    std::vector<double> idle_percent[2];
    for (int run = 1; run <= perf_options.runs; run++) {
        for (int k = 0; k < 2; k++) {
            if (!perf_wanted(IDLE_CASES[k].name))
                continue;
            IdleRun r = {};
            IDLE_CASES[k].run(&r);
            failed = failed || !r.ok;
            print_idle(IDLE_CASES[k].label, r);
            if (r.ok)
                idle_percent[k].push_back(percent(r.cpu_s, r.wall_s));
        }
    }
    for (int k = 0; k < 2; k++) {
        std::vector<double>& v = idle_percent[k];
        if (v.empty())
            continue;
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        printf("  %-14s CPU %% of wall: median %.3f, worst %.3f\n", IDLE_CASES[k].label, median,
               v.back());
    }

    if (perf_wanted("stations-update") || perf_wanted("stations-idle"))
        printf("\nThe production bench: %d stations (a supervisor and a station process each), "
               "%d run(s)\n",
               perf_options.stations, perf_options.runs);
    for (int run = 1; run <= perf_options.runs; run++) {
        if (perf_wanted("stations-update")) {
            StationsRun r = {};
            run_stations_update(perf_options.stations, &r);
            failed = failed || !r.ok;
            print_stations_update(run, r);
        }
        if (perf_wanted("stations-idle")) {
            StationsRun r = {};
            run_stations_idle(perf_options.stations, &r);
            failed = failed || !r.ok;
            print_stations_idle(run, r);
        }
    }
    return failed ? 1 : 0;
}
