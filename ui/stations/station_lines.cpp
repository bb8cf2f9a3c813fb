#include "ui/stations/station_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

// An answer longer than this is cut: only its first word counts.
static constexpr size_t ANSWER_MOST = 256;
// Bytes read in one call at most, so that a flood of input without a line
// end cannot hold up the stations.
static constexpr int READ_MOST_PER_CALL = 4096;

// Prints `text` as one line after the station's name. A name is a port's
// path, which may hold any byte but "/" and NUL: it passes the same filter
// as the text, so that a newline or an escape in it cannot forge a line or
// drive the terminal.
static void print_line(const Station& s, const std::string& text) {
    printf("[%s] %s\n", one_printable_line(s.name).c_str(), one_printable_line(text).c_str());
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

// The boxes a line was sent to, until their station says it took the
// answer: the next line is for the next box, not the same one again.
static std::vector<bool> answered;

static void note_box_changed(int i) {
    if (answered.size() <= size_t(i))
        answered.resize(size_t(i) + 1, false);
    answered[size_t(i)] = false;
}

static void line_event(const std::vector<Station>& stations, int i, const StationEvent& e) {
    const Station& s = stations[size_t(i)];
    switch (e.kind) {
    case STATION_EVENT_APPEND:
    case STATION_EVENT_LIVE:
        print_line(s, e.text);
        break;
    case STATION_EVENT_CLEAR:
    case STATION_EVENT_ALIVE:
    case STATION_EVENT_PROGRESS: // the live line before it showed the percentage
    case STATION_EVENT_UNIT:     // the "ID" line before it showed the identity
        break;
    case STATION_EVENT_BOX:
        note_box_changed(i);
        print_box(s, e);
        break;
    case STATION_EVENT_ANSWER:
        note_box_changed(i);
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
    print_line(stations[size_t(i)], text);
    fflush(stdout);
}

// The first station whose box waits and has not been sent a line; -1 if none.
static int box_to_answer(const std::vector<Station>& stations) {
    for (size_t i = 0; i < stations.size(); i++) {
        bool sent = i < answered.size() && answered[i];
        if (stations[i].box_pending && !sent)
            return int(i);
    }
    return -1;
}

enum class LineRead {
    none,  // no whole line yet
    line,  // one line read
    ended, // the input has ended
};

// Standard input split into lines. The line is gathered here, a byte at a
// time and never past its end: what follows stays in the pipe, where the
// supervisor's poll still sees it and calls again for the next box. (A
// larger read would hide a second answer that came in the same write, and
// the box it was meant for would wait for ever.)
static std::string typed;
static bool input_ended;

static LineRead read_line(std::string* line) {
    if (input_ended)
        return LineRead::ended;
    for (int n = 0; n < READ_MOST_PER_CALL; n++) {
        pollfd pfd = {STDIN_FILENO, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0)
            return LineRead::none;
        char c;
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            return LineRead::none;
        if (got <= 0) {
            input_ended = true;
            // A last line without its line end still counts.
            if (typed.empty())
                return LineRead::ended;
            line->swap(typed);
            typed.clear();
            return LineRead::line;
        }
        if (c == '\n') {
            line->swap(typed);
            typed.clear();
            return LineRead::line;
        }
        if (typed.size() < ANSWER_MOST)
            typed += c;
    }
    return LineRead::none;
}

static bool says_yes(const std::string& line) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return false;
    std::string word = line.substr(start, line.find_first_of(" \t\r", start) - start);
    return strcasecmp(word.c_str(), "y") == 0 || strcasecmp(word.c_str(), "yes") == 0;
}

static void line_input(const std::vector<Station>& stations, FrontEndRequest* request) {
    // A line is only taken for a box that waits for one; until then it stays
    // where it is.
    int i = box_to_answer(stations);
    if (i < 0)
        return;
    std::string line;
    switch (read_line(&line)) {
    case LineRead::none:
        return;
    case LineRead::ended:
        request->input_closed = true;
        return;
    case LineRead::line:
        break;
    }
    request->answer_station = i;
    if (stations[size_t(i)].box.box_kind == BOX_QUESTION)
        request->answer = says_yes(line) ? "yes" : "no";
    else
        request->answer = "ok";
    if (answered.size() <= size_t(i))
        answered.resize(size_t(i) + 1, false);
    answered[size_t(i)] = true;
}

StationsFrontEnd station_lines_front_end() {
    StationsFrontEnd f{};
    f.input_fd = STDIN_FILENO;
    f.event = line_event;
    f.note = line_note;
    f.input = line_input;
    f.draw = nullptr;
    f.input_answers_only = true;
    return f;
}
