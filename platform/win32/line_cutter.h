// A station's output cut into lines, each at most STATION_LINE_MOST bytes:
// a longer one is handed out cut and the rest of it dropped, so a station
// gone wrong cannot grow its bench.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

constexpr size_t STATION_LINE_MOST = 64 * 1024;

struct LineCutter {
    std::string partial;   // bytes of a line not yet ended
    bool skipping = false; // the rest of an overlong line, dropped up to its end
};

// Takes `size` more bytes and hands out the lines they end, without their
// "\n" (or "\r\n"); `cut` counts the lines that were longer than the bound.
void line_cutter_add(LineCutter* c, const char* data, size_t size, std::vector<std::string>* lines,
                     int* cut);

// The output has ended: what was left without a line end is a line too.
void line_cutter_finish(LineCutter* c, std::vector<std::string>* lines);
