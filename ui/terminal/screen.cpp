#include "ui/terminal/screen.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <curses.h>
#include <langinfo.h>
#include <mutex>
#include <unistd.h>

#include "status/status_log.h"
#include "ui/terminal/about.h"
#include "ui/terminal/front_end.h"
#include "worker/ui_hooks.h"

static constexpr int KEY_CTRL_C = 3;
static constexpr int KEY_ESCAPE = 27;
static constexpr int ESCAPE_DELAY_MS = 25; // Alt+key arrives as ESC and the key
static constexpr int IDLE_WAKE_MS = 1000;

static constexpr int LOG_TOP_ROW = 2;
static constexpr int LOG_LEFT_COLUMN = 2;

static const char TITLE[] = "  TAVORIN";
static const char KEY_LINE[] = " F1/? About  F10/q Exit";

// A modal box: caption, text lines and one or two buttons.
constexpr int DIALOG_LINES = 24;
constexpr int DIALOG_LINE_SIZE = 260;

struct Dialog {
    char caption[64];
    char lines[DIALOG_LINES][DIALOG_LINE_SIZE];
    int line_count;
    const char* buttons[2];
    int answers[2];
    int button_count;
    int selected;      // the button Enter chooses
    int escape_answer; // what Esc answers; 0: Esc does nothing
    bool yes_no_keys;  // y and n answer directly
};

// A box the worker waits on; the UI thread shows it and hands the answer back.
struct BoxRequest {
    std::mutex lock;
    std::condition_variable done;
    const char* text;
    const char* caption;
    MessageKind kind;
    bool pending;
    bool answered;
    int answer;
};

static BoxRequest box_request;
static SCREEN* screen;
static bool unicode_lines; // the locale's character set is UTF-8

[[noreturn]] static void end_screen(int status) {
    endwin();
    fflush(stdout);
    // The worker may be in the middle of a frame: the end of the process
    // stops it there, as closing the window does.
    end_program(status);
}

// Waits for a key or a wake-up. A terminal that has hung up would wake every
// wait at once with no key to read: the program ends there, as on Exit. The
// status is SIGHUP's, whether or not that signal comes: it does not when the
// terminal is not our controlling terminal (started under setsid), and when
// it does, it may come after the hang-up is seen here.
static void wait_for_keys() {
    if (wait_for_wake(STDIN_FILENO, IDLE_WAKE_MS) == WAKE_HANG_UP)
        end_screen(EXIT_SIGNAL_BASE + SIGHUP);
}

static void check_end() {
    if (caught_signal)
        end_screen(EXIT_SIGNAL_BASE + caught_signal);
    if (exit_requested)
        end_screen(EXIT_DONE);
}

static bool is_exit_key(int ch) {
    return ch == 'q' || ch == 'Q' || ch == KEY_F(10) || ch == KEY_CTRL_C;
}

static bool is_enter_key(int ch) {
    return ch == '\n' || ch == '\r' || ch == KEY_ENTER;
}

static void draw_bar(int row, const char* text) {
    attron(A_REVERSE);
    mvhline(row, 0, ' ', COLS);
    mvaddnstr(row, 0, text, COLS);
    attroff(A_REVERSE);
}

static void draw_main() {
    erase();
    draw_bar(0, TITLE);
    char lines[LOG_LINES][LOG_LINE_SIZE];
    log_snapshot(lines);
    int width = COLS - LOG_LEFT_COLUMN - 1;
    for (int i = 0; i < LOG_LINES && width > 0; i++) {
        if (!lines[i][0])
            continue;
        char shown[LOG_LINE_SIZE];
        one_line(lines[i], shown, sizeof shown);
        mvaddnstr(LOG_TOP_ROW + i, LOG_LEFT_COLUMN, shown, width);
    }
    if (LINES > 1)
        draw_bar(LINES - 1, KEY_LINE);
}

// Rows a line of `len` characters takes when wrapped at `width`.
static int wrapped_rows(int len, int width) {
    return len == 0 ? 1 : (len + width - 1) / width;
}

