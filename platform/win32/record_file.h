// The record of every unit on disk, on Windows: the same rows, header and
// torn-row rules as everywhere (stations/unit_record.h,
// stations/record_tail.h), appended so that a power cut or a killed bench
// never leaves a lost finished row or a torn row that counts, and so that
// two benches given one record append in turn. Paths are UTF-8.
#pragma once
#include <string>

#include "stations/unit_record.h"

enum RecordStatus {
    RECORD_OK = 0,
    RECORD_FAILED = 1, // `error` says what and why
};

// Appends one row to the file at `path` (made when missing, with a header;
// its folder must exist). The file must be empty or begin with this
// program's header. The whole file is locked (LockFileEx) from before its
// ends are read until the row is on the disk (FlushFileBuffers), so another
// bench on the same file waits its turn; the row and whatever goes before it
// (the rest of a header, the close of a torn row) go out in one WriteFile.
// Only the file's first bytes and its last 64 KiB are read. A row longer
// than RECORD_ROW_MAX is refused.
RecordStatus record_append(const std::string& path, const UnitRecord& record, std::string* error);

// Whether rows can be appended to the file at `path`, asked once before the
// first unit: a missing file is made with its header (and removed again if
// the header cannot be written), an empty one or one with a header cut short
// gets its header; a file that cannot be opened for writing, is not a file
// on a disk, or begins otherwise than with this program's header is
// refused, with `error` naming the path and the reason.
RecordStatus record_check(const std::string& path, std::string* error);

// The default record, %LOCALAPPDATA%\TAVORIN\units.csv (the folder the
// system knows as the user's local application data when the variable is
// not set), its folders made as needed.
RecordStatus record_default_path(std::string* path, std::string* error);
