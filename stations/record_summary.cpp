#include "stations/record_summary.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

static const char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

static bool all_digits(const std::string& s, size_t from, size_t count) {
    for (size_t k = from; k < from + count; k++)
        if (k >= s.size() || s[k] < '0' || s[k] > '9')
            return false;
    return true;
}

// "2026-12-13T08:30:49Z"
static bool time_utc_valid(const std::string& t) {
    return t.size() == 20 && all_digits(t, 0, 4) && t[4] == '-' && all_digits(t, 5, 2) &&
           t[7] == '-' && all_digits(t, 8, 2) && t[10] == 'T' && all_digits(t, 11, 2) &&
           t[13] == ':' && all_digits(t, 14, 2) && t[16] == ':' && all_digits(t, 17, 2) &&
           t[19] == 'Z';
}

static std::string columns_text(size_t count, size_t expected) {
    return std::to_string(count) + " columns, " + std::to_string(expected) + " expected";
}

// The row as a record, or the reason it is not one.
static bool row_from_fields(const RecordReader& r, UnitRecord* out, std::string* reason) {
    if (r.stray_quote) {
        *reason = "a quote out of place";
        return false;
    }
    if (r.stray_cr) {
        *reason = "a carriage return outside quotes";
        return false;
    }
    if (r.fields.size() != r.columns) {
        *reason = columns_text(r.fields.size(), r.columns);
        return false;
    }
    const std::vector<std::string>& f = r.fields;
    UnitRecord rec{
        f[0], std::string(record_field_value(f[1])), std::string(record_field_value(f[2])), {}};
    struct {
        int column;
        char* text;
        size_t size;
    } texts[] = {{4, rec.unit.ident_before, sizeof rec.unit.ident_before},
                 {5, rec.unit.ident_after, sizeof rec.unit.ident_after},
                 {6, rec.unit.image, sizeof rec.unit.image},
                 {7, rec.unit.module_ident_before, sizeof rec.unit.module_ident_before},
                 {8, rec.unit.module_ident_after, sizeof rec.unit.module_ident_after},
                 {9, rec.unit.module_image, sizeof rec.unit.module_image}};
    for (const auto& t : texts) {
        std::string_view text = record_field_value(f[size_t(t.column)]);
        if (text.size() >= t.size) {
            *reason = std::string(RECORD_COLUMN_NAMES[t.column]) +
                      " is longer than a unit's report holds";
            return false;
        }
        memcpy(t.text, text.data(), text.size());
        t.text[text.size()] = 0;
    }
    rec.unit.bridged = rec.unit.module_ident_before[0] != 0;
    if (!time_utc_valid(f[0])) {
        *reason = "time_utc is not a UTC time";
        return false;
    }
    if (!unit_outcome_from_name(f[3], &rec.unit.outcome)) {
        *reason = "unknown outcome";
        return false;
    }
    char* end = nullptr;
    errno = 0;
    double duration_s = strtod(f[10].c_str(), &end);
    if (f[10].empty() || *end || errno || !std::isfinite(duration_s) || duration_s < 0 ||
        duration_s > 4000000.0) {
        *reason = "duration_s is not a number of seconds";
        return false;
    }
    rec.unit.duration_ms = uint32_t(std::llround(duration_s * 1000.0));
    errno = 0;
    long retries = f[11].empty() ? -1 : strtol(f[11].c_str(), &end, 10);
    if (retries < 0 || retries > 1000000000 || *end || errno ||
        !all_digits(f[11], 0, f[11].size())) {
        *reason = "retries is not a count";
        return false;
    }
    rec.unit.retries = uint32_t(retries);
    if (r.columns > RECORD_EARLIER_COLUMNS && !unit_detail_from_name(f[12], &rec.unit.detail)) {
        *reason = "unknown detail";
        return false;
    }
    *out = rec;
    return true;
}

// This version's header, or an earlier version's (the same columns up to
// `detail`).
static bool is_header(const std::vector<std::string>& fields) {
    if (fields.size() != RECORD_COLUMNS && fields.size() != RECORD_EARLIER_COLUMNS)
        return false;
    for (size_t k = 0; k < fields.size(); k++)
        if (fields[k] != RECORD_COLUMN_NAMES[k])
            return false;
    return true;
}

static void count_by_name(std::map<std::string, long>* counts, long* others,
                          const std::string& name) {
    auto it = counts->find(name);
    if (it != counts->end())
        it->second++;
    else if (counts->size() < RECORD_SUMMARY_NAMES)
        (*counts)[name] = 1;
    else
        (*others)++;
}

static void skip_row(RecordReader* r, const RecordProblem& problem) {
    r->summary.malformed++;
    if (r->visitor.malformed_row)
        r->visitor.malformed_row(problem);
}

