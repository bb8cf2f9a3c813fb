// A record's text read back whole, rows and skipped rows kept: for tests,
// whose records are small. The program itself keeps only the counts.
#pragma once
#include <string_view>
#include <vector>

#include "stations/record_summary.h"

struct RecordRows {
    std::vector<UnitRecord> rows;         // the rows counted, in file order
    std::vector<RecordProblem> malformed; // rows in the middle that were skipped
    bool torn_last_row;
    RecordProblem torn;
    RecordSummary summary;
};

inline RecordRows read_record_rows(std::string_view text) {
    RecordRows r;
    RecordVisitor visitor;
    visitor.row = [&r](const UnitRecord& row) { r.rows.push_back(row); };
    visitor.malformed_row = [&r](const RecordProblem& p) { r.malformed.push_back(p); };
    r.summary = summarize_record(text, visitor);
    r.torn_last_row = r.summary.torn_last_row;
    r.torn = r.summary.torn;
    return r;
}
