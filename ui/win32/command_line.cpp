#include "ui/win32/command_line.h"

#include <windows.h>

#include <cstdlib>
#include <getopt.h>
#include <shellapi.h>

#include "platform/win32/wide_text.h"

// The longest serial number an FT232R has (its list entry holds 16 bytes,
// the NUL included).
static constexpr size_t SERIAL_MOST = 15;
static constexpr int STATION_TIMEOUT_MOST_S = 86400;

namespace {

enum OptionId {
    OPT_HELP = 'h',
    OPT_ALL = 1000,
    OPT_SERIAL,
    OPT_UNATTENDED,
    OPT_ONCE,
    OPT_RECORD,
    OPT_STATION,
    OPT_STATION_TIMEOUT,
};

const option OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"all", no_argument, nullptr, OPT_ALL},
    {"serial", required_argument, nullptr, OPT_SERIAL},
    {"unattended", no_argument, nullptr, OPT_UNATTENDED},
    {"once", no_argument, nullptr, OPT_ONCE},
    {"record", required_argument, nullptr, OPT_RECORD},
    {"station", required_argument, nullptr, OPT_STATION},
    {"station-timeout", required_argument, nullptr, OPT_STATION_TIMEOUT},
    {nullptr, 0, nullptr, 0},
};

OptionsStatus refuse(ProgramOptions* out, const std::string& why) {
    out->error = why;
    return OptionsStatus::bad_usage;
}

bool plain_serial(const std::string& serial) {
    if (serial.empty() || serial.size() > SERIAL_MOST)
        return false;
    for (char c : serial) {
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F)
            return false;
    }
    return true;
}

} // namespace

OptionsStatus parse_program_options(const std::vector<std::string>& args, ProgramOptions* out) {
    *out = {};
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Complaints are ours; getopt keeps quiet. 0 starts afresh, whatever an
    // earlier parse left behind.
    opterr = 0;
    optind = 0;
    bool all = false, station = false, bench_option = false;
    for (;;) {
        int index = 0;
        int c = getopt_long(int(copies.size()), argv.data(), "h", OPTIONS, &index);
        if (c == -1)
            break;
        switch (c) {
        case OPT_HELP:
            out->mode = ProgramMode::help;
            return OptionsStatus::ok;
        case OPT_ALL:
            all = true;
            break;
        case OPT_SERIAL:
            if (!plain_serial(optarg))
                return refuse(out, std::string("not a serial number prefix: ") + optarg);
            out->prefixes.push_back(optarg);
            bench_option = true;
            break;
        case OPT_UNATTENDED:
            out->unattended = true;
            break;
        case OPT_ONCE:
            out->once = true;
            break;
        case OPT_RECORD:
            if (!optarg[0])
                return refuse(out, "--record needs a file");
            out->record = optarg;
            bench_option = true;
            break;
        case OPT_STATION:
            if (!plain_serial(optarg))
                return refuse(out, std::string("not a serial number: ") + optarg);
            out->station_serial = optarg;
            station = true;
            break;
        case OPT_STATION_TIMEOUT: {
            char* end = nullptr;
            long s = strtol(optarg, &end, 10);
            if (!optarg[0] || *end || s < 1 || s > STATION_TIMEOUT_MOST_S)
                return refuse(out, std::string("not a number of seconds (1 to 86400): ") + optarg);
            out->station_timeout_s = int(s);
            bench_option = true;
            break;
        }
        default:
            return refuse(out, std::string("unknown option: ") +
                                   (optind > 0 && optind <= int(copies.size())
                                        ? copies[size_t(optind - 1)]
                                        : std::string("?")));
        }
    }
    if (optind < int(copies.size()))
        return refuse(out, "unexpected argument: " + copies[size_t(optind)]);
    if (out->unattended && out->once)
        return refuse(out, "--unattended and --once cannot go together");
    if (station) {
        if (all || bench_option)
            return refuse(out, "--station runs one station: --all, --serial, --record and "
                               "--station-timeout are the bench's");
        out->mode = ProgramMode::station;
    } else if (all || bench_option || out->unattended || out->once) {
        out->mode = ProgramMode::bench;
    }
    return OptionsStatus::ok;
}

std::vector<std::string> program_arguments() {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; wide && i < count; i++)
        args.push_back(utf8_of(wide[i]));
    if (wide)
        LocalFree(wide);
    return args;
}

const char* program_usage() {
    return "Usage: tavorin.exe\n"
           "       tavorin.exe --all [--serial PREFIX]... [--unattended | --once]\n"
           "                   [--record FILE] [--station-timeout S]\n"
           "       tavorin.exe --station SERIAL [--unattended | --once]\n"
           "\n"
           "Without options: the single window, which updates one unit after another.\n"
           "  --all                the production bench: a station for every FT232R adapter,\n"
           "                       as they are plugged in and pulled out\n"
           "  --serial PREFIX      only adapters whose serial number begins with PREFIX\n"
           "                       (may be given more than once)\n"
           "  --unattended         never ask: after each unit wait for the next\n"
           "  --once               one unit per station, then exit with what became of them\n"
           "  --record FILE        append a row per unit to FILE (CSV; unattended, the\n"
           "                       default is %LOCALAPPDATA%\\TAVORIN\\units.csv)\n"
           "  --station-timeout S  a station silent for S seconds is ended and started again\n"
           "  --station SERIAL     one station without a window on the adapter with that\n"
           "                       serial number, its events as JSON lines on its output\n";
}

void tell_starter(const std::string& text, bool error) {
    HANDLE out = GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    std::string lines;
    for (char c : text) {
        if (c == '\n')
            lines += '\r';
        lines += c;
    }
    DWORD n = 0;
    if (out && out != INVALID_HANDLE_VALUE &&
        WriteFile(out, lines.data(), DWORD(lines.size()), &n, nullptr))
        return;
    MessageBoxW(nullptr, wide_of(text).c_str(), L"TAVORIN",
                MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION));
}
