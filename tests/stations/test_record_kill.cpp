// kill -9 while the record is being written: a writer process appends rows
// in a loop and reports each row once its append has returned; it is killed
// at 100 random moments. Afterwards every reported row must be in the file
// and counted, and every counted row must be a whole row as written.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kill_test_rows.h"
#include "record_rows.h"
#include "test_files.h"

static const int KILLS = 100;
static const long NUMBERS_PER_RUN = 1000000;
static const int FIRST_ROW_LIMIT_MS = 10000;

struct WriterRun {
    pid_t pid;
    int out_fd;
};

// Starts record_writer appending from row `first` on: for ever, or for
// `seconds` when that is not 0.
static bool start_writer(const std::string& path, long first, WriterRun* run, int seconds = 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        std::string program = RECORD_WRITER_PATH, file = path, number = std::to_string(first),
                    duration = std::to_string(seconds);
        char* argv[] = {program.data(), file.data(), number.data(),
                        seconds ? duration.data() : nullptr, nullptr};
        execv(program.c_str(), argv);
        _exit(127);
    }
    close(fds[1]);
    *run = {pid, fds[0]};
    return pid > 0;
}

// Reads what the writer reported; with `first_only`, returns as soon as
// one whole line has come (or the time limit passed).
static void read_reports(int fd, std::string* text, bool first_only) {
    for (;;) {
        if (first_only && text->find('\n') != std::string::npos)
            return;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, FIRST_ROW_LIMIT_MS) <= 0)
            return;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text->append(buffer, size_t(n));
    }
}

static void expect_row_as_written(const UnitRecord& got, const UnitRecord& want) {
    EXPECT_EQ(format_record_row(got), format_record_row(want));
    EXPECT_STREQ(got.unit.module_ident_before, want.unit.module_ident_before);
    EXPECT_STREQ(got.unit.module_image, want.unit.module_image);
}

TEST(RecordKill, NoReportedRowIsLostAndNoTornRowIsCounted) {
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("random seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // An append with its fsync takes a few milliseconds here: the kill falls
    // anywhere within the next few appends.
    std::uniform_int_distribution<int> delay_us(0, 20000);

    std::set<long> reported;
    std::map<int, long> last_reported; // by run
    auto started = std::chrono::steady_clock::now();
    for (int run = 0; run < KILLS; run++) {
        WriterRun w;
        ASSERT_TRUE(start_writer(path, run * NUMBERS_PER_RUN, &w));
        std::string text;
        read_reports(w.out_fd, &text, true);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        kill(w.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(w.pid, &status, 0), w.pid);
        // Killed while writing, not ended on an error of its own.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "run " << run;
        read_reports(w.out_fd, &text, false);
        close(w.out_fd);
        ASSERT_NE(text.find('\n'), std::string::npos) << "run " << run << " reported no row";
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            long number = std::stol(text.substr(at, end - at));
            reported.insert(number);
            last_reported[run] = number;
        }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    RecordRows s = read_record_rows(read_file(path));
    std::set<long> counted;
    for (const UnitRecord& r : s.rows) {
        ASSERT_EQ(r.adapter_serial[0], 'A');
        long number = std::stol(r.adapter_serial.substr(1));
        EXPECT_TRUE(counted.insert(number).second) << "row " << number << " counted twice";
        expect_row_as_written(r, kill_test_row(number));
    }
    for (long number : reported)
        EXPECT_TRUE(counted.count(number)) << "reported row " << number << " is not counted";
    // A row may be on the disk without having been reported (killed between
    // the append and the report): only the one right after the run's last.
    for (long number : counted) {
        if (reported.count(number))
            continue;
        int run = int(number / NUMBERS_PER_RUN);
        EXPECT_EQ(number, last_reported[run] + 1) << "row " << number << " was never finished";
    }
    long counts = 0;
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++)
        counts += s.summary.by_outcome[k];
    EXPECT_EQ(size_t(counts), counted.size());

    printf("%d kills in %.1f s: %zu rows reported, %zu counted, %zu torn rows closed off, "
           "torn last row: %s\n",
           KILLS, seconds, reported.size(), counted.size(), s.malformed.size(),
           s.torn_last_row ? "yes" : "no");
    RecordProperty("rows_counted", int(counted.size()));
    RecordProperty("torn_rows", int(s.malformed.size()) + (s.torn_last_row ? 1 : 0));
}

