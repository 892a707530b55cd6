// The console and the process: set-up at start, standard error, the allocator, the calendar.
#pragma once

#include <ctime>
#include <string_view>

namespace telemetry::platform {

// Readies the process before anything else runs: standard input, output and error pass bytes
// as they are (binary mode on Windows: no carriage return added before a line feed); a client
// that goes away mid-reply costs only its connection (SIGPIPE ignored on POSIX); the allocator's
// tuning (glibc). Console interrupts keep the system's default handling: they end the process.
void SetUpProcess();

// Writes `bytes` to standard error with as few writes as the system allows. Not serialized.
void WriteStandardError(std::string_view bytes) noexcept;

// Gives memory that the allocator keeps after frees back to the system, where it offers a way.
void ReleaseFreeMemory() noexcept;

// `t` as local time and as UTC; false when the system cannot convert it.
bool LocalTime(std::time_t t, std::tm* out) noexcept;
bool UtcTime(std::time_t t, std::tm* out) noexcept;

}  // namespace telemetry::platform
