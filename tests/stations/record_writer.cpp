// The record tests' writer: appends rows to a record and, after each append
// has returned, writes the row's number to standard output. For ever (the
// kill -9 test kills it at random moments), or for SECONDS and then ends with
// status 0 (the test of two writers on one file).
//
//   record_writer FILE FIRST_NUMBER [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "kill_test_rows.h"
#include "platform/posix/record_file.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: record_writer FILE FIRST_NUMBER [SECONDS]\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const bool for_ever = argc == 3;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(for_ever ? 0 : atol(argv[3]));
    for (long number = atol(argv[2]); for_ever || Clock::now() < end; number++) {
        std::string error;
        if (record_append(argv[1], kill_test_row(number), &error) != RECORD_OK) {
            fprintf(stderr, "record_writer: %s\n", error.c_str());
            return 1;
        }
        std::string line = std::to_string(number) + "\n";
        if (write(STDOUT_FILENO, line.data(), line.size()) != ssize_t(line.size()))
            return 1;
    }
    return 0;
}
