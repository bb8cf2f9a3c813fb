// Files for the record tests: a fresh folder per test, and whole-file reads
// and writes.
#pragma once
#include <string>

// A new empty folder under the system's temporary folder, removed with all
// it holds when the object goes.
struct TempFolder {
    std::string path;
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Runs a program to its end with standard input /dev/null: its exit status
// (128 + the signal that ended it), standard output and standard error; with
// `max_rss_kib`, the most memory it held at once (the kernel's count of its
// resident pages at their peak).
int run_program(const std::string& program, const std::string& arg1, const std::string& arg2,
                std::string* out, std::string* err, long* max_rss_kib = nullptr);

// `tavorin --summary FILE` run as a user runs it, and what it counted: the
// numbers of "Units: N" and "Skipped: M malformed, T torn" (0 without it).
struct SummaryRun {
    int status;
    std::string out, err;
    long units, malformed, torn;
    long max_rss_kib;
};
SummaryRun summarize_file(const std::string& path);