static void count_row(RecordReader* r, const UnitRecord& rec) {
    RecordSummary& s = r->summary;
    s.units++;
    s.by_outcome[int(rec.unit.outcome)]++;
    count_by_name(&s.by_image, &s.other_images, rec.unit.image);
    if (rec.unit.module_image[0])
        count_by_name(&s.by_module_image, &s.other_module_images, rec.unit.module_image);
    if (rec.unit.detail != UnitDetail::none)
        count_by_name(&s.by_detail, &s.other_details, unit_detail_name(rec.unit.detail));
    count_by_name(&s.by_day, &s.other_days, rec.time_utc.substr(0, 10));
    if (r->visitor.row)
        r->visitor.row(rec);
}

static std::string too_long_text() {
    return "longer than " + std::to_string(RECORD_ROW_LIMIT) + " bytes";
}

static void start_row(RecordReader* r) {
    r->fields.clear();
    r->field.clear();
    r->field_quoted = false;
    r->stray_quote = false;
    r->stray_cr = false;
    r->too_long = false;
    r->row_bytes = 0;
    r->state = CsvState::row_start;
}

static void end_field(RecordReader* r) {
    if (!r->too_long)
        r->fields.push_back(r->field);
    r->field.clear();
    r->field_quoted = false;
}

// The row in progress ended with a line end.
static void end_row(RecordReader* r) {
    end_field(r);
    if (r->too_long) {
        skip_row(r, {r->row_line, too_long_text()});
    } else if (is_header(r->fields)) {
        // The header, also where a crash cut the first one short and a
        // writer began the file again below it.
        r->columns = r->fields.size();
    } else if (r->fields.size() != r->columns) {
        // As the last row it was cut short; the next byte tells.
        std::string reason;
        UnitRecord unused;
        row_from_fields(*r, &unused, &reason);
        r->short_row_pending = true;
        r->short_row_torn = {r->row_line, columns_text(r->fields.size(), r->columns)};
        r->short_row_malformed = {r->row_line, reason};
    } else {
        UnitRecord rec;
        std::string reason;
        if (row_from_fields(*r, &rec, &reason))
            count_row(r, rec);
        else
            skip_row(r, {r->row_line, reason});
    }
    start_row(r);
}

// A byte of the field's text outside quotes: after a quoted field's end
// there should be none.
static void add_unquoted(RecordReader* r, char c) {
    if (c == '"' || r->field_quoted)
        r->stray_quote = true;
    if (!r->too_long)
        r->field += c;
}

static void read_byte(RecordReader* r, char c) {
    if (r->short_row_pending) {
        skip_row(r, r->short_row_malformed);
        r->short_row_pending = false;
    }
    if (r->row_bytes == 0)
        r->row_line = r->line;
    r->row_bytes++;
    if (c == '\n')
        r->line++;
    if (r->too_long) {
        // Only its end is looked for, quoted or not, so that the reader
        // finds its footing again after a quote that was never closed.
        if (c == '\n')
            end_row(r);
        return;
    }
    if (r->row_bytes > RECORD_ROW_LIMIT) {
        r->too_long = true;
        std::vector<std::string>().swap(r->fields);
        std::string().swap(r->field);
        if (c == '\n')
            end_row(r);
        return;
    }
    CsvState before = r->state;
    r->state = csv_next(before, c);
    switch (before) {
    case CsvState::quoted:
        if (c != '"')
            r->field += c;
        return;
    case CsvState::quote_in_quoted:
        if (c == '"') {
            r->field += c;
            return;
        }
        break;
    case CsvState::row_start:
    case CsvState::field_start:
        if (c == '"') {
            r->field_quoted = true;
            return;
        }
        break;
    case CsvState::carriage_return:
        if (c == '\n') {
            end_row(r);
            return;
        }
        // A CR that does not end a line is text of the field.
        r->stray_cr = true;
        add_unquoted(r, '\r');
        break;
    case CsvState::unquoted:
        break;
    }
    switch (c) {
    case ',':
        end_field(r);
        return;
    case '\n':
        end_row(r);
        return;
    case '\r':
        return; // a line end when LF follows
    default:
        add_unquoted(r, c);
    }
}

bool record_read(RecordReader* r, std::string_view bytes) {
    if (r->summary.not_a_record)
        return false;
    for (char c : bytes) {
        // A spreadsheet that saved the file may have put a byte order mark
        // first.
        if (r->bytes < 3 && r->bom_held == int(r->bytes)) {
            r->bytes++;
            if (c == BYTE_ORDER_MARK[r->bom_held]) {
                r->bom_held++;
                continue;
            }
            for (int k = 0; k < r->bom_held; k++)
                read_byte(r, BYTE_ORDER_MARK[k]);
            r->bom_held = 0;
            read_byte(r, c);
            continue;
        }
        r->bytes++;
        read_byte(r, c);
        if (r->line == 1 && r->bytes >= RECORD_ROW_LIMIT) {
            r->summary.not_a_record = true;
            return false;
        }
    }
    return true;
}

