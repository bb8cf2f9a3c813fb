#include "ui/terminal/about.h"

#include <cstdio>

#include "bundle/bundle.h"

const char ABOUT_CAPTION[] = "About TAVORIN";

void about_text(char* out, size_t cap) {
    if (cap == 0)
        return;
    int n = snprintf(out, cap,
                     "TAVORIN, Version 1.2\nFirmware updater for ZT650 devices\n\n"
                     "Firmware update:\n");
    for (int k = 0; k < BUNDLE_SLOTS && n >= 0 && size_t(n) < cap; k++) {
        char entry[260];
        about_list_entry(k, entry, sizeof entry);
        if (entry[0])
            n += snprintf(out + n, cap - size_t(n), "  %s\n", entry);
    }
}
