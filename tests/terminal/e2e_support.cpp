#include "e2e_support.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "bundle/bundle.h"
#include "sim/far_end.h"
#include "sim/zt650.h"

int device_start(SimulatedDevice* d, const std::vector<std::string>& options) {
    char pattern[] = "/tmp/tavorin-e2e-XXXXXX";
    if (!mkdtemp(pattern))
        return -1;
    d->dir = pattern;
    d->state_file = d->dir + "/device.state";
    std::vector<std::string> argv = {ZT650_SIM_PATH, "--pace", "fast", "--state-file",
                                     d->state_file};
    argv.insert(argv.end(), options.begin(), options.end());
    if (child_start(&d->process, argv, false) != 0)
        return -1;
    if (!child_read_line(&d->process, &d->pty, 10000) || d->pty.rfind("/dev/", 0) != 0)
        return -1;
    return 0;
}

void device_stop(SimulatedDevice* d) {
    if (d->process.pid > 0 && !d->process.exited) {
        kill(d->process.pid, SIGTERM);
        child_wait(&d->process, 5000);
    }
    child_stop(&d->process);
    if (!d->dir.empty()) {
        unlink(d->state_file.c_str());
        unlink((d->state_file + ".tmp").c_str());
        rmdir(d->dir.c_str());
    }
}

std::map<std::string, std::string> device_state(const SimulatedDevice* d) {
    return state_file_values(d->state_file);
}

std::map<std::string, std::string> state_file_values(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::map<std::string, std::string> device_state_when(const SimulatedDevice* d, const char* key,
                                                     const char* value, int timeout_ms) {
    long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        std::map<std::string, std::string> values = device_state(d);
        if (values[key] == value)
            return values;
        if (monotonic_ms() >= deadline)
            return {};
        usleep(20000);
    }
}

bool units_start(SimulatedUnits* u, int count, const std::string& dir,
                 const std::vector<std::string>& options) {
    u->state_file = dir + "/unit.state";
    u->count = count;
    std::vector<std::string> argv = {ZT650_SIM_PATH,        "--pace",       "fast",       "--units",
                                     std::to_string(count), "--state-file", u->state_file};
    argv.insert(argv.end(), options.begin(), options.end());
    if (child_start(&u->process, argv, false) != 0)
        return false;
    for (int i = 0; i < count; i++) {
        std::string pty;
        if (!child_read_line(&u->process, &pty, 10000) || pty.rfind("/dev/", 0) != 0)
            return false;
        u->ptys.push_back(pty);
    }
    return true;
}

void units_stop(SimulatedUnits* u) {
    if (u->process.pid > 0 && !u->process.exited) {
        kill(u->process.pid, SIGTERM);
        child_wait(&u->process, 5000);
    }
    child_stop(&u->process);
}

std::map<std::string, std::string> unit_state(const SimulatedUnits& u, int i) {
    return state_file_values(u.count == 1 ? u.state_file
                                          : u.state_file + "." + std::to_string(i + 1));
}

void image_in_flash(int slot, unsigned* size, std::string* crc32) {
    static uint8_t data[ZT650_FLASH_SIZE];
    uint32_t n = zt650_image_data(bundle_carried.slots[slot].image, data, sizeof data);
    char text[16];
    snprintf(text, sizeof text, "0x%08X", sim_crc32(0, data, n));
    *size = n;
    *crc32 = text;
}

int held_terminal_open(HeldTerminal* t, int rows, int columns) {
    t->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t->master < 0 || grantpt(t->master) != 0 || unlockpt(t->master) != 0)
        return -1;
    t->path = ptsname(t->master);
    fcntl(t->master, F_SETFL, fcntl(t->master, F_GETFL) | O_NONBLOCK);
    if (rows > 0 && columns > 0) {
        struct winsize size = {};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        ioctl(t->master, TIOCSWINSZ, &size);
    }
    t->slave = open(t->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return t->slave >= 0 ? 0 : -1;
}

void held_terminal_close(HeldTerminal* t) {
    for (int* fd : {&t->master, &t->slave}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

int exclusive_flag(int fd) {
    int flag = -1;
    return ioctl(fd, TIOCGEXCL, &flag) == 0 ? flag : -1;
}

bool exclusive_flag_becomes(int fd, int wanted, int timeout_ms) {
    long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        if (exclusive_flag(fd) == wanted)
            return true;
        if (monotonic_ms() >= deadline)
            return false;
        usleep(10000);
    }
}

// Is a thread of the process waiting in a write to a pipe (its kernel wait
// channel, as ps shows it)?
bool writing_to_a_full_pipe(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir)
        return false;
    bool writing = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + e->d_name + "/wchan");
        std::string wchan;
        if (std::getline(in, wchan) && wchan.find("pipe_write") != std::string::npos)
            writing = true;
    }
    closedir(dir);
    return writing;
}

bool read_lines_until(ChildProcess* child, std::vector<std::string>* lines, const std::string& text,
                      int timeout_ms) {
    long long deadline = monotonic_ms() + timeout_ms;
    std::string line;
    for (;;) {
        long long left = deadline - monotonic_ms();
        if (left <= 0 || !child_read_line(child, &line, int(left)))
            return false;
        lines->push_back(line);
        if (line.find(text) != std::string::npos)
            return true;
    }
}
