#include "platform/win32/station_process.h"

#include <memory>

#include "platform/win32/line_cutter.h"
#include "platform/win32/wide_text.h"

HANDLE station_job_open() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

namespace {

// What a reader thread owns: the read end of the station's output and a
// handle of its process, to wait for its end once the output has ended.
struct Reader {
    HANDLE output;
    HANDLE process;
    StationMailbox mailbox;
    int index;
    uint32_t generation;
};

void post(const Reader& r, StationOutput* out) {
    out->index = r.index;
    out->generation = r.generation;
    // A bench whose window is gone reads nothing more.
    if (!PostMessageW(r.mailbox.window, r.mailbox.message, 0, reinterpret_cast<LPARAM>(out)))
        delete out;
}

DWORD WINAPI read_station(void* context) {
    std::unique_ptr<Reader> r(static_cast<Reader*>(context));
    LineCutter cutter;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(r->output, buffer, sizeof buffer, &got, nullptr))
            break; // the station's end of the pipe is closed: it has ended
        if (got == 0)
            continue;
        auto* out = new StationOutput;
        line_cutter_add(&cutter, buffer, got, &out->lines, &out->cut);
        if (out->lines.empty() && out->cut == 0)
            delete out;
        else
            post(*r, out);
    }
    // Its last lines (often its unit's outcome) go before its end.
    auto* out = new StationOutput;
    line_cutter_finish(&cutter, &out->lines);
    WaitForSingleObject(r->process, INFINITE);
    if (!GetExitCodeProcess(r->process, &out->exit_code))
        out->exit_code = STATION_TERMINATED;
    out->ended = true;
    post(*r, out);
    CloseHandle(r->output);
    CloseHandle(r->process);
    return 0;
}

void close_all(std::initializer_list<HANDLE> handles) {
    for (HANDLE h : handles) {
        if (h)
            CloseHandle(h);
    }
}

bool fail(std::string* error, const char* what) {
    *error = std::string(what) + ": " + system_error_text(GetLastError());
    return false;
}

} // namespace

bool station_start(StationProcess* p, HANDLE job, const std::wstring& program,
                   const std::wstring& command_line, const StationMailbox& mailbox, int index,
                   std::string* error) {
    // Every end is made not inheritable, then only the station's own ends
    // are handed to it, by name: a station never holds another's pipe open.
    SECURITY_ATTRIBUTES plain = {sizeof plain, nullptr, FALSE};
    HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr, in_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &plain, 0))
        return fail(error, "cannot make a pipe");
    if (!CreatePipe(&in_read, &in_write, &plain, 0)) {
        close_all({out_read, out_write});
        return fail(error, "cannot make a pipe");
    }
    SetHandleInformation(out_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(in_read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // An answer written to a station that does not read is dropped, never waited for.
    DWORD no_wait = PIPE_NOWAIT;
    SetNamedPipeHandleState(in_write, &no_wait, nullptr, nullptr);

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    HANDLE inherited[2] = {out_write, in_read};
    bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                            inherited, sizeof inherited, nullptr, nullptr);

    STARTUPINFOEXW start = {};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = in_read;
    start.StartupInfo.hStdOutput = out_write;
    start.StartupInfo.hStdError = out_write;
    start.lpAttributeList = listed ? attributes : nullptr;
    // Suspended until it is in the job, so that no part of it runs outside.
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                  (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    std::wstring line = command_line;
    PROCESS_INFORMATION info = {};
    BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                  nullptr, nullptr, &start.StartupInfo, &info);
    DWORD started_error = GetLastError();
    if (listed)
        DeleteProcThreadAttributeList(attributes);
    close_all({out_write, in_read});
    if (!started) {
        close_all({out_read, in_write});
        SetLastError(started_error);
        return fail(error, "cannot start the station");
    }
    // Outside the job (a system that refuses nested jobs) it still ends when
    // asked; only a bench that crashes would leave it running.
    if (job)
        AssignProcessToJobObject(job, info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);

    HANDLE watched = nullptr;
    DuplicateHandle(GetCurrentProcess(), info.hProcess, GetCurrentProcess(), &watched,
                    SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0);
    auto* reader = new Reader{out_read, watched, mailbox, index, p->generation + 1};
    HANDLE thread = watched ? CreateThread(nullptr, 0, read_station, reader, 0, nullptr) : nullptr;
    if (!thread) {
        DWORD why = GetLastError();
        TerminateProcess(info.hProcess, STATION_TERMINATED);
        close_all({info.hProcess, watched, out_read, in_write});
        delete reader;
        SetLastError(why);
        return fail(error, "cannot watch the station");
    }
    p->process = info.hProcess;
    p->answers = in_write;
    p->reader = thread;
    p->generation++;
    p->ended_outright = false;
    return true;
}

void station_write(StationProcess* p, const std::string& line) {
    if (!p->answers)
        return;
    DWORD written = 0;
    WriteFile(p->answers, line.data(), DWORD(line.size()), &written, nullptr);
}

void station_stop(StationProcess* p, bool at_once) {
    if (!p->process)
        return;
    if (at_once) {
        p->ended_outright = true;
        TerminateProcess(p->process, STATION_TERMINATED);
    } else {
        station_write(p, STATION_END_LINE);
    }
}

void station_release(StationProcess* p) {
    if (p->reader) {
        WaitForSingleObject(p->reader, INFINITE);
        CloseHandle(p->reader);
    }
    close_all({p->process, p->answers});
    p->process = p->answers = p->reader = nullptr;
}

// The C runtime's rules: backslashes are literal unless they come before a
// quote, where each pair stands for one backslash and an odd one out for
// the quote itself.
static void append_quoted(std::wstring* line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        *line += arg;
        return;
    }
    *line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            backslashes++;
            continue;
        }
        if (c == L'"')
            line->append(backslashes * 2 + 1, L'\\');
        else
            line->append(backslashes, L'\\');
        backslashes = 0;
        *line += c;
    }
    line->append(backslashes * 2, L'\\');
    *line += L'"';
}

std::wstring station_command_line(const std::wstring& program,
                                  const std::vector<std::string>& args) {
    std::wstring line;
    append_quoted(&line, program);
    for (size_t i = 1; i < args.size(); i++) {
        line += L' ';
        append_quoted(&line, wide_of(args[i]));
    }
    return line;
}
