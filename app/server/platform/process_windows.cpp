#include <fcntl.h>
#include <io.h>
#include <malloc.h>

#include <climits>
#include <cstdio>

#include "platform/process.hpp"

namespace telemetry::platform {

void SetUpProcess() {
  // The bytes written are the bytes that arrive: text mode would put a carriage return before
  // every line feed. Ctrl+C keeps the default handler, which ends the process at once.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void WriteStandardError(std::string_view bytes) noexcept {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const unsigned want = left > INT_MAX ? INT_MAX : static_cast<unsigned>(left);
    const int n = _write(2, p, want);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The CRT's heap hands free blocks back to the system on its own; _heapmin() releases what it
// can of the rest.
void ReleaseFreeMemory() noexcept { _heapmin(); }

bool LocalTime(std::time_t t, std::tm* out) noexcept { return localtime_s(out, &t) == 0; }

bool UtcTime(std::time_t t, std::tm* out) noexcept { return gmtime_s(out, &t) == 0; }

}  // namespace telemetry::platform
