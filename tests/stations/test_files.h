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
// (128 + the signal that ended it), standard output and standard error.
int run_program(const std::string& program, const std::string& arg1, const std::string& arg2,
                std::string* out, std::string* err);
