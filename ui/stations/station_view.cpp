#include "ui/stations/station_view.h"

#include <cstdio>
#include <cstring>
#include <curses.h>
#include <poll.h>
#include <unistd.h>

static constexpr int KEY_CTRL_C = 3;
static constexpr int KEY_ESCAPE = 27;
static constexpr int KEY_TAB = '\t';
static constexpr int PANEL_ROWS = 3;
static constexpr int BAR_WIDTH = 20;
// The rows above and below the stations: the title bar and a blank row,
// the totals and the key bar.
static constexpr int TOP_ROWS = 2;
static constexpr int BOTTOM_ROWS = 2;

static SCREEN* screen;
static int cursor = 0;    // the station the keys act on, marked in the list
static int selected = -1; // the station whose lines are shown; -1: every station
static int first_shown;   // the list's first row, when not every station fits
// The boxes an answer was sent to, until their station says it took it: a
// second key is not sent as the answer to the next box.
static std::vector<bool> answered;

bool station_view_open() {
    screen = newterm(nullptr, stdout, stdin);
    if (!screen)
        return false;
    set_term(screen);
    const char* cursor_address = tigetstr("cup");
    if (!cursor_address || cursor_address == reinterpret_cast<const char*>(-1)) {
        endwin();
        delscreen(screen);
        screen = nullptr;
        return false;
    }
    raw();
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    return true;
}

void station_view_close() {
    if (screen)
        endwin();
    screen = nullptr;
}

static void put(int row, int column, const std::string& text) {
    if (row < 0 || row >= LINES || column >= COLS)
        return;
    mvaddnstr(row, column, one_printable_line(text).c_str(), COLS - column);
}

static void bar(int row, const char* text) {
    attron(A_REVERSE);
    mvhline(row, 0, ' ', COLS);
    put(row, 0, text);
    attroff(A_REVERSE);
}

static bool sent_answer(int i) {
    return size_t(i) < answered.size() && answered[size_t(i)];
}

static void note_box_changed(int i) {
    if (answered.size() <= size_t(i))
        answered.resize(size_t(i) + 1, false);
    answered[size_t(i)] = false;
}

static std::string station_title(const std::vector<Station>& stations, int i) {
    const Station& s = stations[size_t(i)];
    std::string title = std::to_string(i + 1) + " " + s.name;
    if (!s.adapter_serial.empty())
        title += " (" + s.adapter_serial + ")";
    if (s.life.state == StationState::removed)
        title += " - adapter pulled out";
    return title;
}

static int units_of(const Station& s) {
    int units = 0;
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++)
        units += s.counts[k];
    return units;
}

// What the station does now: its box, its bar while programming, or its
// latest line.
static std::string now_text(const Station& s, int i) {
    if (s.box_pending) {
        std::string how = i < 9 ? "press " + std::to_string(i + 1) : "choose it, Enter";
        return "! " + s.box.caption + ": " + how + " to answer";
    }
    if (s.percent >= 0) {
        int filled = s.percent * BAR_WIDTH / 100;
        return "[" + std::string(size_t(filled), '#') +
               std::string(size_t(BAR_WIDTH - filled), '.') + "] " + std::to_string(s.percent) +
               "%";
    }
    return s.current;
}

static void put_marker(int row, int i) {
    if (i == cursor)
        put(row, 0, ">");
}

static void draw_panel(const std::vector<Station>& stations, int i, int top) {
    const Station& s = stations[size_t(i)];
    put_marker(top, i);
    attron(A_BOLD);
    put(top, 1, station_title(stations, i));
    attroff(A_BOLD);
    char count[48];
    snprintf(count, sizeof count, "units %d", units_of(s));
    put(top, COLS - int(strlen(count)) - 2, count);
    put(top + 1, 4, now_text(s, i));
    if (s.has_outcome) {
        const CycleReport& u = s.last;
        std::string last = std::string("last: ") + unit_outcome_name(u.outcome);
        const char* ident = u.ident_after[0] ? u.ident_after : u.ident_before;
        if (ident[0])
            last += std::string("  ID ") + ident;
        if (u.image[0])
            last += std::string("  ") + u.image;
        put(top + 2, 4, last);
    }
}

// One row a station, when the panels do not fit: its title, what it does
// now, its count.
static void draw_row(const std::vector<Station>& stations, int i, int row) {
    const Station& s = stations[size_t(i)];
    char count[48];
    snprintf(count, sizeof count, "  units %d", units_of(s));
    int count_at = COLS - int(strlen(count)) - 1;
    std::string title = station_title(stations, i);
    put_marker(row, i);
    attron(A_BOLD);
    put(row, 1, title);
    attroff(A_BOLD);
    std::string now = "  " + now_text(s, i);
    int now_at = 1 + int(title.size());
    if (count_at > now_at)
        mvaddnstr(row, now_at, one_printable_line(now).c_str(), count_at - now_at);
    put(row, count_at > 0 ? count_at : 0, count);
}

