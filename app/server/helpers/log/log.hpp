// The process-wide logger: one line "YYYY/MM/DD HH:MM:SS text" on standard error, written whole
// under one lock so that lines from different threads never interleave.
#pragma once

#include <string_view>

namespace telemetry {

// Writes the line, adding a line feed unless `text` already ends with one.
void LogLine(std::string_view text);

// Writes the line and ends the process at once with exit status 1; no clean-up runs.
[[noreturn]] void Fatal(std::string_view text);

// Makes a fault that nothing catches (an exception escaping a thread, say) write a line naming
// it and end the process with exit status 2.
void InstallTerminateHandler();

}  // namespace telemetry
