#include "ui/win32/bench_window.h"

#include <commctrl.h>
#include <dbt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adapter/d2xx_dll.h"
#include "platform/win32/bench_host.h"
#include "platform/win32/record_file.h"
#include "platform/win32/wide_text.h"
#include "ui/win32/resource_ids.h"
#include "ui/win32/station_dialogs.h"
#include "ui/win32/win32_ui.h"

namespace {

const wchar_t BENCH_CLASS[] = L"TAVORIN bench";
const wchar_t BENCH_TITLE[] = L"TAVORIN bench";

// The timer: time-outs and restarts every quarter second, the driver's
// list every fourth tick.
constexpr UINT_PTR TICK_TIMER = 1;
constexpr UINT TICK_MS = 250;
constexpr int TICKS_A_LIST = 4;

enum Column { COL_ADAPTER, COL_STATE, COL_LINE, COL_PROGRESS, COL_LAST, COL_UNITS, COL_COUNT };

struct ColumnSpec {
    const wchar_t* title;
    int width;
};
const ColumnSpec COLUMNS[COL_COUNT] = {
    {L"Adapter", 90},  {L"State", 140},     {L"Now", 230},
    {L"Progress", 90}, {L"Last unit", 270}, {L"Units", 110},
};
// The station's line takes what the others leave of the window's width.
constexpr int LINE_COLUMN_LEAST = 160;

// What each station's row shows, and the windows it has open.
struct Row {
    std::wstring texts[COL_COUNT];
    int percent = -1;
    std::string note; // what the supervisor last said of it, until its next event
    HWND box = nullptr;
    bool answered = false; // its box was answered here; the station has not said so yet
    HWND lines = nullptr;
};

WinBench bench;
HWND window = nullptr;
HWND list = nullptr;
HWND status_bar = nullptr;
std::vector<Row> rows;
std::string driver_problem;
std::string record_path;
int ticks = 0;
bool closing = false;
bool over = false; // the bench has run its course: the window is going

Row& row_of(int index) {
    if (size_t(index) >= rows.size())
        rows.resize(size_t(index) + 1);
    return rows[size_t(index)];
}

// --- What the supervisor tells the front end.

void on_event(const std::vector<Station>&, int index, const StationEvent&) {
    row_of(index).note.clear();
}

void on_note(const std::vector<Station>&, int index, const std::string& text) {
    row_of(index).note = text;
}

StationsFrontEnd front_end() {
    StationsFrontEnd f = {};
    f.input_fd = -1;
    f.event = on_event;
    f.note = on_note;
    return f;
}

void box_answered(int index, const char* answer) {
    Row& r = row_of(index);
    r.box = nullptr;
    r.answered = true;
    FrontEndRequest request;
    request.answer_station = index;
    request.answer = answer;
    win_bench_request(&bench, request);
    SetFocus(list);
}

// --- Drawing the rows.

std::string state_text(const Station& s, uint64_t now) {
    const StationLife& l = s.life;
    if (s.box_pending && l.process)
        return "waiting for an answer";
    switch (l.state) {
    case StationState::starting:
        return "starting";
    case StationState::running:
    case StationState::waiting_answer:
        return "running";
    case StationState::silent:
        return "not responding";
    case StationState::restart_pending: {
        uint64_t left = l.restart_at_ms > now ? l.restart_at_ms - now : 0;
        return "restarting in " + std::to_string((left + 999) / 1000) + " s";
    }
    case StationState::stopping:
        return "ending";
    case StationState::done:
        return l.unit_finished || l.declined ? "done" : "stopped";
    case StationState::removed:
        return "adapter pulled out";
    }
    return "";
}

std::string last_unit_text(const Station& s) {
    if (!s.has_outcome)
        return "";
    std::string text = unit_outcome_name(s.last.outcome);
    const char* ident = s.last.ident_after[0] ? s.last.ident_after : s.last.ident_before;
    if (ident[0])
        text += std::string("  ") + ident;
    if (s.last.image[0])
        text += std::string("  ") + s.last.image;
    return text;
}

std::string units_text(const Station& s) {
    static const char* const names[UNIT_OUTCOME_COUNT] = {"updated", "up to date", "unsupported",
                                                          "failed"};
    int total = 0;
    std::string parts;
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++) {
        total += s.counts[k];
        if (s.counts[k])
            parts += (parts.empty() ? "" : ", ") + std::to_string(s.counts[k]) + " " + names[k];
    }
    return std::to_string(total) + (parts.empty() ? "" : " (" + parts + ")");
}

void set_cell(int item, int column, const std::wstring& text) {
    Row& r = row_of(item);
    if (r.texts[column] == text)
        return;
    r.texts[column] = text;
    LVITEMW cell = {};
    cell.iSubItem = column;
    cell.pszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(item), reinterpret_cast<LPARAM>(&cell));
}

