#include "ui/stations/station_view.h"

#include <cstdio>
#include <cstring>
#include <curses.h>
#include <poll.h>
#include <unistd.h>

static constexpr int KEY_CTRL_C = 3;
static constexpr int KEY_ESCAPE = 27;
static constexpr int PANEL_ROWS = 3;
static constexpr int BAR_WIDTH = 20;

static SCREEN* screen;
static int selected = -1; // the station whose lines are shown; -1: every panel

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

static std::string station_title(const std::vector<Station>& stations, int i) {
    const Station& s = stations[i];
    std::string title = std::to_string(i + 1) + " " + s.name;
    if (!s.adapter_serial.empty())
        title += " (" + s.adapter_serial + ")";
    if (s.life.state == StationState::removed)
        title += " - adapter pulled out";
    return title;
}

static void draw_panel(const std::vector<Station>& stations, int i, int top) {
    const Station& s = stations[i];
    int units = 0;
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++)
        units += s.counts[k];
    attron(A_BOLD);
    put(top, 1, station_title(stations, i));
    attroff(A_BOLD);
    char count[48];
    snprintf(count, sizeof count, "units %d", units);
    put(top, COLS - int(strlen(count)) - 2, count);

    std::string now;
    if (s.box_pending) {
        now = "! " + s.box.caption + ": press " + std::to_string(i + 1) + " to answer";
    } else if (s.percent >= 0) {
        int filled = s.percent * BAR_WIDTH / 100;
        now = "[" + std::string(size_t(filled), '#') +
              std::string(size_t(BAR_WIDTH - filled), '.') + "] " + std::to_string(s.percent) + "%";
    } else {
        now = s.current;
    }
    put(top + 1, 4, now);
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

static void draw_detail(const Station& s, const std::vector<Station>& stations) {
    bar(0, ("  TAVORIN  station " + station_title(stations, selected)).c_str());
    for (int i = 0; i < STATION_LOG_LINES; i++)
        put(2 + i, 2, s.log.lines[i]);
    if (!s.box_pending)
        return;
    int row = 3 + STATION_LOG_LINES;
    attron(A_BOLD);
    put(row++, 2, "=== " + s.box.caption + " ===");
    attroff(A_BOLD);
    for (const std::string& line : box_lines(s.box.text))
        put(row++, 2, line);
    put(row + 1, 2, s.box.box_kind == BOX_QUESTION ? "y Yes   n or Enter No" : "Enter OK");
}

static void view_draw(const std::vector<Station>& stations, const BenchTotals& t) {
    erase();
    if (selected >= 0 && selected < int(stations.size())) {
        draw_detail(stations[selected], stations);
    } else {
        selected = -1;
        char title[80];
        snprintf(title, sizeof title, "  TAVORIN  production bench: %zu station%s", stations.size(),
                 stations.size() == 1 ? "" : "s");
        bar(0, title);
        for (size_t i = 0; i < stations.size(); i++)
            draw_panel(stations, int(i), 2 + int(i) * (PANEL_ROWS + 1));
    }
    char footer[160];
    snprintf(footer, sizeof footer,
             " updated %d  up to date %d  unsupported %d  failed %d   units/h %.1f",
             t.counts[int(UnitOutcome::updated)], t.counts[int(UnitOutcome::up_to_date)],
             t.counts[int(UnitOutcome::unsupported)], t.counts[int(UnitOutcome::failed)],
             t.units_per_hour);
    if (LINES > 2)
        put(LINES - 2, 0, footer);
    if (LINES > 1)
        bar(LINES - 1,
            selected >= 0 ? " Esc back  y/n/Enter answer  F10/q Exit" : " 1-9 station  F10/q Exit");
    refresh();
}

static void view_event(const std::vector<Station>&, int, const StationEvent&) {}

static void view_note(const std::vector<Station>&, int, const std::string&) {}

// A terminal that hung up keeps reporting input that getch never hands out:
// that is Exit, not a reason to spin.
static bool terminal_hung_up() {
    pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

static void view_input(const std::vector<Station>& stations, FrontEndRequest* request) {
    int ch = getch();
    if (ch == ERR && terminal_hung_up()) {
        request->exit = true;
        return;
    }
    for (; ch != ERR; ch = getch()) {
        if (ch == 'q' || ch == 'Q' || ch == KEY_F(10) || ch == KEY_CTRL_C) {
            request->exit = true;
            return;
        }
        if (ch >= '1' && ch <= '9' && ch - '1' < int(stations.size())) {
            selected = ch - '1';
            continue;
        }
        if (ch == KEY_ESCAPE || ch == KEY_BACKSPACE) {
            selected = -1;
            continue;
        }
        if (selected < 0 || !stations[selected].box_pending)
            continue;
        bool question = stations[selected].box.box_kind == BOX_QUESTION;
        bool enter = ch == '\n' || ch == '\r' || ch == KEY_ENTER;
        if (question && (ch == 'y' || ch == 'Y' || ch == 'n' || ch == 'N' || enter)) {
            request->answer_station = selected;
            request->answer = ch == 'y' || ch == 'Y' ? "yes" : "no";
            return;
        }
        if (!question && enter) {
            request->answer_station = selected;
            request->answer = "ok";
            return;
        }
    }
}

StationsFrontEnd station_view_front_end() {
    return {STDIN_FILENO, view_event, view_note, view_input, view_draw};
}
