#include "platform/posix/record_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stations/record_tail.h"

static RecordStatus fail(std::string* error, const std::string& path, const char* what) {
    int saved = errno;
    *error = path + ": " + what + ": " + strerror(saved);
    return RECORD_FAILED;
}

static std::string parent_folder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// A new directory entry survives a power cut only once its folder is synced.
static bool sync_folder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

static bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads `size` bytes from `at`, or up to the end of the file.
static bool read_at(int fd, off_t at, size_t size, std::string* text) {
    text->resize(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, text->data() + done, size - done, at + off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += size_t(n);
    }
    text->resize(done);
    return true;
}

// The record open for appending and locked: made when missing, refused when
// it is not a regular file. Closing it gives the lock back.
struct OpenRecord {
    int fd;
    bool created;
};

static RecordStatus open_record(const std::string& path, OpenRecord* record, std::string* error) {
    // Not blocking and not taking a terminal: what opens here may be a
    // device, refused below.
    const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    bool created = false;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = open(path.c_str(), flags);
    }
    if (fd < 0)
        return fail(error, path, "cannot open the record");
    struct stat st;
    if (fstat(fd, &st) != 0) {
        RecordStatus s = fail(error, path, "cannot open the record");
        close(fd);
        return s;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *error = path + ": cannot open the record: not a regular file";
        return RECORD_FAILED;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        RecordStatus s = fail(error, path, "cannot lock the record");
        close(fd);
        return s;
    }
    *record = {fd, created};
    return RECORD_OK;
}

// What goes before the next row: the rest of the header, the close of a row
// a crash cut short, or nothing. Read under the lock, so that no other
// writer's row is half there.
static RecordStatus text_before_row(int fd, const std::string& path, std::string* text,
                                    std::string* error) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail(error, path, "cannot read the record");
    auto read = [fd](size_t at, size_t n, std::string* out) {
        return read_at(fd, off_t(at), n, out);
    };
    RecordStart start;
    if (!record_text_before_row(size_t(st.st_size), read, &start, text))
        return fail(error, path, "cannot read the record");
    if (start == RecordStart::ours || start == RecordStart::header_missing)
        return RECORD_OK;
    *error = record_refusal(start, path);
    return start == RecordStart::earlier ? RECORD_EARLIER : RECORD_FAILED;
}

// Writes `text` and puts it on the disk, then closes the record (which
// gives its lock back).
static RecordStatus write_and_close(const OpenRecord& record, const std::string& path,
                                    const std::string& text, std::string* error) {
    RecordStatus s = RECORD_OK;
    if (!text.empty() && !write_all(record.fd, text))
        s = fail(error, path, "cannot write the record");
    else if (!text.empty() && fsync(record.fd) != 0)
        s = fail(error, path, "cannot flush the record to disk");
    if (close(record.fd) != 0 && s == RECORD_OK)
        s = fail(error, path, "cannot close the record");
    if (s == RECORD_OK && record.created && !sync_folder(parent_folder(path)))
        s = fail(error, parent_folder(path), "cannot flush the folder to disk");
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
    // The whole text goes out in one write(), so that a crash leaves either
    // nothing or a prefix of it, never a row glued to another.
    std::string text;
    RecordStatus before = text_before_row(file.fd, path, &text, error);
    if (before != RECORD_OK) {
        close(file.fd);
        return before;
    }
    return write_and_close(file, path, text + row, error);
}

RecordStatus record_check(const std::string& path, std::string* error) {
    OpenRecord file;
    if (open_record(path, &file, error) != RECORD_OK)
        return RECORD_FAILED;
    std::string text;
    RecordStatus before = text_before_row(file.fd, path, &text, error);
    if (before != RECORD_OK) {
        close(file.fd);
        return before;
    }
    // Only a header is written here; a torn last row waits for the next
    // append, which closes it off together with its row.
    if (text == RECORD_TORN_CLOSE)
        text.clear();
    RecordStatus s = write_and_close(file, path, text, error);
    if (s != RECORD_OK && file.created)
        unlink(path.c_str());
    return s;
}

RecordStatus record_beside(const std::string& path, std::string* beside, std::string* error) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        dot = path.size();
    for (int n = 2; n < 100; n++) {
        *beside = path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
        RecordStatus s = record_check(*beside, error);
        if (s != RECORD_EARLIER)
            return s;
    }
    *error = path + ": no place beside it for a new record";
    return RECORD_FAILED;
}

// Makes `folder` and its missing parents, each with mode 0700.
static RecordStatus make_folders(const std::string& folder, std::string* error) {
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return RECORD_OK;
        errno = ENOTDIR;
        return fail(error, folder, "cannot make the record's folder");
    }
    std::string parent = parent_folder(folder);
    if (parent != folder && make_folders(parent, error) != RECORD_OK)
        return RECORD_FAILED;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(error, folder, "cannot make the record's folder");
    sync_folder(parent);
    return RECORD_OK;
}

RecordStatus record_default_path(std::string* path, std::string* error) {
    std::string base;
    // A relative XDG_STATE_HOME is to be ignored, as for every XDG variable.
    const char* state = getenv("XDG_STATE_HOME");
    const char* home = getenv("HOME");
    if (state && state[0] == '/') {
        base = state;
    } else if (home && home[0]) {
        base = std::string(home) + "/.local/state";
    } else {
        *error = "no folder for the record: neither XDG_STATE_HOME nor HOME is set";
        return RECORD_FAILED;
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string folder = base + "/tavorin";
    if (make_folders(folder, error) != RECORD_OK)
        return RECORD_FAILED;
    *path = folder + "/units.csv";
    return RECORD_OK;
}