static void draw_list(const std::vector<Station>& stations) {
    int n = int(stations.size());
    int rows = LINES - TOP_ROWS - BOTTOM_ROWS;
    char title[120];
    if (n * (PANEL_ROWS + 1) - 1 <= rows) {
        snprintf(title, sizeof title, "  TAVORIN  production bench: %d station%s", n,
                 n == 1 ? "" : "s");
        bar(0, title);
        if (n == 0)
            put(TOP_ROWS, 2, "Waiting for an FT232R adapter to be plugged in");
        for (int i = 0; i < n; i++)
            draw_panel(stations, i, TOP_ROWS + i * (PANEL_ROWS + 1));
        return;
    }
    // More stations than panels fit: a row each, scrolled so that the
    // station the keys act on is always in sight.
    if (rows < 1)
        rows = 1;
    if (cursor < first_shown)
        first_shown = cursor;
    if (cursor >= first_shown + rows)
        first_shown = cursor - rows + 1;
    if (first_shown > n - rows)
        first_shown = n - rows > 0 ? n - rows : 0;
    int last = first_shown + rows < n ? first_shown + rows : n;
    if (first_shown == 0 && last == n)
        snprintf(title, sizeof title, "  TAVORIN  production bench: %d stations", n);
    else
        snprintf(title, sizeof title, "  TAVORIN  production bench: %d stations, %d-%d shown", n,
                 first_shown + 1, last);
    bar(0, title);
    for (int i = first_shown; i < last; i++)
        draw_row(stations, i, TOP_ROWS + i - first_shown);
}

// A station's ten lines and its box. On a short screen the box comes first:
// the lines give way from the top, then the box's text from its end, so
// that its caption and its keys stay in sight.
static void draw_detail(const std::vector<Station>& stations) {
    const Station& s = stations[size_t(selected)];
    bar(0, ("  TAVORIN  station " + station_title(stations, selected)).c_str());
    int top = TOP_ROWS;
    int rows = LINES - TOP_ROWS - BOTTOM_ROWS;
    int shown_lines = STATION_LOG_LINES;
    while (shown_lines > 0 && s.log.lines[shown_lines - 1].empty())
        shown_lines--;
    std::vector<std::string> text;
    if (s.box_pending)
        text = box_lines(s.box.text);
    const char* keys = s.box.box_kind == BOX_QUESTION ? "y Yes   n or Enter No" : "Enter OK";
    // Lines, a blank row, the caption, the text, a blank row, the keys.
    int box_rows = s.box_pending ? 2 + int(text.size()) + 2 : 0;
    if (s.box_pending && STATION_LOG_LINES + 1 + box_rows <= rows) {
        for (int i = 0; i < STATION_LOG_LINES; i++)
            put(top + i, 2, s.log.lines[i]);
        int row = top + STATION_LOG_LINES + 1;
        attron(A_BOLD);
        put(row++, 2, "=== " + s.box.caption + " ===");
        attroff(A_BOLD);
        for (const std::string& line : text)
            put(row++, 2, line);
        put(row + 1, 2, keys);
        return;
    }
    if (!s.box_pending) {
        int from = shown_lines > rows ? shown_lines - rows : 0;
        for (int i = from; i < STATION_LOG_LINES && top + i - from < top + rows; i++)
            put(top + i - from, 2, s.log.lines[i]);
        return;
    }
    // The box without its blank rows, its text cut to what fits.
    int text_rows = rows - 2;
    if (text_rows > int(text.size()))
        text_rows = int(text.size());
    if (text_rows < 0)
        text_rows = 0;
    int line_rows = rows - 2 - text_rows;
    if (line_rows > shown_lines)
        line_rows = shown_lines;
    int row = top;
    for (int i = shown_lines - line_rows; i < shown_lines; i++)
        put(row++, 2, s.log.lines[i]);
    attron(A_BOLD);
    put(row++, 2, "=== " + s.box.caption + " ===");
    attroff(A_BOLD);
    for (int i = 0; i < text_rows; i++)
        put(row++, 2, text[size_t(i)]);
    put(row, 2, keys);
}

