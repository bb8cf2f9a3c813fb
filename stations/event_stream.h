// The event stream a station writes on its standard output and its
// supervisor (or a script) reads: one JSON object a line.
//
//   {"event":"append","text":...}   {"event":"live","text":...}   {"event":"clear"}
//   {"event":"box","caption":...,"text":...,"kind":"error"|"question"}
//   {"event":"answer","caption":...,"answer":"ok"|"yes"|"no"}
//   {"event":"outcome","outcome":"updated"|"up_to_date"|"unsupported"|"failed",
//    "detail":"" or why it is not updated (unit_detail_name),
//    "ident_before":...,"ident_after":...,"image":...,"module_ident_before":...,
//    "module_ident_after":...,"module_image":...,"duration_s":<number>,"retries":<int>}
//   {"event":"unit", the fields of an outcome}   what is known of the unit so far,
//    as it grows (its identity, the image chosen, its module's); "outcome" is
//    "failed", what the unit comes to if its cycle is cut short
//   {"event":"progress","percent":<0 to 100>}   after each live line of programming
//   {"event":"alive"}   every few seconds while the station's worker is not stuck
//
// Texts are the program's own bytes, not necessarily UTF-8: each byte is
// carried as the character of the same number (0x80 to 0xFF as \u0080 to
// \u00FF), so every line is plain ASCII and decodes to the very same bytes.
// A reader ignores fields it does not know.
#pragma once
#include <ctime>
#include <string>
#include <string_view>

#include "stations/unit_record.h"

// A station says it is alive this often while its worker is not stuck; its
// supervisor takes it for stuck only after at least twice as long.
constexpr int STATION_HEARTBEAT_MS = 5000;

enum StationEventKind {
    STATION_EVENT_APPEND = 0,   // a status line appended
    STATION_EVENT_LIVE = 1,     // the live line's new text
    STATION_EVENT_CLEAR = 2,    // the status lines cleared
    STATION_EVENT_BOX = 3,      // a message box shown
    STATION_EVENT_ANSWER = 4,   // the answer a box got
    STATION_EVENT_OUTCOME = 5,  // a cycle ended with a device identified
    STATION_EVENT_ALIVE = 6,    // the station's worker is not stuck (sent every few seconds)
    STATION_EVENT_PROGRESS = 7, // the programming percentage
    STATION_EVENT_UNIT = 8,     // what is known of the unit so far
};

enum BoxKind { BOX_ERROR = 0, BOX_QUESTION = 1 };
enum BoxAnswer { BOX_ANSWER_OK = 0, BOX_ANSWER_YES = 1, BOX_ANSWER_NO = 2 };

// One event; only the fields of its kind mean anything.
struct StationEvent {
    StationEventKind kind = STATION_EVENT_APPEND;
    std::string text;                 // append, live, box
    std::string caption;              // box, answer
    BoxKind box_kind = BOX_ERROR;     // box
    BoxAnswer answer = BOX_ANSWER_OK; // answer
    int percent = 0;                  // progress
    CycleReport unit = {};            // outcome, unit
};

// The event as one line, "\n" included.
std::string encode_station_event(const StationEvent& event);

enum DecodeStatus {
    DECODE_OK = 0,
    DECODE_MALFORMED = 1, // `reason` says why
};

// Reads one line (its "\n" or "\r\n" may be there or not) back into an event.
DecodeStatus decode_station_event(std::string_view line, StationEvent* event, std::string* reason);

// The record row for an outcome event: the cycle's end, the station's name
// and its adapter's serial number.
UnitRecord record_from_outcome(const StationEvent& outcome, time_t ended,
                               const std::string& station, const std::string& adapter_serial);
