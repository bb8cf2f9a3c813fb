// One whole update per run, timed against the floor of what crossed the line.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/launcher.h"
#include "bench/perf_options.h"
#include "bench/perf_runs.h"
#include "bench/update_run.h"
#include "bundle/bundle.h"
#include "sim/zt650.h"
#include "tools/child_process/child_process.h"

const UpdateCase UPDATE_CASES[CASE_COUNT] = {
    {"inproc-echo", "in process, echo", false, true},
    {"inproc-noecho", "in process, no echo", false, false},
    {"pty-echo", "tty backend on a pty, echo", true, true},
    {"pty-noecho", "tty backend on a pty, no echo", true, false},
};

static uint8_t image_data[ZT650_FLASH_SIZE];
static uint32_t image_size = 0;

void load_image() {
    image_size = zt650_image_data(bundle_carried.slots[0].image, image_data, sizeof image_data);
}

static std::string make_temp_dir() {
    char pattern[] = "/tmp/tavorin-perf-XXXXXX";
    return mkdtemp(pattern) ? std::string(pattern) : std::string();
}

static void remove_dir(const std::string& dir) {
    glob_t g = {};
    std::string pattern = dir + "/*";
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; i++)
            unlink(g.gl_pathv[i]);
    globfree(&g);
    rmdir(dir.c_str());
}

void run_in_process(const UpdateCase& c, UpdateRun* out) {
    memset(tap_record, 0, offsetof(TapRecord, events));
    JobResult res;
    job_result(launch(JOB_IN_PROCESS, c.echo), now_s() + 300, &res);
    out->wall_s = res.wall_s;
    out->cpu_s = cpu_of(res.ru);
    out->rss_kb = res.ru.ru_maxrss;
    out->wakes = res.ru.ru_nvcsw + res.ru.ru_nivcsw;
    if (res.status != 0 || !tap_record->ok) {
        snprintf(out->why, sizeof out->why, "%s",
                 tap_record->why[0] ? tap_record->why : "the run did not finish");
        return;
    }
    std::vector<LineEvent> events(tap_record->events, tap_record->events + tap_record->count);
    line_floor(events, LineEnd{c.echo, true, 0, UPDATE_PAUSES}, &out->floor);
    // An FT232R is on the line: its latency timer is physically there.
    out->floor_s = out->floor.with_latency_us() / 1e6;
    out->ok = true;
}

// The same update on the virtual clock, where the program costs no time at
// all and polls in whole milliseconds: how close the design itself comes to
// the floor.
void run_virtual(bool echo) {
    std::vector<LineEvent> events(TAP_CAPACITY);
    LineTap tap = {events.data(), TAP_CAPACITY, 0};
    uint64_t elapsed = 0;
    char why[200] = "";
    if (update_in_process(echo, false, perf_options.unplug_after_ms, &tap, &elapsed, why,
                          sizeof why) != 0) {
        printf("  %-14s FAILED: %s\n", echo ? "echo" : "no echo", why);
        return;
    }
    events.resize(tap.count);
    LineFloor f;
    line_floor(events, LineEnd{echo, true, 0, UPDATE_PAUSES}, &f);
    printf("  %-14s simulated %7.3f s  floor %7.3f s  ratio %.5f\n", echo ? "echo" : "no echo",
           double(elapsed) / 1e6, f.with_latency_us() / 1e6, double(elapsed) / f.with_latency_us());
}

void run_on_pty(const UpdateCase& c, int run, UpdateRun* out) {
    std::string dir = make_temp_dir();
    if (dir.empty()) {
        snprintf(out->why, sizeof out->why, "no temporary directory");
        return;
    }
    std::string trace = dir + "/trace", state = dir + "/state";
    ChildProcess sim;
    std::string pty;
    if (child_start(&sim,
                    {perf_options.zt650_sim, "--profile", "en", "--pace", "real",
                     c.echo ? "--echo" : "--no-echo", "--unplug-after",
                     std::to_string(perf_options.unplug_after_ms), "--replug-after", "3600000",
                     "--state-file", state, "--trace", trace},
                    false) != 0 ||
        !child_read_line(&sim, &pty, 10000) || pty.rfind("/dev/", 0) != 0) {
        child_stop(&sim);
        snprintf(out->why, sizeof out->why, "zt650-sim offered no terminal: %s",
                 sim.err_text.c_str());
        remove_dir(dir);
        return;
    }

    // The program as a user starts it, its answer to the closing question
    // already typed.
    int in[2], prog_out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(prog_out, O_CLOEXEC) != 0) {
        snprintf(out->why, sizeof out->why, "no pipe");
        return;
    }
    ssize_t typed = write(in[1], "n\n", 2);
    (void)typed;
    close(in[1]);
    double t0 = now_s();
    pid_t pid = launch(JOB_EXEC, false, {perf_options.tavorin, "--port", pty}, in[0], prog_out[1],
                       prog_out[1]);
    close(in[0]);
    close(prog_out[1]);
    std::string text;
    bool ended = read_until_end(prog_out[0], &text, t0 + 300);
    JobResult res;
    job_result(pid, ended ? t0 + 310 : 0, &res);
    int status = res.status;
    close(prog_out[0]);
    out->wall_s = res.wall_s;
    out->cpu_s = cpu_of(res.ru);
    out->rss_kb = res.ru.ru_maxrss;
    out->wakes = res.ru.ru_nvcsw + res.ru.ru_nivcsw;

    kill(sim.pid, SIGTERM);
    if (child_wait(&sim, 10000))
        out->sim_cpu_s = cpu_of(sim.usage);
    child_stop(&sim);

    char crc[16];
    snprintf(crc, sizeof crc, "0x%08X", sim_crc32(0, image_data, image_size));
    if (status != 0 || text.find("Update done o.k.") == std::string::npos ||
        text.find("Answer: No") == std::string::npos)
        snprintf(out->why, sizeof out->why, "tavorin ended with status %d before the update",
                 status);
    else if (state_value(state, "unit.s_version") != "0x013F" ||
             state_value(state, "unit.image_committed") != "1" ||
             state_value(state, "unit.image_crc32") != crc)
        snprintf(out->why, sizeof out->why, "the device does not hold the committed image");
    else
        out->ok = true;

    std::vector<LineEvent> events;
    if (out->ok && read_sim_trace(trace.c_str(), &events) != 0) {
        snprintf(out->why, sizeof out->why, "no trace");
        out->ok = false;
    }
    if (out->ok) {
        line_floor(events, LineEnd{c.echo, false, 2, 1}, &out->floor);
        // Nothing holds bytes back on a pseudo-terminal: no latency timer.
        out->floor_s = out->floor.without_latency_us() / 1e6;
    }
    if (perf_options.keep_dir) {
        std::string kept = std::string(perf_options.keep_dir) + "/" + c.name + "-" +
                           std::to_string(run) + ".trace";
        if (rename(trace.c_str(), kept.c_str()) != 0)
            fprintf(stderr, "tavorin_perf: cannot keep %s: %s\n", kept.c_str(), strerror(errno));
    }
    remove_dir(dir);
}

void keep_in_process_record(const UpdateCase& c, int run) {
    if (!perf_options.keep_dir)
        return;
    std::string path =
        std::string(perf_options.keep_dir) + "/" + c.name + "-" + std::to_string(run) + ".trace";
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return;
    for (uint32_t i = 0; i < tap_record->count; i++) {
        const LineEvent& e = tap_record->events[i];
        static const char marks[] = "><BE";
        fprintf(f, "%c %llu %02X\n", marks[e.kind & 3], (unsigned long long)e.t_us, e.byte);
    }
    fclose(f);
}
