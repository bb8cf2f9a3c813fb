// The record of every unit on disk: appending a row so that a power cut or a
// kill -9 never leaves a lost finished row or a torn row that counts, and the
// record's default place.
#pragma once
#include <string>

#include "stations/unit_record.h"

enum RecordStatus {
    RECORD_OK = 0,
    RECORD_FAILED = 1, // `error` says what and why
};

// Appends one row to the file at `path` (made when missing, with a header;
// its folder must exist). The row is written whole with one write() and is
// on the disk when this returns RECORD_OK. A file left by an earlier crash
// in the middle of a row gets that row closed off so that no reader counts
// it, and the new row starts on a line of its own.
RecordStatus record_append(const std::string& path, const UnitRecord& record, std::string* error);

// The default record file, $XDG_STATE_HOME/tavorin/units.csv or else
// $HOME/.local/state/tavorin/units.csv; makes the folders that are missing
// (mode 0700).
RecordStatus record_default_path(std::string* path, std::string* error);