static void view_draw(const std::vector<Station>& stations, const BenchTotals& t) {
    erase();
    int n = int(stations.size());
    if (cursor >= n)
        cursor = n > 0 ? n - 1 : 0;
    if (selected >= n)
        selected = -1;
    if (selected >= 0)
        draw_detail(stations);
    else
        draw_list(stations);
    char footer[160];
    snprintf(footer, sizeof footer,
             " updated %d  up to date %d  unsupported %d  failed %d   units/h %.1f",
             t.counts[int(UnitOutcome::updated)], t.counts[int(UnitOutcome::up_to_date)],
             t.counts[int(UnitOutcome::unsupported)], t.counts[int(UnitOutcome::failed)],
             t.units_per_hour);
    if (LINES > 2)
        put(LINES - 2, 0, footer);
    // A record that stopped taking rows is the one thing the operator must
    // not miss: it stands over the totals until the run ends.
    if (!t.record_error.empty() && LINES > 3) {
        attron(A_BOLD | A_REVERSE);
        mvhline(LINES - 3, 0, ' ', COLS);
        put(LINES - 3, 0, " RECORD NOT WRITTEN: " + t.record_error);
        attroff(A_BOLD | A_REVERSE);
    }
    if (LINES > 1)
        bar(LINES - 1, selected >= 0 ? " Esc back  y/n/Enter answer  Up/Down station  F10/q Exit"
                                     : " Up/Down/Tab choose  Enter or 1-9 open  F10/q Exit");
    refresh();
}

static void view_event(const std::vector<Station>&, int i, const StationEvent& e) {
    if (e.kind == STATION_EVENT_BOX || e.kind == STATION_EVENT_ANSWER)
        note_box_changed(i);
}

static void view_note(const std::vector<Station>&, int, const std::string&) {}

// A terminal that hung up keeps reporting input that getch never hands out:
// that is Exit, not a reason to spin.
static bool terminal_hung_up() {
    pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// Moves the cursor by `step`; around the ends when `wrap`, else it stops
// there. A station's lines that are shown follow it.
static void move_cursor(int n, int step, bool wrap) {
    if (n == 0)
        return;
    int to = cursor + step;
    if (wrap)
        to = (to % n + n) % n;
    else
        to = to < 0 ? 0 : to >= n ? n - 1 : to;
    cursor = to;
    if (selected >= 0)
        selected = cursor;
}

// The answer a key gives the box of the station shown; null for none.
static const char* answer_of(const Station& s, int ch) {
    bool enter = ch == '\n' || ch == '\r' || ch == KEY_ENTER;
    if (s.box.box_kind != BOX_QUESTION)
        return enter ? "ok" : nullptr;
    if (ch == 'y' || ch == 'Y')
        return "yes";
    if (ch == 'n' || ch == 'N' || enter)
        return "no";
    return nullptr;
}

static void view_input(const std::vector<Station>& stations, FrontEndRequest* request) {
    int n = int(stations.size());
    int ch = getch();
    if (ch == ERR && terminal_hung_up()) {
        request->exit = true;
        return;
    }
    for (; ch != ERR; ch = getch()) {
        bool enter = ch == '\n' || ch == '\r' || ch == KEY_ENTER;
        if (ch == 'q' || ch == 'Q' || ch == KEY_F(10) || ch == KEY_CTRL_C) {
            request->exit = true;
            return;
        }
        if (ch >= '1' && ch <= '9' && ch - '1' < n) {
            cursor = selected = ch - '1';
            continue;
        }
        if (ch == KEY_ESCAPE || ch == KEY_BACKSPACE) {
            selected = -1;
            continue;
        }
        if (ch == KEY_UP || ch == KEY_DOWN || ch == KEY_TAB || ch == KEY_BTAB) {
            move_cursor(n, ch == KEY_UP || ch == KEY_BTAB ? -1 : 1,
                        ch == KEY_TAB || ch == KEY_BTAB);
            continue;
        }
        if (selected < 0) {
            if (enter && cursor < n)
                selected = cursor;
            continue;
        }
        const Station& s = stations[size_t(selected)];
        if (!s.box_pending || sent_answer(selected))
            continue;
        const char* answer = answer_of(s, ch);
        if (!answer)
            continue;
        request->answer_station = selected;
        request->answer = answer;
        if (answered.size() <= size_t(selected))
            answered.resize(size_t(selected) + 1, false);
        answered[size_t(selected)] = true;
        return;
    }
}

StationsFrontEnd station_view_front_end() {
    StationsFrontEnd f{};
    f.input_fd = STDIN_FILENO;
    f.event = view_event;
    f.note = view_note;
    f.input = view_input;
    f.draw = view_draw;
    f.input_answers_only = false;
    return f;
}