void record_read_end(RecordReader* r) {
    if (r->summary.not_a_record)
        return;
    // A file that is the start of a byte order mark and no more.
    if (r->bom_held < 3 && r->bytes == size_t(r->bom_held)) {
        for (int k = 0; k < r->bom_held; k++)
            read_byte(r, BYTE_ORDER_MARK[k]);
    }
    if (r->short_row_pending) {
        r->short_row_pending = false;
        r->summary.torn_last_row = true;
        r->summary.torn = r->short_row_torn;
        return;
    }
    if (r->row_bytes == 0)
        return;
    // A crash while the last row was written leaves it without its line
    // end, inside a quoted field, or short of columns.
    std::string reason = r->too_long                    ? too_long_text()
                         : r->state == CsvState::quoted ? "inside a quoted field"
                                                        : "no line end";
    if (r->state == CsvState::carriage_return) {
        r->stray_cr = true;
        add_unquoted(r, '\r');
    }
    if (r->state != CsvState::quoted)
        end_field(r);
    // The header without its line end is no row.
    if (r->too_long || r->state == CsvState::quoted || !is_header(r->fields)) {
        r->summary.torn_last_row = true;
        r->summary.torn = {r->row_line, reason};
    }
    start_row(r);
}

RecordSummary summarize_record(std::string_view text, const RecordVisitor& visitor) {
    RecordReader reader;
    reader.visitor = visitor;
    record_read(&reader, text);
    record_read_end(&reader);
    return reader.summary;
}

// Texts from the file as the terminal should show them, not obey them.
static std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out;
}

int print_record_summary(const char* path, FILE* out, FILE* err) {
    std::string shown = printable(path);
    FILE* file = fopen(path, "rb");
    if (!file) {
        fprintf(err, "tavorin: %s: cannot read the record: %s\n", shown.c_str(), strerror(errno));
        return 1;
    }
    RecordReader reader;
    reader.visitor.malformed_row = [&](const RecordProblem& p) {
        fprintf(err, "tavorin: %s: line %ld: skipped a malformed row (%s)\n", shown.c_str(), p.line,
                p.reason.c_str());
    };
    char buffer[65536];
    size_t n;
    bool more = true;
    while (more && (n = fread(buffer, 1, sizeof buffer, file)) > 0)
        more = record_read(&reader, std::string_view(buffer, n));
    int read_error = ferror(file) ? errno : 0;
    fclose(file);
    if (read_error) {
        fprintf(err, "tavorin: %s: cannot read the record: %s\n", shown.c_str(),
                strerror(read_error));
        return 1;
    }
    if (reader.summary.not_a_record) {
        fprintf(err, "tavorin: %s: not a record: no line end in its first %zu bytes\n",
                shown.c_str(), RECORD_ROW_LIMIT);
        return 1;
    }
    record_read_end(&reader);
    const RecordSummary& s = reader.summary;
    if (s.torn_last_row)
        fprintf(err, "tavorin: %s: line %ld: skipped a torn last row (%s)\n", shown.c_str(),
                s.torn.line, s.torn.reason.c_str());

    fprintf(out, "Units: %ld\n", s.units);
    fprintf(out, "\nBy outcome:\n");
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++)
        fprintf(out, "  %-24s %6ld\n", unit_outcome_name(UnitOutcome(k)), s.by_outcome[k]);
    fprintf(out, "\nBy image:\n");
    for (const auto& [image, count] : s.by_image)
        fprintf(out, "  %-24s %6ld\n", image.empty() ? "(none)" : printable(image).c_str(), count);
    if (s.other_images)
        fprintf(out, "  %-24s %6ld\n", "(other images)", s.other_images);
    if (!s.by_module_image.empty() || s.other_module_images) {
        fprintf(out, "\nBy module image:\n");
        for (const auto& [image, count] : s.by_module_image)
            fprintf(out, "  %-24s %6ld\n", printable(image).c_str(), count);
        if (s.other_module_images)
            fprintf(out, "  %-24s %6ld\n", "(other images)", s.other_module_images);
    }
    if (!s.by_detail.empty() || s.other_details) {
        fprintf(out, "\nNot updated, by detail:\n");
        for (const auto& [detail, count] : s.by_detail)
            fprintf(out, "  %-32s %6ld\n", printable(detail).c_str(), count);
        if (s.other_details)
            fprintf(out, "  %-32s %6ld\n", "(other details)", s.other_details);
    }
    fprintf(out, "\nBy day (UTC):\n");
    for (const auto& [day, count] : s.by_day)
        fprintf(out, "  %-24s %6ld\n", day.c_str(), count);
    if (s.other_days)
        fprintf(out, "  %-24s %6ld\n", "(other days)", s.other_days);
    if (s.torn_last_row || s.malformed)
        fprintf(out, "\nSkipped: %ld malformed, %d torn\n", s.malformed, s.torn_last_row ? 1 : 0);
    return fflush(out) == 0 ? 0 : 1;
}
