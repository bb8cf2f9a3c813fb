// A small firmware bundle for fuzzing: the same format as the carried one,
// but with short images, so that a whole update costs little, and with the
// record kinds the carried images never use (types 4, 5 and 6..15, a
// switched-off slot, a slot with a broken marker).
#pragma once
#include "bundle/bundle.h"

// Slot 0 fits h 0x0A31 / b 0x0235 up to s 0x013F; slot 1 fits h 0x0A32 /
// b 0x0235 at any version (0xFEED); slot 2 is switched off (h 0x0A33); slot 3
// has the marker 0x07 (h 0x0A34). The fixed request frames are the carried ones.
extern Bundle fuzz_bundle;

// Builds fuzz_bundle; call once before use.
void fuzz_bundle_init();
