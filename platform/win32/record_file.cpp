#include "platform/win32/record_file.h"

#include <shlobj.h>

#include <algorithm>

#include "platform/win32/wide_text.h"
#include "stations/record_tail.h"

static RecordStatus fail(std::string* error, const std::string& path, const char* what) {
    *error = path + ": " + what + ": " + system_error_text(GetLastError());
    return RECORD_FAILED;
}

// The record open for reading and appending, locked whole: made when
// missing, refused when it is not a file on a disk. Closing it gives the
// lock back.
struct OpenRecord {
    HANDLE file;
    bool created;
};

static RecordStatus open_record(const std::string& path, OpenRecord* record, std::string* error) {
    // Shared, so that a second bench (or a reader) can open it too: the lock
    // below keeps the writers apart.
    HANDLE file = CreateFileW(wide_of(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail(error, path, "cannot open the record");
    bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        *error = path + ": cannot open the record: not a file on a disk";
        return RECORD_FAILED;
    }
    OVERLAPPED whole = {};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        RecordStatus s = fail(error, path, "cannot lock the record");
        CloseHandle(file);
        return s;
    }
    *record = {file, created};
    return RECORD_OK;
}

static void close_record(const OpenRecord& record) {
    OVERLAPPED whole = {};
    UnlockFileEx(record.file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(record.file);
}

// Reads `size` bytes from `at`, or up to the end of the file.
static bool read_at(HANDLE file, uint64_t at, size_t size, std::string* text) {
    text->resize(size);
    size_t done = 0;
    while (done < size) {
        OVERLAPPED where = {};
        where.Offset = DWORD((at + done) & 0xFFFFFFFFu);
        where.OffsetHigh = DWORD((at + done) >> 32);
        DWORD got = 0;
        if (!ReadFile(file, text->data() + done, DWORD(size - done), &got, &where))
            return false;
        if (got == 0)
            break;
        done += got;
    }
    text->resize(done);
    return true;
}

// What goes before the next row: the rest of the header, the close of a row
// a crash cut short, or nothing. Read under the lock, so that no other
// writer's row is half there.
static RecordStatus text_before_row(HANDLE file, const std::string& path, std::string* text,
                                    std::string* error) {
    LARGE_INTEGER length = {};
    if (!GetFileSizeEx(file, &length))
        return fail(error, path, "cannot read the record");
    auto read = [file](size_t at, size_t n, std::string* out) { return read_at(file, at, n, out); };
    RecordStart start;
    if (!record_text_before_row(size_t(length.QuadPart), read, &start, text))
        return fail(error, path, "cannot read the record");
    if (start == RecordStart::ours || start == RecordStart::header_missing)
        return RECORD_OK;
    *error = record_refusal(start, path);
    return RECORD_FAILED;
}

// Writes `text` at the end in one call and puts it on the disk, then closes
// the record (which gives its lock back).
static RecordStatus write_and_close(const OpenRecord& record, const std::string& path,
                                    const std::string& text, std::string* error) {
    RecordStatus s = RECORD_OK;
    if (!text.empty()) {
        LARGE_INTEGER end = {};
        DWORD written = 0;
        if (!SetFilePointerEx(record.file, end, nullptr, FILE_END) ||
            !WriteFile(record.file, text.data(), DWORD(text.size()), &written, nullptr) ||
            written != text.size())
            s = fail(error, path, "cannot write the record");
        else if (!FlushFileBuffers(record.file))
            s = fail(error, path, "cannot flush the record to disk");
    }
    close_record(record);
    return s;
}

RecordStatus record_append(const std::string& path, const UnitRecord& record, std::string* error) {
    std::string row = format_record_row(record);
    if (row.size() > RECORD_ROW_MAX) {
        *error = path + ": a row of " + std::to_string(row.size()) +
                 " bytes is longer than the record takes (" + std::to_string(RECORD_ROW_MAX) + ")";
        return RECORD_FAILED;
    }
    OpenRecord file;
    if (open_record(path, &file, error) != RECORD_OK)
        return RECORD_FAILED;
    std::string text;
    if (text_before_row(file.file, path, &text, error) != RECORD_OK) {
        close_record(file);
        return RECORD_FAILED;
    }
    return write_and_close(file, path, text + row, error);
}

RecordStatus record_check(const std::string& path, std::string* error) {
    OpenRecord file;
    if (open_record(path, &file, error) != RECORD_OK)
        return RECORD_FAILED;
    std::string text;
    if (text_before_row(file.file, path, &text, error) != RECORD_OK) {
        close_record(file);
        if (file.created)
            DeleteFileW(wide_of(path).c_str());
        return RECORD_FAILED;
    }
    // Only a header is written here; a torn last row waits for the next
    // append, which closes it off together with its row.
    if (text == RECORD_TORN_CLOSE)
        text.clear();
    RecordStatus s = write_and_close(file, path, text, error);
    if (s != RECORD_OK && file.created)
        DeleteFileW(wide_of(path).c_str());
    return s;
}

// The user's local application data: the variable every session sets, or
// the folder the system knows by that name.
static std::wstring local_app_data() {
    wchar_t value[MAX_PATH * 2];
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", value, DWORD(std::size(value)));
    if (n > 0 && n < std::size(value))
        return value;
    wchar_t* known = nullptr;
    std::wstring folder;
    if (SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known) == S_OK && known)
        folder = known;
    CoTaskMemFree(known);
    return folder;
}

RecordStatus record_default_path(std::string* path, std::string* error) {
    std::wstring base = local_app_data();
    if (base.empty()) {
        *error = "no folder for the record: LOCALAPPDATA is not set and the system knows none";
        return RECORD_FAILED;
    }
    while (base.size() > 3 && (base.back() == L'\\' || base.back() == L'/'))
        base.pop_back();
    std::wstring folder = base + L"\\TAVORIN";
    // Makes the missing folders on the way, the base's own parents included.
    int made = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS) {
        SetLastError(DWORD(made));
        return fail(error, utf8_of(folder), "cannot make the record's folder");
    }
    DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return fail(error, utf8_of(folder), "cannot make the record's folder");
    }
    *path = utf8_of(folder) + "\\units.csv";
    return RECORD_OK;
}
