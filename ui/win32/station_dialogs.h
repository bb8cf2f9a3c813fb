// The bench window's dialogs for one station: its ten status lines, and its
// box (a question or an error to acknowledge). Neither is modal: every
// station goes on while they are up, and each station has its own.
#pragma once
#include <windows.h>

#include <string>

#include "stations/station.h"

// A station's text (the program's own 8-bit bytes) as the system shows it,
// in its code page, as the single window shows its lines and boxes.
std::wstring station_text(const std::string& bytes);

// A station's box answered by the operator: "yes", "no" or "ok".
using BoxAnswered = void (*)(int station, const char* answer);

// The box of station `index`, showing `s.box`, owned by `owner`; its caption
// is the station's name and the box's caption. Null when it cannot be made.
HWND open_station_box(HWND owner, int index, const Station& s, BoxAnswered answered);

// The ten lines of station `index`, owned by `owner`.
HWND open_station_lines(HWND owner, int index, const Station& s);
// Shows the station's lines again when they changed.
void update_station_lines(HWND dialog, const Station& s);

// The dialog that has the keyboard, for the message loop's IsDialogMessage;
// null when none has.
HWND active_station_dialog();
