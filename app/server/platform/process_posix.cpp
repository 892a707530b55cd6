#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/process.hpp"

namespace telemetry::platform {
namespace {

// The allocator's thresholds, fixed. Left to itself, glibc raises them to the largest block freed
// so far (up to 32 and 64 MiB), and malloc_trim cannot shrink a thread's arena from its top, so
// every thread that once served a large request could keep that much after it: with a burst of
// large GETs, over 80 MiB stayed after the burst. Blocks of 1 MiB and more (the larger reply and
// body buffers) get mappings of their own, which go back at free; an arena keeps at most
// kTrimThreshold free at its top. The spool pools the reply and body buffers' blocks while
// requests keep coming, so a 1,000-row read (2.3 MB) does not fault fresh pages in each time.
constexpr std::size_t kMmapThreshold = std::size_t{1} << 20;
constexpr std::size_t kTrimThreshold = std::size_t{4} << 20;

}  // namespace

void SetUpProcess() {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
  // A client that goes away mid-reply must cost only its connection.
  signal(SIGPIPE, SIG_IGN);
}

void WriteStandardError(std::string_view bytes) noexcept {
  // One write as a rule; the loop only covers a short write to a pipe.
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void ReleaseFreeMemory() noexcept { ::malloc_trim(0); }

bool LocalTime(std::time_t t, std::tm* out) noexcept { return localtime_r(&t, out) != nullptr; }

bool UtcTime(std::time_t t, std::tm* out) noexcept { return gmtime_r(&t, out) != nullptr; }

}  // namespace telemetry::platform
