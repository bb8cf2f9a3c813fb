// libFuzzer target: the Linux program's command line. The input, split on NUL
// bytes, is the argument list after the program name; each argument lives in
// its own allocation so that a read past its end is caught. parse_options
// must never crash, must fill every field afresh, and must leave a
// consistent record: on OPTIONS_OK the fields agree with the arguments, on
// OPTIONS_BAD the error text is a terminated, non-empty string.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ui/terminal/options.h"
#include "ui/terminal/simulate.h"

namespace {

constexpr size_t MAX_ARGS = 64;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_options: %s\n", what);
    abort();
}

bool starts_with(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Is `p` one of the arguments, or the part after "--port=" of one?
bool is_port_value(char** argv, int argc, const char* p) {
    for (int i = 1; i < argc; i++) {
        if (p == argv[i])
            return true;
        if (starts_with(argv[i], "--port=") && p == argv[i] + 7)
            return true;
    }
    return false;
}

bool has_arg(char** argv, int argc, const char* a, const char* b = nullptr) {
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], a) == 0 || (b && strcmp(argv[i], b) == 0))
            return true;
    }
    return false;
}

bool has_prefix_arg(char** argv, int argc, const char* prefix) {
    for (int i = 1; i < argc; i++) {
        if (starts_with(argv[i], prefix))
            return true;
    }
    return false;
}

void check_ok(char** argv, int argc, const TerminalOptions& opt) {
    if (!opt.profile || !simulate_profile_known(opt.profile))
        fail("OPTIONS_OK with an unknown profile");
    if (!opt.simulate && strcmp(opt.profile, "en") != 0)
        fail("a profile other than the default without --simulate");
    if (opt.port && (opt.port[0] == 0 || !is_port_value(argv, argc, opt.port)))
        fail("port does not point at a non-empty argument");
    if (opt.port && opt.simulate && !opt.help && !opt.version && !opt.about)
        fail("--port and --simulate accepted together");
    if (opt.help && !has_arg(argv, argc, "--help", "-h"))
        fail("help set without --help or -h");
    if (opt.version && !has_arg(argv, argc, "--version"))
        fail("version set without --version");
    if (opt.about && !has_arg(argv, argc, "--about"))
        fail("about set without --about");
    if (opt.simulate && !has_prefix_arg(argv, argc, "--simulate"))
        fail("simulate set without --simulate");
    if (opt.port && !has_prefix_arg(argv, argc, "--port"))
        fail("port set without --port");
    if (argc == 1 && (opt.port || opt.simulate || opt.help || opt.version || opt.about))
        fail("an empty command line set an option");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::vector<char>> storage;
    storage.push_back(std::vector<char>{'t', 'a', 'v', 'o', 'r', 'i', 'n', 0});
    size_t start = 0;
    for (size_t i = 0; i <= size && storage.size() < MAX_ARGS; i++) {
        if (i == size || data[i] == 0) {
            if (i == size && i == start && size > 0)
                break; // a trailing NUL ends the last argument
            storage.emplace_back(data + start, data + i);
            storage.back().push_back(0);
            start = i + 1;
        }
    }
    if (size == 0)
        storage.pop_back(); // no input: no arguments at all
    std::vector<char*> argv;
    for (auto& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = int(storage.size());

    TerminalOptions opt;
    memset(&opt, 0xA5, sizeof opt);
    int r = parse_options(argc, argv.data(), &opt);
    if (r == OPTIONS_OK) {
        check_ok(argv.data(), argc, opt);
    } else if (r == OPTIONS_BAD) {
        size_t n = strnlen(opt.error, sizeof opt.error);
        if (n == sizeof opt.error)
            fail("OPTIONS_BAD with an unterminated error text");
        if (n == 0)
            fail("OPTIONS_BAD with an empty error text");
    } else {
        fail("parse_options returned neither OPTIONS_OK nor OPTIONS_BAD");
    }
    return 0;
}
