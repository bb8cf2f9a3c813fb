#include "bundle/bundle.h"

#include <cstdio>
#include <cstring>

static uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

ImageHeader image_header(const uint8_t* image) {
    ImageHeader h;
    h.marker = image[0];
    h.h_code = le16(image + 6);
    h.b_code = le16(image + 8);
    h.s_version = le16(image + 10);
    return h;
}

const uint8_t* image_records(const uint8_t* image) {
    return image + IMAGE_HEADER_SIZE;
}

ImageRecord record_at(const uint8_t* record) {
    ImageRecord r;
    r.type = record[0] & 0x0F;
    r.length = uint32_t((record[0] & 0xF0) << 4) | record[1];
    if (r.type >= 1 && r.type <= 5) {
        r.payload = record + 2;
        r.next = record + 2 + r.length;
    } else {
        r.payload = nullptr;
        r.next = record + 2;
    }
    return r;
}

int count_records(const uint8_t* image) {
    const uint8_t* p = image_records(image);
    int n = 0;
    while (n < MAX_RECORDS) {
        ImageRecord r = record_at(p);
        if (r.type == 0)
            break;
        n++;
        p = r.next;
    }
    return n;
}

void about_list_entry(int k, char* out, size_t out_size) {
    out[0] = 0;
    const BundleSlot& s = bundle.slots[k];
    if (!s.name)
        return;
    snprintf(out, out_size, "%s ver. %02X.%02X", s.name, s.version[1], s.version[0]);
}

static void append_text(char* dest, uint32_t dest_size, const char* text) {
    size_t used = strnlen(dest, dest_size);
    if (used + 1 >= dest_size)
        return;
    snprintf(dest + used, dest_size - used, "%s", text);
}

void build_supported_list(char* dest, uint32_t dest_size) {
    char line[260] = "";
    bool first = true;
    for (int k = 0; k < BUNDLE_SLOTS; k++) {
        const BundleSlot& s = bundle.slots[k];
        if (!s.name || !s.image || s.image[0] != IMAGE_USABLE)
            continue;
        if (!first) {
            if (strlen(line) > 80) {
                append_text(line, sizeof line, ",\r\n");
                append_text(dest, dest_size, line);
                line[0] = 0;
            } else {
                append_text(line, sizeof line, ", ");
            }
        }
        first = false;
        char entry[64];
        snprintf(entry, sizeof entry, "%s (H:%02X%02X)", s.name, s.image[7], s.image[6]);
        append_text(line, sizeof line, entry);
    }
    append_text(dest, dest_size, line);
}
