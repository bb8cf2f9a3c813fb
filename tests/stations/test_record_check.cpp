// The check of a record before the bench's first unit: a file that can take
// rows is made or left as it is; one that cannot is refused with its path
// and the reason.
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kill_test_rows.h"
#include "platform/posix/record_file.h"
#include "test_files.h"

static const char BOM[] = "\xEF\xBB\xBF";

static bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(RecordCheck, MakesAMissingFileWithItsHeaderOnce) {
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    std::string error;
    ASSERT_EQ(record_check(path, &error), RECORD_OK) << error;
    EXPECT_EQ(read_file(path), format_record_header());
    ASSERT_EQ(record_check(path, &error), RECORD_OK) << error;
    ASSERT_EQ(record_append(path, kill_test_row(1), &error), RECORD_OK) << error;
    EXPECT_EQ(read_file(path), format_record_header() + format_record_row(kill_test_row(1)));
}

struct HeaderCase {
    const char* name;
    std::string before, after;
};

TEST(RecordCheck, AFileWithoutAWholeHeaderGetsIt) {
    const std::string header = format_record_header();
    const HeaderCase cases[] = {
        {"empty", "", header},
        {"a byte order mark alone", BOM, BOM + header},
        {"a header a crash cut short", header.substr(0, 11), header},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        std::string path = dir.path + "/units.csv";
        write_file(path, c.before);
        std::string error;
        ASSERT_EQ(record_check(path, &error), RECORD_OK) << error;
        EXPECT_EQ(read_file(path), c.after);
    }
}

// A record's rows, and a torn last row too: the next append closes that off
// together with its own row.
TEST(RecordCheck, LeavesARecordAsItIs) {
    TempFolder dir;
    std::string path = dir.path + "/units.csv";
    std::string text = format_record_header() + format_record_row(kill_test_row(1)) + "2026-12-1";
    write_file(path, text);
    std::string error;
    ASSERT_EQ(record_check(path, &error), RECORD_OK) << error;
    EXPECT_EQ(read_file(path), text);
}

struct RefusedCase {
    const char* name;
    std::string path;
    std::string error; // after the path
};

TEST(RecordCheck, WhatCannotTakeRowsIsRefusedWithThePathAndTheReason) {
    TempFolder dir;
    std::string fifo = dir.path + "/fifo.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string foreign = dir.path + "/other.csv";
    write_file(foreign, "name,value\r\nx,1\r\n");
    const RefusedCase cases[] = {
        {"a missing folder", dir.path + "/no/such/units.csv",
         ": cannot open the record: No such file or directory"},
        {"a folder", dir.path, ": cannot open the record: Is a directory"},
        {"a FIFO", fifo, ": cannot open the record: not a regular file"},
        {"/dev/null", "/dev/null", ": cannot open the record: not a regular file"},
        {"/dev/full", "/dev/full", ": cannot open the record: not a regular file"},
        {"another program's file", foreign, " is not a TAVORIN record (its header differs)"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(record_check(c.path, &error), RECORD_FAILED);
        EXPECT_EQ(error, c.path + c.error);
        EXPECT_EQ(record_append(c.path, kill_test_row(1), &error), RECORD_FAILED);
        EXPECT_EQ(error, c.path + c.error);
    }
    EXPECT_FALSE(exists(dir.path + "/no"));
    EXPECT_EQ(read_file(foreign), "name,value\r\nx,1\r\n");
}

struct ChildCheck {
    int status; // RECORD_OK, RECORD_FAILED, or -1 when the child failed
    std::string error;
};

// record_check in a child process: as the user nobody when this runs as root
// (whom no permission stops), and with a limit on the size of the files it
// writes when `file_size_limit` is not 0.
static ChildCheck record_check_in_child(const std::string& path, rlim_t file_size_limit) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {-1, "pipe"};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const uid_t nobody = 65534;
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
            _exit(3);
        if (file_size_limit) {
            // The write that passes the limit fails instead of ending the
            // process.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {file_size_limit, file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(3);
        }
        std::string error;
        std::string answer = std::to_string(int(record_check(path, &error))) + " " + error;
        _exit(write(fds[1], answer.data(), answer.size()) == ssize_t(answer.size()) ? 0 : 3);
    }
    close(fds[1]);
    std::string answer;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || answer.size() < 2)
        return {-1, "the child failed"};
    return {answer[0] - '0', answer.substr(2)};
}

