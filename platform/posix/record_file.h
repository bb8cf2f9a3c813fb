// The record of every unit on disk: appending a row so that a power cut or a
// kill -9 never leaves a lost finished row or a torn row that counts, and two
// benches writing one file never lose one another's rows; checking at the
// start that a record can be written; the record's default place.
#pragma once
#include <string>

#include "stations/unit_record.h"

enum RecordStatus {
    RECORD_OK = 0,
    RECORD_FAILED = 1,  // `error` says what and why
    RECORD_EARLIER = 2, // the file is an earlier version's record: rows go beside it
};

// Appends one row to the file at `path` (made when missing, mode 0644, with a
// header; its folder must exist). The file must be a regular file that is
// empty or begins with this program's header (see record_check). The row is
// written whole with one write() and is on the disk when this returns
// RECORD_OK.
//
// The file is locked with flock(LOCK_EX) from before its ends are read until
// the row is on the disk, so that writers on one file (two benches given one
// record) append in turn; a tool that wants the file between rows takes the
// same lock (LOCK_SH). Only the file's first bytes and its last 64 KiB are
// read, whatever its size. A file left by an earlier crash in the middle of a
// row gets that row closed off (RECORD_TORN_CLOSE) so that no reader counts
// it, and the new row starts on a line of its own; a header cut short is
// finished. A row longer than RECORD_ROW_MAX is refused.
RecordStatus record_append(const std::string& path, const UnitRecord& record, std::string* error);

// Whether rows can be appended to the file at `path`, asked once before the
// first unit so that a record that cannot be written is refused at the start
// rather than at every unit. RECORD_OK when:
// - the file is missing and its folder lets it be made: it is made (mode
//   0644) with its header, which is on the disk (file and folder) on return;
// - it is an empty regular file, or holds a byte order mark or a header a
//   crash cut short: the header is written and on the disk;
// - it is a regular file that opens for writing and begins with this
//   program's header: it is left as it is (a torn last row is closed off by
//   the next append).
// RECORD_FAILED, with `error` naming the path and the reason, when it cannot
// be opened for writing (a missing folder, no permission, a read-only file
// system: "PATH: cannot open the record: REASON"), is not a regular file (a
// directory: "Is a directory"; a FIFO, a device such as /dev/null or
// /dev/full: "PATH: cannot open the record: not a regular file"), its header
// cannot be written or flushed to the disk ("PATH: cannot write the record:
// REASON", and a file made here is removed again), or it begins otherwise
// than with this program's header ("PATH is not a TAVORIN record (its header
// differs)"). A file that is appended to by another bench at the same time is
// waited for (the lock above). RECORD_EARLIER when it begins with the header
// of an earlier version's record (without the `detail` column): it is left
// untouched, and record_beside names the file to keep instead.
RecordStatus record_check(const std::string& path, std::string* error);

// The record to keep instead of `path` when `path` is an earlier version's
// record: "units.csv" gives "units-2.csv", or "-3" and on while that too is
// an earlier one. The file named is checked as record_check checks it.
RecordStatus record_beside(const std::string& path, std::string* beside, std::string* error);

// The default record file, $XDG_STATE_HOME/tavorin/units.csv or else
// $HOME/.local/state/tavorin/units.csv; makes the folders that are missing
// (mode 0700).
RecordStatus record_default_path(std::string* path, std::string* error);
