#include "ui/stations/station_lines.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

// Prints `text` as one line after the station's name.
static void print_line(const Station& s, const std::string& text) {
    printf("[%s] %s\n", s.name.c_str(), one_printable_line(text).c_str());
}

static void print_box(const Station& s, const StationEvent& e) {
    print_line(s, "=== " + e.caption + " ===");
    for (const std::string& line : box_lines(e.text))
        print_line(s, line);
    if (e.box_kind == BOX_QUESTION)
        print_line(s, "[y/N]");
}

static void print_outcome(const Station& s, const CycleReport& u) {
    char text[512];
    snprintf(text, sizeof text, "Unit %s: ID %s%s%s, %.1f s, %u retries",
             unit_outcome_name(u.outcome), u.ident_after[0] ? u.ident_after : u.ident_before,
             u.image[0] ? ", " : "", u.image, u.duration_ms / 1000.0, unsigned(u.retries));
    print_line(s, text);
}

static void line_event(const std::vector<Station>& stations, int i, const StationEvent& e) {
    const Station& s = stations[i];
    switch (e.kind) {
    case STATION_EVENT_APPEND:
    case STATION_EVENT_LIVE:
        print_line(s, e.text);
        break;
    case STATION_EVENT_CLEAR:
    case STATION_EVENT_ALIVE:
    case STATION_EVENT_PROGRESS: // the live line before it showed the percentage
        break;
    case STATION_EVENT_BOX:
        print_box(s, e);
        break;
    case STATION_EVENT_ANSWER:
        print_line(s, e.answer == BOX_ANSWER_YES  ? "Answer: Yes"
                      : e.answer == BOX_ANSWER_NO ? "Answer: No"
                                                  : "Answer: OK");
        break;
    case STATION_EVENT_OUTCOME:
        print_outcome(s, e.unit);
        break;
    }
    fflush(stdout);
}

static void line_note(const std::vector<Station>& stations, int i, const std::string& text) {
    print_line(stations[i], text);
    fflush(stdout);
}

static void line_input(const std::vector<Station>& stations, FrontEndRequest* request) {
    char answer[256];
    ssize_t n = read(STDIN_FILENO, answer, sizeof answer - 1);
    if (n <= 0) {
        request->input_closed = true;
        return;
    }
    answer[n] = 0;
    // The first station whose box waits takes the line.
    for (size_t i = 0; i < stations.size(); i++) {
        if (!stations[i].box_pending)
            continue;
        char* start = answer;
        while (*start == ' ' || *start == '\t')
            start++;
        start[strcspn(start, " \t\r\n")] = 0;
        bool yes = strcasecmp(start, "y") == 0 || strcasecmp(start, "yes") == 0;
        request->answer_station = int(i);
        if (stations[i].box.box_kind == BOX_QUESTION)
            request->answer = yes ? "yes" : "no";
        else
            request->answer = "ok";
        return;
    }
}

StationsFrontEnd station_lines_front_end() {
    return {STDIN_FILENO, line_event, line_note, line_input, nullptr};
}
