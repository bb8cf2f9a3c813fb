#include "platform/win32/line_cutter.h"

#include <cstring>

static void hand_out(std::string line, std::vector<std::string>* lines) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    lines->push_back(std::move(line));
}

void line_cutter_add(LineCutter* c, const char* data, size_t size, std::vector<std::string>* lines,
                     int* cut) {
    size_t start = 0;
    for (;;) {
        const char* nl = static_cast<const char*>(memchr(data + start, '\n', size - start));
        size_t end = nl ? size_t(nl - data) : size;
        if (c->skipping) {
            if (!nl)
                return;
            c->skipping = false;
            start = end + 1;
            continue;
        }
        size_t length = c->partial.size() + (end - start);
        if (length > STATION_LINE_MOST) {
            c->partial.append(data + start, STATION_LINE_MOST - c->partial.size());
            hand_out(std::move(c->partial), lines);
            c->partial.clear();
            if (cut)
                (*cut)++;
            c->skipping = !nl;
            if (!nl)
                return;
            start = end + 1;
            continue;
        }
        c->partial.append(data + start, end - start);
        if (!nl)
            return;
        hand_out(std::move(c->partial), lines);
        c->partial.clear();
        start = end + 1;
    }
}

void line_cutter_finish(LineCutter* c, std::vector<std::string>* lines) {
    if (!c->partial.empty() && !c->skipping)
        hand_out(std::move(c->partial), lines);
    c->partial.clear();
    c->skipping = false;
}
