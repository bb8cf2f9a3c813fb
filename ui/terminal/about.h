// The About box's text, shared by the full screen's box and --about.
#pragma once
#include <cstddef>

// The caption of the About box.
extern const char ABOUT_CAPTION[];

// The box's lines, each ended by "\n": the name and version, a second line,
// an empty line, "Firmware update:", then the carried images' About-list
// lines in slot order, indented by two spaces. Cut short to fit `cap` bytes.
void about_text(char* out, size_t cap);
