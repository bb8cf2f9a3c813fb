// The program waiting: for an adapter, for a device; and the bare 1 ms
// sleep loop to compare against.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "bench/launcher.h"
#include "bench/perf_options.h"
#include "bench/perf_runs.h"

// Runs tavorin with `args` for the given time, feeding nothing; `master`: a
// pseudo-terminal master whose output is read and thrown away meanwhile.
static void run_idle(const std::vector<std::string>& args, int master, const char* expected,
                     IdleRun* out) {
    int prog_out[2];
    if (pipe2(prog_out, O_CLOEXEC) != 0) {
        snprintf(out->why, sizeof out->why, "no pipe");
        return;
    }
    double t0 = now_s();
    pid_t pid = launch(JOB_EXEC, false, args, -1, prog_out[1], prog_out[1]);
    close(prog_out[1]);
    std::string text;
    read_until_end(prog_out[0], &text, t0 + perf_options.idle_seconds, master);
    if (pid > 0)
        kill(pid, SIGTERM);
    read_until_end(prog_out[0], &text, now_s() + 5, master);
    JobResult res;
    job_result(pid, now_s() + 5, &res);
    close(prog_out[0]);
    out->wall_s = res.wall_s;
    out->cpu_s = cpu_of(res.ru);
    out->rss_kb = res.ru.ru_maxrss;
    out->wakes = res.ru.ru_nvcsw + res.ru.ru_nivcsw;
    if (text.find(expected) == std::string::npos)
        snprintf(out->why, sizeof out->why, "tavorin did not show \"%s\"", expected);
    else
        out->ok = true;
}

void idle_adapter(IdleRun* out) {
    glob_t g = {};
    if (glob("/sys/class/tty/ttyUSB*", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        fprintf(stderr, "tavorin_perf: a ttyUSB device is present; the program may find it\n");
    globfree(&g);
    run_idle({perf_options.tavorin}, -1, "Insert USB adapter please.", out);
}

void idle_device(IdleRun* out) {
    SilentTerminal port;
    if (!silent_terminal_open(&port)) {
        snprintf(out->why, sizeof out->why, "no pseudo-terminal");
        silent_terminal_close(&port);
        return;
    }
    run_idle({perf_options.tavorin, "--port", port.path}, port.master, "Device searching...", out);
    silent_terminal_close(&port);
}

void reference_loop(IdleRun* out) {
    JobResult res;
    job_result(launch(JOB_SLEEP_LOOP, false), now_s() + perf_options.reference_seconds + 30, &res);
    out->wall_s = res.wall_s;
    out->cpu_s = cpu_of(res.ru);
    out->rss_kb = res.ru.ru_maxrss;
    out->wakes = res.ru.ru_nvcsw + res.ru.ru_nivcsw;
    out->ok = res.status == 0;
}
