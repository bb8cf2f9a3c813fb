#include "platform/win32/bench_host.h"

#include <memory>

#include "platform/win32/record_file.h"

uint64_t win_bench_now_ms() {
    return GetTickCount64();
}

std::vector<std::string> windows_station_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); i++) {
        if (i > 0 && args[i] == "--events")
            continue;
        if (i > 0 && args[i] == "--port" && i + 1 < args.size()) {
            out.insert(out.end(), {"--station", args[i + 1]});
            i++;
            continue;
        }
        out.push_back(args[i]);
    }
    return out;
}

namespace {

WinBench* bench_of(void* context) {
    return static_cast<WinBench*>(context);
}

StationProcess& process_of(WinBench* w, int index) {
    if (size_t(index) >= w->processes.size())
        w->processes.resize(size_t(index) + 1);
    return w->processes[size_t(index)];
}

bool host_start(void* context, int index, const std::vector<std::string>& args,
                std::string* error) {
    WinBench* w = bench_of(context);
    std::wstring line = station_command_line(w->program, windows_station_args(args));
    return station_start(&process_of(w, index), w->job, w->program, line, w->mailbox, index, error);
}

void host_write(void* context, int index, const std::string& line) {
    station_write(&process_of(bench_of(context), index), line);
}

void host_end(void* context, int index, bool at_once) {
    station_stop(&process_of(bench_of(context), index), at_once);
}

bool host_record(void* context, const UnitRecord& row, std::string* error) {
    return record_append(bench_of(context)->bench.options.record_path, row, error) == RECORD_OK;
}

std::wstring own_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::string how_it_ended(const StationProcess& p, DWORD status) {
    if (p.ended_outright)
        return "when it was ended outright";
    if (status == STATION_ADAPTER_PULLED)
        return "as its adapter was pulled out";
    return "with status " + std::to_string(status);
}

} // namespace

void win_bench_begin(WinBench* w, const StationsOptions& options,
                     const std::vector<std::string>& prefixes, const StationsFrontEnd& front_end,
                     HWND window) {
    w->program = own_program();
    w->job = station_job_open();
    w->mailbox = {window, WM_STATION_OUTPUT};
    w->prefixes = prefixes;
    StationsOptions all = options;
    all.all = true;
    bench_begin(&w->bench, all, front_end, {w, host_start, host_write, host_end, host_record},
                win_bench_now_ms());
}

void win_bench_output(WinBench* w, StationOutput* output) {
    std::unique_ptr<StationOutput> out(output);
    if (out->index < 0 || size_t(out->index) >= w->bench.stations.size())
        return;
    StationProcess& p = process_of(w, out->index);
    if (out->generation != p.generation || !p.process)
        return;
    Bench* b = &w->bench;
    int i = out->index;
    for (int k = 0; k < out->cut; k++)
        bench_station_line_cut(b, i);
    for (const std::string& line : out->lines)
        bench_station_line(b, i, line, win_bench_now_ms());
    if (!out->ended)
        return;
    std::string how = how_it_ended(p, out->exit_code);
    bool pulled = !p.ended_outright && out->exit_code == STATION_ADAPTER_PULLED;
    station_release(&p);
    // Its own driver calls told the station that its cable is gone: the
    // station waits for the adapter to be listed free again.
    std::string port = b->stations[size_t(i)].port;
    if (pulled)
        bench_adapter_gone(b, port, win_bench_now_ms());
    bench_station_ended(b, i, out->exit_code == 0, how, win_bench_now_ms());
}

void win_bench_follow_adapters(WinBench* w) {
    std::vector<ListedAdapter> listed;
    w->list_failed = !list_adapters(&listed);
    if (w->list_failed)
        return;
    w->sight =
        follow_listed_adapters(&w->bench, &w->watch, listed, w->prefixes, win_bench_now_ms());
}

void win_bench_tick(WinBench* w) {
    bench_tick(&w->bench, win_bench_now_ms());
}

void win_bench_request(WinBench* w, const FrontEndRequest& request) {
    bench_request(&w->bench, request, win_bench_now_ms());
}

void win_bench_finish(WinBench* w) {
    for (StationProcess& p : w->processes)
        station_stop(&p, true);
    for (StationProcess& p : w->processes) {
        if (p.process)
            WaitForSingleObject(p.process, 5000);
        station_release(&p);
    }
    if (w->job)
        CloseHandle(w->job);
    w->job = nullptr;
}
