#include "helpers/log/log.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace telemetry {
namespace {

std::mutex& LogMutex() {
  // Never destroyed, so that a thread logging during exit does not meet a dead mutex.
  static auto* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

void LogLine(std::string_view text) {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[64];
  const int stamp_len =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(stamp_len) + text.size() + 1);
  line.append(stamp, static_cast<std::size_t>(stamp_len));
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');

  std::lock_guard lock(LogMutex());
  // One write as a rule; the loop only covers a short write to a pipe.
  const char* p = line.data();
  std::size_t left = line.size();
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

void Fatal(std::string_view text) {
  LogLine(text);
  std::_Exit(1);
}

}  // namespace telemetry
