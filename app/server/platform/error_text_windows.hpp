// Windows' own text for a system error code, for the Windows implementations only.
#pragma once

#include <string>

namespace telemetry::platform {

// The system's message for `code` (GetLastError(), WSAGetLastError()) in UTF-8, made to read
// inside a longer line: a lower-case start, no final period or line end. "error N" where the
// system has no message.
std::string WindowsErrorText(unsigned long code);

// `text` (UTF-8, or the ANSI code page where it is not valid UTF-8) as UTF-16, for the wide
// file functions.
std::wstring WidePath(const std::string& text);

}  // namespace telemetry::platform