// Whether process `pid` waits for a file lock that another holds: the
// kernel lists such a request with "->" before it.
static bool waits_for_a_lock(pid_t pid) {
    std::string locks = read_file("/proc/locks");
    std::istringstream lines(locks);
    std::string line;
    std::string who = " " + std::to_string(pid) + " ";
    while (std::getline(lines, line))
        if (line.find("->") != std::string::npos && line.find(who) != std::string::npos)
            return true;
    return false;
}

// Another program holding the record's lock (a second bench in the middle
// of its append, or a tool that reads the file between rows under LOCK_SH)
// makes an append wait without touching the file; the append goes on once
// the lock is given back.
TEST(RecordLock, AnAppendWaitsWhileAnotherHoldsTheLock) {
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    std::string before = format_record_header() + format_record_row(kill_test_row(7));
    write_file(path, before);
    int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH), 0);

    WriterRun w;
    ASSERT_TRUE(start_writer(path, 0, &w));
    bool waiting = false;
    for (int k = 0; k < 2000 && !(waiting = waits_for_a_lock(w.pid)); k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(waiting) << "the writer never waited for the lock";
    EXPECT_EQ(read_file(path), before);

    close(held);
    std::string text;
    read_reports(w.out_fd, &text, true);
    kill(w.pid, SIGKILL);
    waitpid(w.pid, nullptr, 0);
    close(w.out_fd);
    ASSERT_NE(text.find('\n'), std::string::npos) << "no row after the lock was given back";
    RecordRows s = read_record_rows(read_file(path));
    ASSERT_GE(s.rows.size(), 2u);
    expect_row_as_written(s.rows[1], kill_test_row(0));
}

// Two benches given one record: two writers append to one file at once for
// five seconds (TAVORIN_RECORD_WRITERS_S sets another length, e.g. 20) and
// end. Every row they reported is in the file once and whole and is counted,
// no row is torn, and the header is there once. How many rows they manage
// does not matter.
TEST(RecordLock, TwoWritersOnOneFileLoseNoRow) {
    const char* length = getenv("TAVORIN_RECORD_WRITERS_S");
    int seconds = length && atoi(length) > 0 ? atoi(length) : 5;
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    const long firsts[2] = {0, NUMBERS_PER_RUN};
    WriterRun writers[2];
    for (int k = 0; k < 2; k++)
        ASSERT_TRUE(start_writer(path, firsts[k], &writers[k], seconds));

    std::string reports[2];
    struct pollfd fds[2] = {{writers[0].out_fd, POLLIN, 0}, {writers[1].out_fd, POLLIN, 0}};
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 120);
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < give_up) {
        if (poll(fds, 2, 1000) < 0 && errno != EINTR)
            break;
        for (int k = 0; k < 2; k++) {
            if (fds[k].fd < 0 || !fds[k].revents)
                continue;
            char buffer[4096];
            ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                reports[k].append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[k].fd);
                fds[k].fd = -1;
            }
        }
    }
    std::set<long> acknowledged;
    for (int k = 0; k < 2; k++) {
        if (fds[k].fd >= 0) {
            kill(writers[k].pid, SIGKILL);
            close(fds[k].fd);
        }
        int status = 0;
        ASSERT_EQ(waitpid(writers[k].pid, &status, 0), writers[k].pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << k;
        std::istringstream numbers(reports[k]);
        for (long number; numbers >> number;)
            acknowledged.insert(number);
    }

    std::string text = read_file(path);
    RecordRows s = read_record_rows(text);
    std::set<long> counted;
    for (const UnitRecord& r : s.rows) {
        long number = std::stol(r.adapter_serial.substr(1));
        EXPECT_TRUE(counted.insert(number).second) << "row " << number << " counted twice";
        expect_row_as_written(r, kill_test_row(number));
    }
    EXPECT_TRUE(counted == acknowledged)
        << acknowledged.size() << " rows acknowledged, " << counted.size() << " counted";
    EXPECT_TRUE(s.malformed.empty())
        << "line " << s.malformed[0].line << ": " << s.malformed[0].reason;
    EXPECT_FALSE(s.torn_last_row);
    size_t headers = 0;
    for (size_t at = 0; (at = text.find(format_record_header(), at)) != std::string::npos; at++)
        headers++;
    EXPECT_EQ(headers, 1u);
    printf("two writers for %d s: %zu rows acknowledged, %zu counted\n", seconds,
           acknowledged.size(), counted.size());
}