void draw_rows(uint64_t now) {
    const std::vector<Station>& stations = bench.bench.stations;
    int shown_rows = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int i = shown_rows; i < int(stations.size()); i++) {
        LVITEMW item = {};
        item.mask = LVIF_TEXT;
        item.iItem = i;
        std::wstring name = station_text(stations[size_t(i)].name);
        item.pszText = const_cast<wchar_t*>(name.c_str());
        SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        row_of(i).texts[COL_ADAPTER] = name;
        if (i == 0)
            ListView_SetItemState(list, 0, LVIS_SELECTED | LVIS_FOCUSED,
                                  LVIS_SELECTED | LVIS_FOCUSED);
    }
    for (size_t i = 0; i < stations.size(); i++) {
        const Station& s = stations[i];
        Row& r = row_of(int(i));
        set_cell(int(i), COL_STATE, station_text(state_text(s, now)));
        set_cell(int(i), COL_LINE,
                 station_text(one_printable_line(r.note.empty() ? s.current : r.note)));
        int percent = s.life.process ? s.percent : -1;
        set_cell(int(i), COL_PROGRESS,
                 percent >= 0 ? std::to_wstring(percent) + L"%" : std::wstring());
        r.percent = percent;
        set_cell(int(i), COL_LAST, station_text(last_unit_text(s)));
        set_cell(int(i), COL_UNITS, station_text(units_text(s)));
    }
}

std::wstring status_texts[3];

void set_status_part(int part, const std::string& text) {
    std::wstring wide = station_text(text);
    if (status_texts[part] == wide)
        return;
    status_texts[part] = wide;
    SendMessageW(status_bar, SB_SETTEXTW, WPARAM(part), reinterpret_cast<LPARAM>(wide.c_str()));
}

void draw_status(uint64_t now) {
    BenchTotals t = bench_totals(bench.bench, now);
    char totals[200];
    snprintf(totals, sizeof totals, "Updated %d   Up to date %d   Unsupported %d   Failed %d",
             t.counts[int(UnitOutcome::updated)], t.counts[int(UnitOutcome::up_to_date)],
             t.counts[int(UnitOutcome::unsupported)], t.counts[int(UnitOutcome::failed)]);
    set_status_part(0, totals);
    char rate[64];
    snprintf(rate, sizeof rate, "%.1f units/h", t.units_per_hour);
    set_status_part(1, rate);
    std::string adapters;
    if (bench.bench.ending)
        adapters = "Ending the stations...";
    else if (!driver_problem.empty())
        adapters = driver_problem;
    else if (bench.list_failed)
        adapters = "The driver cannot list the adapters";
    else if (!t.record_error.empty())
        adapters = "Record not written: " + t.record_error;
    else if (bench.bench.stations.empty())
        adapters = "Waiting for an FT232R adapter";
    else if (bench.sight.in_use > 0)
        adapters = std::to_string(bench.sight.in_use) + " adapter" +
                   (bench.sight.in_use == 1 ? "" : "s") + " in use by another program";
    else
        adapters = record_path.empty() ? "No record of units" : "Record: " + record_path;
    set_status_part(2, adapters);
}

// Opens the boxes that wait and closes those that no longer do.
void match_boxes() {
    const std::vector<Station>& stations = bench.bench.stations;
    for (size_t i = 0; i < stations.size(); i++) {
        const Station& s = stations[i];
        Row& r = row_of(int(i));
        bool waits = s.box_pending && s.life.process;
        if (!waits) {
            r.answered = false;
            if (r.box) {
                HWND box = r.box;
                r.box = nullptr;
                DestroyWindow(box);
            }
            continue;
        }
        if (!r.box && !r.answered && !closing)
            r.box = open_station_box(window, int(i), s, box_answered);
    }
}

void refresh() {
    uint64_t now = win_bench_now_ms();
    draw_rows(now);
    draw_status(now);
    match_boxes();
    const std::vector<Station>& stations = bench.bench.stations;
    for (size_t i = 0; i < stations.size(); i++) {
        Row& r = row_of(int(i));
        if (r.lines && IsWindow(r.lines))
            update_station_lines(r.lines, stations[i]);
        else
            r.lines = nullptr;
    }
    if (bench_over(bench.bench) && !over) {
        over = true;
        DestroyWindow(window);
    }
}

