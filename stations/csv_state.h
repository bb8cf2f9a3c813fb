// The CSV rules the record's reader and its writer share: a quote opens a
// quoted field only as the field's first byte; inside one, two quotes stand
// for a quote of the text and one quote ends it; outside quotes a comma ends
// a field and LF or CR LF ends a row. A quote anywhere else is a stray byte
// of the field's text, which the reader refuses but which changes nothing
// for what follows. What a byte does depends only on the state before it,
// so the writer judges the end of a file by the very rules by which the
// reader counts the whole of it.
#pragma once

enum class CsvState : unsigned char {
    row_start,       // before a row's first byte
    field_start,     // after a comma
    unquoted,        // in a field that began without a quote, or after a quoted field's end
    quoted,          // in a quoted field
    quote_in_quoted, // after a quote in a quoted field: its end, or half of a doubled quote
    carriage_return, // after a CR outside quotes: a line end when LF follows
};
constexpr int CSV_STATE_COUNT = 6;

inline CsvState csv_next(CsvState state, char c) {
    switch (state) {
    case CsvState::quoted:
        return c == '"' ? CsvState::quote_in_quoted : CsvState::quoted;
    case CsvState::quote_in_quoted:
        if (c == '"')
            return CsvState::quoted;
        break;
    case CsvState::row_start:
    case CsvState::field_start:
        if (c == '"')
            return CsvState::quoted;
        break;
    case CsvState::carriage_return:
        if (c == '\n')
            return CsvState::row_start;
        break;
    case CsvState::unquoted:
        break;
    }
    switch (c) {
    case ',':
        return CsvState::field_start;
    case '\n':
        return CsvState::row_start;
    case '\r':
        return CsvState::carriage_return;
    default:
        return CsvState::unquoted;
    }
}
