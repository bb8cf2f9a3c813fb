#include "platform/posix/record_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Closes off a row torn by a crash: the next field says so, and a reader that
// checks the columns refuses the row whatever column it was torn in (an
// extra column, or "torn" where the retry count belongs).
static const char TORN_ROW_MARK[] = ",torn";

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

// How the file ends: after a whole row (or empty), or inside a row that a
// crash cut short, and then whether that row is inside a quoted field. The
// quote count of the whole file decides the latter, since a quoted field may
// hold line ends of its own.
struct FileTail {
    off_t size;
    bool torn;
    bool in_quotes;
    bool has_line; // at least one line end: the header was written whole
};

static bool read_tail(int fd, FileTail* tail) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    *tail = {st.st_size, false, false, false};
    if (st.st_size == 0)
        return true;
    char buffer[65536];
    size_t quotes = 0;
    char last = 0;
    for (off_t at = 0; at < st.st_size;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        for (ssize_t k = 0; k < n; k++) {
            quotes += buffer[k] == '"';
            tail->has_line = tail->has_line || buffer[k] == '\n';
        }
        last = buffer[n - 1];
        at += n;
    }
    tail->in_quotes = quotes % 2 == 1;
    tail->torn = tail->in_quotes || last != '\n';
    return true;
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

RecordStatus record_append(const std::string& path, const UnitRecord& record, std::string* error) {
    bool created = false;
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0)
        return fail(error, path, "cannot open the record");

    FileTail tail;
    if (!read_tail(fd, &tail)) {
        RecordStatus s = fail(error, path, "cannot read the record");
        close(fd);
        return s;
    }
    // The whole text goes out in one write(), so that a crash leaves either
    // nothing or a prefix of it, never a row glued to another.
    std::string text;
    if (tail.size == 0)
        text = format_record_header();
    else if (tail.torn)
        text = std::string(tail.in_quotes ? "\"" : "") + TORN_ROW_MARK + RECORD_LINE_END;
    // Cut short in its very first line, the file has no header yet.
    if (tail.torn && !tail.has_line)
        text += format_record_header();
    text += format_record_row(record);

    if (!write_all(fd, text)) {
        RecordStatus s = fail(error, path, "cannot write the record");
        close(fd);
        return s;
    }
    if (fsync(fd) != 0) {
        RecordStatus s = fail(error, path, "cannot flush the record to disk");
        close(fd);
        return s;
    }
    if (close(fd) != 0)
        return fail(error, path, "cannot close the record");
    if (created && !sync_folder(parent_folder(path)))
        return fail(error, parent_folder(path), "cannot flush the folder to disk");
    return RECORD_OK;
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