// In a UTF-8 locale the frame is drawn with Unicode line characters; the
// terminal's alternate character set would do on screen, but a terminal
// multiplexer's copy of the screen shows it as the letters it is sent as.
// Other locales get plain ASCII, which reads the same everywhere.
static void draw_frame(int top, int left, int height, int width) {
    int bottom = top + height - 1, right = left + width - 1;
    if (unicode_lines) {
        mvadd_wch(top, left, WACS_ULCORNER);
        mvhline_set(top, left + 1, WACS_HLINE, width - 2);
        mvadd_wch(top, right, WACS_URCORNER);
        mvvline_set(top + 1, left, WACS_VLINE, height - 2);
        mvvline_set(top + 1, right, WACS_VLINE, height - 2);
        mvadd_wch(bottom, left, WACS_LLCORNER);
        mvhline_set(bottom, left + 1, WACS_HLINE, width - 2);
        mvadd_wch(bottom, right, WACS_LRCORNER);
        return;
    }
    for (int x : {left, right}) {
        mvaddch(top, x, '+');
        mvvline(top + 1, x, '|', height - 2);
        mvaddch(bottom, x, '+');
    }
    mvhline(top, left + 1, '-', width - 2);
    mvhline(bottom, left + 1, '-', width - 2);
}

static void draw_dialog(const Dialog& d) {
    int text_width = static_cast<int>(strlen(d.caption)) + 4;
    for (int i = 0; i < d.line_count; i++) {
        int len = static_cast<int>(strlen(d.lines[i]));
        if (len > text_width)
            text_width = len;
    }
    int buttons_width = 0;
    for (int b = 0; b < d.button_count; b++)
        buttons_width += static_cast<int>(strlen(d.buttons[b])) + 6;
    if (buttons_width > text_width)
        text_width = buttons_width;
    if (text_width > COLS - 6)
        text_width = COLS - 6;
    if (text_width < 1)
        return;

    int text_rows = 0;
    for (int i = 0; i < d.line_count; i++)
        text_rows += wrapped_rows(static_cast<int>(strlen(d.lines[i])), text_width);
    int width = text_width + 4;
    int height = text_rows + 4;
    // Below the status lines when the screen has room for it, so that they
    // stay readable while the box waits for an answer; centred otherwise.
    int top = (LINES - height) / 2;
    int below_log = LOG_TOP_ROW + LOG_LINES + 1;
    if (top < below_log && below_log + height <= LINES - 1)
        top = below_log;
    if (top < 0)
        top = 0;
    int left = (COLS - width) / 2;

    for (int y = top; y < top + height; y++)
        mvhline(y, left, ' ', width);
    draw_frame(top, left, height, width);
    mvprintw(top, left + 2, " %.*s ", width - 6, d.caption);

    int row = top + 1;
    for (int i = 0; i < d.line_count; i++) {
        int len = static_cast<int>(strlen(d.lines[i]));
        for (int start = 0; start < len || start == 0; start += text_width) {
            mvaddnstr(row++, left + 2, d.lines[i] + start, text_width);
            if (len == 0)
                break;
        }
    }

    int x = left + (width - buttons_width) / 2;
    int button_row = top + height - 2;
    for (int b = 0; b < d.button_count; b++) {
        bool chosen = b == d.selected;
        if (chosen)
            attron(A_REVERSE);
        mvprintw(button_row, x + 1, chosen ? "[ %s ]" : "  %s  ", d.buttons[b]);
        if (chosen)
            attroff(A_REVERSE);
        x += static_cast<int>(strlen(d.buttons[b])) + 6;
    }
}

static void add_dialog_line(Dialog* d, const char* text, size_t len) {
    if (d->line_count >= DIALOG_LINES)
        return;
    if (len >= DIALOG_LINE_SIZE)
        len = DIALOG_LINE_SIZE - 1;
    char* line = d->lines[d->line_count++];
    memcpy(line, text, len);
    line[len] = 0;
    for (size_t i = 0; i < len; i++) {
        if (static_cast<unsigned char>(line[i]) < 0x20)
            line[i] = ' ';
    }
}

// Breaks a message box's text into the dialog's lines at "\r\n" (or "\n").
static void add_dialog_text(Dialog* d, const char* text) {
    const char* p = text;
    for (;;) {
        size_t n = strcspn(p, "\r\n");
        add_dialog_line(d, p, n);
        p += n;
        if (*p == 0)
            return;
        p += p[0] == '\r' && p[1] == '\n' ? 2 : 1;
    }
}

// A key pressed while the box is up: its answer, or 0 while it stays open.
static int dialog_key(Dialog* d, int ch) {
    if (is_exit_key(ch))
        end_screen(EXIT_DONE);
    if (is_enter_key(ch))
        return d->answers[d->selected];
    if (ch == KEY_ESCAPE)
        return d->escape_answer;
    if (ch == KEY_LEFT || ch == KEY_BTAB)
        d->selected = d->selected > 0 ? d->selected - 1 : d->button_count - 1;
    else if (ch == KEY_RIGHT || ch == '\t')
        d->selected = d->selected + 1 < d->button_count ? d->selected + 1 : 0;
    else if (d->yes_no_keys && (ch == 'y' || ch == 'Y'))
        return ANSWER_YES;
    else if (d->yes_no_keys && (ch == 'n' || ch == 'N'))
        return ANSWER_NO;
    return 0;
}

