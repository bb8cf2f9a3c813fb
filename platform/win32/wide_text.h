// Text across the Windows API: the program keeps UTF-8, the system's wide
// calls take UTF-16; and the system's own words for an error code.
#pragma once
#include <windows.h>

#include <string>

std::wstring wide_of(const std::string& utf8);
std::string utf8_of(const std::wstring& wide);

// What the system says of `code` (GetLastError), on one line, without its
// closing period; "error N" when it says nothing.
std::string system_error_text(DWORD code);
