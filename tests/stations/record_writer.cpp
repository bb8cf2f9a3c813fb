// The kill -9 test's writer: appends rows to a record for ever and, after
// each append has returned, writes the row's number to standard output.
//
//   record_writer FILE FIRST_NUMBER
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "kill_test_rows.h"
#include "platform/posix/record_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: record_writer FILE FIRST_NUMBER\n");
        return 2;
    }
    for (long number = atol(argv[2]);; number++) {
        std::string error;
        if (record_append(argv[1], kill_test_row(number), &error) != RECORD_OK) {
            fprintf(stderr, "record_writer: %s\n", error.c_str());
            return 1;
        }
        std::string line = std::to_string(number) + "\n";
        if (write(STDOUT_FILENO, line.data(), line.size()) != ssize_t(line.size()))
            return 1;
    }
}