// Shows the box over the status lines (which keep updating) until answered.
static int run_dialog(Dialog* d) {
    for (;;) {
        // Keys first: ncurses may hold keys it has already read, which a
        // wait on the terminal would not see.
        int ch;
        while ((ch = getch()) != ERR) {
            int answer = dialog_key(d, ch);
            if (answer != 0)
                return answer;
        }
        check_end();
        draw_main();
        draw_dialog(*d);
        refresh();
        wait_for_keys();
    }
}

static void show_about() {
    static Dialog d;
    d = {};
    snprintf(d.caption, sizeof d.caption, "%s", ABOUT_CAPTION);
    char text[2000];
    about_text(text, sizeof text);
    // The text ends with a line break, which would add an empty line.
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n')
        text[len - 1] = 0;
    add_dialog_text(&d, text);
    d.buttons[0] = "OK";
    d.answers[0] = ANSWER_OK;
    d.button_count = 1;
    d.escape_answer = ANSWER_CANCEL;
    run_dialog(&d);
}

static MessageAnswer screen_message_box(const char* text, const char* caption, MessageKind kind) {
    std::unique_lock<std::mutex> hold(box_request.lock);
    box_request.text = text;
    box_request.caption = caption;
    box_request.kind = kind;
    box_request.answered = false;
    box_request.pending = true;
    wake_ui();
    box_request.done.wait(hold, [] { return box_request.answered; });
    return MessageAnswer(box_request.answer);
}

static void serve_box_request() {
    static Dialog d;
    {
        std::lock_guard<std::mutex> hold(box_request.lock);
        if (!box_request.pending)
            return;
        box_request.pending = false;
        // The worker waits for the answer, so its texts stay valid meanwhile.
        d = {};
        snprintf(d.caption, sizeof d.caption, "%s", box_request.caption);
        add_dialog_text(&d, box_request.text);
        if (box_request.kind == MSG_QUESTION_YES_NO) {
            d.buttons[0] = "Yes";
            d.buttons[1] = "No";
            d.answers[0] = ANSWER_YES;
            d.answers[1] = ANSWER_NO;
            d.button_count = 2;
            d.selected = 1;
            d.yes_no_keys = true;
        } else {
            d.buttons[0] = "OK";
            d.answers[0] = ANSWER_OK;
            d.button_count = 1;
            d.escape_answer = ANSWER_OK;
        }
    }
    int answer = run_dialog(&d);
    std::lock_guard<std::mutex> hold(box_request.lock);
    box_request.answer = answer;
    box_request.answered = true;
    box_request.done.notify_one();
}

// A key on the main screen. Alt+/ arrives as ESC followed by "/".
static void main_key(int ch, bool* after_escape) {
    bool escape_before = *after_escape;
    *after_escape = ch == KEY_ESCAPE;
    if (is_exit_key(ch))
        end_screen(EXIT_DONE);
    if (ch == KEY_F(1) || ch == '?' || (ch == '/' && escape_before) || ch == ('/' | 0x80))
        show_about();
}

bool screen_open() {
    // The caller has set the locale from the environment (setlocale) already.
    unicode_lines = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    screen = newterm(nullptr, stdout, stdin);
    if (!screen)
        return false;
    set_term(screen);
    // A terminal that cannot place the cursor (TERM=dumb, an editor's shell)
    // cannot show the screen: line mode serves it better.
    const char* cursor_address = tigetstr("cup");
    if (!cursor_address || cursor_address == reinterpret_cast<const char*>(-1)) {
        endwin();
        delscreen(screen);
        screen = nullptr;
        return false;
    }
    raw(); // Ctrl+C arrives as a key: it is the Exit command here
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(ESCAPE_DELAY_MS);
    curs_set(0);
    return true;
}

void run_screen() {
    log_listener.request_repaint = wake_ui;
    ui_hooks.message_box = screen_message_box;
    ui_hooks.post_exit = request_exit;
    log_listener.log_event = nullptr;
    if (start_worker() != 0) {
        endwin();
        fprintf(stderr, "tavorin: cannot start the worker thread\n");
        end_program(EXIT_START_FAILED);
    }
    for (;;) {
        // ncurses has waited for what follows an ESC before handing it out,
        // so an Alt+key pair always comes within one round of keys.
        bool after_escape = false;
        int ch;
        while ((ch = getch()) != ERR)
            main_key(ch, &after_escape);
        check_end();
        serve_box_request();
        draw_main();
        refresh();
        wait_for_keys();
    }
}
