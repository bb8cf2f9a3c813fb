// tavorin.exe's command line. Without arguments the program is the single
// window it has always been; the production bench and a station of it are
// chosen here:
//
//   tavorin.exe --all [--serial PREFIX]... [--unattended | --once] [--record FILE]
//               [--station-timeout S]
//       the bench window: one station per FT232R the driver lists (--serial
//       keeps those whose serial number begins with PREFIX); --unattended,
//       --once, --serial and --record choose the bench too, without --all
//   tavorin.exe --station SERIAL [--unattended | --once]
//       one station without a window, on the adapter with that serial
//       number, writing its events on its standard output (what the bench
//       starts for each adapter)
//   tavorin.exe --help
#pragma once
#include <string>
#include <vector>

enum class ProgramMode {
    window,  // the single window
    bench,   // the bench window
    station, // a station, without a window
    help,    // the usage
};

struct ProgramOptions {
    ProgramMode mode = ProgramMode::window;
    std::string station_serial;        // --station
    std::vector<std::string> prefixes; // --serial
    bool unattended = false;
    bool once = false;
    std::string record; // --record, UTF-8; empty when not given
    int station_timeout_s = 0;
    std::string error; // why the command line was refused
};

enum class OptionsStatus { ok, bad_usage };

// The exit status of a command line refused, or of a bench that cannot keep
// its record.
constexpr int EXIT_BAD_USAGE = 2;

// Reads `args` (argv[0] included, UTF-8).
OptionsStatus parse_program_options(const std::vector<std::string>& args, ProgramOptions* out);

// The program's own arguments, argv[0] included, as UTF-8.
std::vector<std::string> program_arguments();

// The usage text, with line ends "\n".
const char* program_usage();

// Says `text` where whoever started the program reads it: on its standard
// error (`error`) or output when it has one, as a script's; in a box when it
// has none, as from Explorer.
void tell_starter(const std::string& text, bool error);