TEST(RecordCheck, AFileOrFolderThatMayNotBeWrittenIsRefused) {
    TempFolder dir;
    // Open to the user nobody all the way down, but for what is read-only.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    std::string read_only_file = dir.path + "/read-only.csv";
    write_file(read_only_file, format_record_header());
    ASSERT_EQ(chmod(read_only_file.c_str(), 0444), 0);
    std::string read_only_folder = dir.path + "/read-only";
    ASSERT_EQ(mkdir(read_only_folder.c_str(), 0555), 0);
    ASSERT_EQ(chmod(read_only_folder.c_str(), 0555), 0);

    for (const std::string& path : {read_only_file, read_only_folder + "/units.csv"}) {
        SCOPED_TRACE(path);
        ChildCheck c = record_check_in_child(path, 0);
        EXPECT_EQ(c.status, RECORD_FAILED);
        EXPECT_EQ(c.error, path + ": cannot open the record: Permission denied");
    }
    EXPECT_EQ(read_file(read_only_file), format_record_header());
    EXPECT_FALSE(exists(read_only_folder + "/units.csv"));
}

// A disk that takes no more bytes (here: a limit on the size of the files
// the process writes) refuses the header, and the file made for it goes.
TEST(RecordCheck, AHeaderThatCannotBeWrittenIsRefusedAndItsFileRemoved) {
    TempFolder dir;
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    std::string path = dir.path + "/units.csv";
    ChildCheck c = record_check_in_child(path, 16);
    EXPECT_EQ(c.status, RECORD_FAILED);
    EXPECT_EQ(c.error, path + ": cannot write the record: File too large");
    EXPECT_FALSE(exists(path));
}

// A record of an earlier version (no detail column) is never mixed with
// rows that have one: it is left exactly as it is, and a new record is
// started beside it.
TEST(RecordCheck, AnEarlierRecordIsLeftAndANewOneStartedBesideIt) {
    TempFolder dir;
    const std::string earlier =
        format_record_earlier_header() +
        "2026-11-02T08:30:49Z,/dev/ttyUSB0,S,updated,a,b,img,,,,50.000,0\r\n";
    const std::string path = dir.path + "/units.csv";
    write_file(path, earlier);
    std::string error;
    EXPECT_EQ(record_check(path, &error), RECORD_EARLIER);
    EXPECT_NE(error.find("earlier version"), std::string::npos) << error;
    EXPECT_EQ(record_append(path, kill_test_row(1), &error), RECORD_EARLIER);
    EXPECT_EQ(read_file(path), earlier);

    std::string beside;
    ASSERT_EQ(record_beside(path, &beside, &error), RECORD_OK) << error;
    EXPECT_EQ(beside, dir.path + "/units-2.csv");
    EXPECT_EQ(read_file(beside), format_record_header());
    ASSERT_EQ(record_append(beside, kill_test_row(1), &error), RECORD_OK) << error;
    EXPECT_EQ(read_file(path), earlier);

    // units-2.csv an earlier record too: the next free name.
    write_file(beside, earlier);
    ASSERT_EQ(record_beside(path, &beside, &error), RECORD_OK) << error;
    EXPECT_EQ(beside, dir.path + "/units-3.csv");
    // A name without an extension.
    write_file(dir.path + "/units", earlier);
    ASSERT_EQ(record_beside(dir.path + "/units", &beside, &error), RECORD_OK) << error;
    EXPECT_EQ(beside, dir.path + "/units-2");
}