// The progress column as a bar, with the percentage over it.
LRESULT draw_progress(NMLVCUSTOMDRAW* draw) {
    switch (draw->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
        return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
        return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
        int item = int(draw->nmcd.dwItemSpec);
        if (draw->iSubItem != COL_PROGRESS || item >= int(rows.size()) ||
            rows[size_t(item)].percent < 0)
            return CDRF_DODEFAULT;
        RECT cell;
        ListView_GetSubItemRect(list, item, COL_PROGRESS, LVIR_BOUNDS, &cell);
        InflateRect(&cell, -2, -2);
        HDC dc = draw->nmcd.hdc;
        FillRect(dc, &cell, GetSysColorBrush(COLOR_WINDOW));
        FrameRect(dc, &cell, GetSysColorBrush(COLOR_BTNSHADOW));
        RECT bar = cell;
        InflateRect(&bar, -1, -1);
        bar.right = bar.left + (bar.right - bar.left) * rows[size_t(item)].percent / 100;
        FillRect(dc, &bar, GetSysColorBrush(COLOR_HIGHLIGHT));
        std::wstring text = std::to_wstring(rows[size_t(item)].percent) + L"%";
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        DrawTextW(dc, text.c_str(), -1, &cell, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        return CDRF_SKIPDEFAULT;
    }
    default:
        return CDRF_DODEFAULT;
    }
}

int chosen_station() {
    return int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
}

void show_lines(int index) {
    if (index < 0 || size_t(index) >= bench.bench.stations.size())
        return;
    Row& r = row_of(index);
    if (r.lines && IsWindow(r.lines)) {
        SetActiveWindow(r.lines);
        return;
    }
    r.lines = open_station_lines(window, index, bench.bench.stations[size_t(index)]);
}

// F6: the next waiting box after the one that has the keyboard, round the stations.
void next_box() {
    int from = -1;
    for (size_t i = 0; i < rows.size(); i++) {
        if (rows[i].box && rows[i].box == GetActiveWindow())
            from = int(i);
    }
    for (size_t k = 1; k <= rows.size(); k++) {
        size_t i = size_t(from + int(k)) % rows.size();
        if (rows[i].box) {
            SetActiveWindow(rows[i].box);
            return;
        }
    }
    SetActiveWindow(window);
    SetFocus(list);
}

void lay_out() {
    RECT r;
    GetClientRect(window, &r);
    SendMessageW(status_bar, WM_SIZE, 0, 0);
    RECT bar;
    GetWindowRect(status_bar, &bar);
    int bar_height = bar.bottom - bar.top;
    int parts[3] = {r.right * 45 / 100, r.right * 60 / 100, -1};
    SendMessageW(status_bar, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(parts));
    MoveWindow(list, 0, 0, r.right, r.bottom - bar_height, TRUE);
    int others = 0;
    for (int c = 0; c < COL_COUNT; c++)
        others += c == COL_LINE ? 0 : int(SendMessageW(list, LVM_GETCOLUMNWIDTH, WPARAM(c), 0));
    int line = r.right - others - GetSystemMetrics(SM_CXVSCROLL) - 4;
    SendMessageW(list, LVM_SETCOLUMNWIDTH, COL_LINE,
                 line > LINE_COLUMN_LEAST ? line : LINE_COLUMN_LEAST);
}

void make_children(HWND parent) {
    list = CreateWindowExW(
        WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, 0, 0,
        0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_STATION_LIST)), app_instance,
        nullptr);
    ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES |
                                                LVS_EX_DOUBLEBUFFER);
    for (int c = 0; c < COL_COUNT; c++) {
        LVCOLUMNW column = {};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        column.pszText = const_cast<wchar_t*>(COLUMNS[c].title);
        column.cx = COLUMNS[c].width;
        column.iSubItem = c;
        SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(c), reinterpret_cast<LPARAM>(&column));
    }
    status_bar = CreateWindowExW(
        0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0, 0, parent,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_STATUS_BAR)), app_instance, nullptr);
}

// Exit: every station is asked to end; the window closes once none runs.
void end_bench() {
    if (!bench.bench.ending) {
        FrontEndRequest request;
        request.exit = true;
        win_bench_request(&bench, request);
    }
    closing = true;
    for (Row& r : rows) {
        if (r.box)
            DestroyWindow(r.box);
        r.box = nullptr;
    }
    refresh();
}

LRESULT on_notify(NMHDR* header) {
    if (header->hwndFrom != list)
        return 0;
    switch (header->code) {
    case NM_DBLCLK:
        show_lines(reinterpret_cast<NMITEMACTIVATE*>(header)->iItem);
        return 0;
    case NM_RETURN:
        show_lines(chosen_station());
        return 0;
    case NM_CUSTOMDRAW:
        return draw_progress(reinterpret_cast<NMLVCUSTOMDRAW*>(header));
    default:
        return 0;
    }
}

