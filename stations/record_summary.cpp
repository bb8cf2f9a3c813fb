#include "stations/record_summary.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// One CSV record as read: its fields and how it ended.
struct CsvRecord {
    std::vector<std::string> fields;
    int line;         // the line it starts on, from 1
    bool ended;       // closed by a line end (not by the end of the file)
    bool quote_open;  // the file ended inside a quoted field
    bool stray_quote; // a quote inside an unquoted field, or text after a closing quote
    bool stray_cr;    // a CR that is not part of a line end, outside quotes
};

// Reads the record that starts at text[*at]; moves *at past it and *line to
// the line after it.
static CsvRecord read_csv_record(std::string_view text, size_t* at, int* line) {
    CsvRecord r{{}, *line, false, false, false, false};
    size_t i = *at;
    size_t n = text.size();
    std::string field;
    for (;;) {
        bool quoted = i < n && text[i] == '"';
        if (quoted) {
            i++;
            for (;;) {
                if (i >= n) {
                    r.quote_open = true;
                    break;
                }
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    i++;
                    break;
                }
                if (text[i] == '\n')
                    (*line)++;
                field += text[i++];
            }
        }
        // Unquoted text, or what follows a closing quote (which should be
        // nothing but the separator or the line end).
        while (i < n && text[i] != ',' && text[i] != '\n' &&
               !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
            if (text[i] == '"' || quoted)
                r.stray_quote = true;
            if (text[i] == '\r')
                r.stray_cr = true;
            field += text[i++];
        }
        r.fields.push_back(field);
        field.clear();
        if (i >= n || r.quote_open)
            break;
        if (text[i] == ',') {
            i++;
            continue;
        }
        i += text[i] == '\r' ? 2 : 1;
        (*line)++;
        r.ended = true;
        break;
    }
    *at = i;
    return r;
}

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

// The row as a record, or the reason it is not one.
static bool row_from_fields(const CsvRecord& r, UnitRecord* out, std::string* reason) {
    if (r.stray_quote) {
        *reason = "a quote out of place";
        return false;
    }
    if (r.stray_cr) {
        *reason = "a carriage return outside quotes";
        return false;
    }
    if (r.fields.size() != RECORD_COLUMNS) {
        *reason = std::to_string(r.fields.size()) + " columns, " + std::to_string(RECORD_COLUMNS) +
                  " expected";
        return false;
    }
    const std::vector<std::string>& f = r.fields;
    UnitRecord rec{f[0], f[1], f[2], {}};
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
        const std::string& text = f[size_t(t.column)];
        if (text.size() >= t.size) {
            *reason = std::string(RECORD_COLUMN_NAMES[t.column]) +
                      " is longer than a unit's report holds";
            return false;
        }
        memcpy(t.text, text.c_str(), text.size() + 1);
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
    *out = rec;
    return true;
}

static bool is_header(const CsvRecord& r) {
    if (r.fields.size() != RECORD_COLUMNS)
        return false;
    for (int k = 0; k < RECORD_COLUMNS; k++)
        if (r.fields[k] != RECORD_COLUMN_NAMES[k])
            return false;
    return true;
}

RecordSummary summarize_record(std::string_view text) {
    RecordSummary s{};
    // A spreadsheet that saved the file may have put a byte order mark first.
    size_t at = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    int line = 1;
    while (at < text.size()) {
        CsvRecord r = read_csv_record(text, &at, &line);
        bool last = at >= text.size();
        // The header, also where a crash cut the first one short and the
        // writer began the file again below it.
        if (is_header(r))
            continue;
        // A crash while the last row was written leaves it without its line
        // end, inside a quoted field, or short of columns.
        if (last && (!r.ended || r.quote_open || r.fields.size() != RECORD_COLUMNS)) {
            s.torn_last_row = true;
            s.torn.line = r.line;
            s.torn.reason = r.quote_open ? "inside a quoted field"
                            : !r.ended   ? "no line end"
                                         : std::to_string(r.fields.size()) + " columns, " +
                                             std::to_string(RECORD_COLUMNS) + " expected";
            break;
        }
        UnitRecord rec;
        std::string reason;
        if (!row_from_fields(r, &rec, &reason)) {
            s.malformed.push_back({r.line, reason});
            continue;
        }
        s.by_outcome[int(rec.unit.outcome)]++;
        s.by_image[rec.unit.image]++;
        s.by_day[rec.time_utc.substr(0, 10)]++;
        s.rows.push_back(rec);
    }
    return s;
}

static bool read_whole_file(const char* path, std::string* text) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (n == 0)
            break;
        text->append(buffer, size_t(n));
    }
    close(fd);
    return true;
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
    std::string text;
    std::string shown = printable(path);
    if (!read_whole_file(path, &text)) {
        fprintf(err, "tavorin: %s: cannot read the record: %s\n", shown.c_str(), strerror(errno));
        return 1;
    }
    RecordSummary s = summarize_record(text);
    for (const RecordProblem& p : s.malformed)
        fprintf(err, "tavorin: %s: line %d: skipped a malformed row (%s)\n", shown.c_str(), p.line,
                p.reason.c_str());
    if (s.torn_last_row)
        fprintf(err, "tavorin: %s: line %d: skipped a torn last row (%s)\n", shown.c_str(),
                s.torn.line, s.torn.reason.c_str());

    fprintf(out, "Units: %zu\n", s.rows.size());
    fprintf(out, "\nBy outcome:\n");
    for (int k = 0; k < UNIT_OUTCOME_COUNT; k++)
        fprintf(out, "  %-24s %6d\n", unit_outcome_name(UnitOutcome(k)), s.by_outcome[k]);
    fprintf(out, "\nBy image:\n");
    for (const auto& [image, count] : s.by_image)
        fprintf(out, "  %-24s %6d\n", image.empty() ? "(none)" : printable(image).c_str(), count);
    fprintf(out, "\nBy day (UTC):\n");
    for (const auto& [day, count] : s.by_day)
        fprintf(out, "  %-24s %6d\n", day.c_str(), count);
    if (s.torn_last_row || !s.malformed.empty())
        fprintf(out, "\nSkipped: %zu malformed, %d torn\n", s.malformed.size(),
                s.torn_last_row ? 1 : 0);
    return fflush(out) == 0 ? 0 : 1;
}
