// A station's output cut into lines: however the bytes arrive, the lines
// are the same; a line past the bound is cut there and its rest dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/line_cutter.h"

namespace {

// The lines `text` makes when it arrives in pieces of `piece` bytes.
std::vector<std::string> cut_into(const std::string& text, size_t piece, int* cut) {
    LineCutter c;
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size(); at += piece)
        line_cutter_add(&c, text.data() + at, std::min(piece, text.size() - at), &lines, cut);
    line_cutter_finish(&c, &lines);
    return lines;
}

TEST(LineCutter, LinesAreTheSameHoweverTheBytesArrive) {
    const std::string most(STATION_LINE_MOST, 'a');
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
        int cut;
    } cases[] = {
        {"plain", "one\ntwo\n", {"one", "two"}, 0},
        {"CR LF ends", "one\r\ntwo\r\n", {"one", "two"}, 0},
        {"empty lines", "\n\nx\n", {"", "", "x"}, 0},
        {"no end on the last", "one\ntw", {"one", "tw"}, 0},
        {"exactly the bound", most + "\nz\n", {most, "z"}, 0},
        {"one past the bound", most + "b\nz\n", {most, "z"}, 1},
        {"far past, ended by the output's end", most + std::string(100000, 'c'), {most}, 1},
        {"two overlong", most + "b\n" + most + "cc\nz", {most, most, "z"}, 2},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t(1), size_t(7), size_t(4096), c.text.size() + 1}) {
            if (piece == 1 && c.text.size() > 1000)
                continue;
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            int cut = 0;
            EXPECT_EQ(cut_into(c.text, piece, &cut), c.lines);
            EXPECT_EQ(cut, c.cut);
        }
    }
}

} // namespace