LRESULT CALLBACK bench_proc(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE:
        make_children(w);
        return 0;
    case WM_SIZE:
        lay_out();
        return 0;
    case WM_SETFOCUS:
        SetFocus(list);
        return 0;
    case WM_STATION_OUTPUT:
        win_bench_output(&bench, reinterpret_cast<StationOutput*>(lparam));
        refresh();
        return 0;
    case WM_TIMER:
        if (wparam == TICK_TIMER) {
            if (++ticks % TICKS_A_LIST == 0 && !bench.bench.ending)
                win_bench_follow_adapters(&bench);
            win_bench_tick(&bench);
            refresh();
        }
        return 0;
    case WM_DEVICECHANGE:
        if (wparam == DBT_DEVNODES_CHANGED || wparam == DBT_DEVICEARRIVAL ||
            wparam == DBT_DEVICEREMOVECOMPLETE) {
            if (!bench.bench.ending)
                win_bench_follow_adapters(&bench);
            refresh();
        }
        return TRUE;
    case WM_NOTIFY:
        return on_notify(reinterpret_cast<NMHDR*>(lparam));
    case WM_COMMAND:
        switch (LOWORD(wparam)) {
        case IDM_EXIT:
            end_bench();
            return 0;
        case IDM_ABOUT:
            DialogBoxParamW(app_instance, MAKEINTRESOURCEW(IDD_ABOUTBOX), w, about_box_proc, 0);
            return 0;
        case IDM_STATION_LINES:
            show_lines(chosen_station());
            return 0;
        case IDM_NEXT_BOX:
            next_box();
            return 0;
        default:
            return DefWindowProcW(w, message, wparam, lparam);
        }
    case WM_CLOSE:
        end_bench();
        return 0;
    case WM_DESTROY:
        KillTimer(w, TICK_TIMER);
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(w, message, wparam, lparam);
    }
}

// The record's place: --record, or unattended the default one; refused now
// when it cannot be written, not found out after the first unit.
bool choose_record(const ProgramOptions& options, std::string* path) {
    std::string error;
    if (!options.record.empty())
        *path = options.record;
    else if (options.unattended && record_default_path(path, &error) != RECORD_OK) {
        tell_starter("tavorin: no record of units: " + error + "\n", true);
        return false;
    }
    if (!path->empty() && record_check(*path, &error) != RECORD_OK) {
        tell_starter("tavorin: cannot keep the record of units: " + error + "\n", true);
        return false;
    }
    return true;
}

// The run's totals, for a script that started the bench.
void print_closing_lines() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!out || out == INVALID_HANDLE_VALUE)
        return;
    BenchTotals t = bench_totals(bench.bench, win_bench_now_ms());
    size_t n = bench.bench.stations.size();
    char text[400];
    int length =
        snprintf(text, sizeof text,
                 "TAVORIN bench ended: %zu station%s, updated %d, up to date %d, "
                 "unsupported %d, failed %d\r\n",
                 n, n == 1 ? "" : "s", t.counts[int(UnitOutcome::updated)],
                 t.counts[int(UnitOutcome::up_to_date)], t.counts[int(UnitOutcome::unsupported)],
                 t.counts[int(UnitOutcome::failed)]);
    std::string lines(text, size_t(length));
    if (!record_path.empty())
        lines += "Record of units: " + record_path + "\r\n";
    if (!t.record_error.empty())
        lines += "Last record error: " + t.record_error + "\r\n";
    DWORD written = 0;
    WriteFile(out, lines.data(), DWORD(lines.size()), &written, nullptr);
}

} // namespace

int run_bench_window(HINSTANCE instance, const ProgramOptions& options, int show_command) {
    app_instance = instance;
    if (!choose_record(options, &record_path))
        return EXIT_BAD_USAGE;
    if (d2xx_load_library() != LibraryLoad::loaded)
        driver_problem = d2xx_library_problem;

    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = bench_proc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_TAVORIN));
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszMenuName = MAKEINTRESOURCEW(IDR_BENCH);
    wc.lpszClassName = BENCH_CLASS;
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, BENCH_CLASS, BENCH_TITLE, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0,
                             980, 360, nullptr, nullptr, instance, nullptr);
    if (!window)
        return 1;
    main_window = window;

    StationsOptions stations;
    stations.all = true;
    stations.unattended = options.unattended;
    stations.once = options.once;
    stations.record_path = record_path;
    if (options.station_timeout_s > 0)
        stations.station_timeout_s = options.station_timeout_s;
    win_bench_begin(&bench, stations, options.prefixes, front_end(), window);

    ShowWindow(window, show_command);
    UpdateWindow(window);
    if (driver_problem.empty())
        win_bench_follow_adapters(&bench);
    refresh();
    SetTimer(window, TICK_TIMER, TICK_MS, nullptr);

    HACCEL accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDR_BENCH));
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        // The bench's keys work from a station's box too.
        if (TranslateAcceleratorW(window, accelerators, &msg))
            continue;
        HWND dialog = active_station_dialog();
        if (dialog && IsDialogMessageW(dialog, &msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    win_bench_finish(&bench);
    print_closing_lines();
    return bench_exit_status(bench.bench);
}
