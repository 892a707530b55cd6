/*
 * Writes timestamped lines to standard error under one process-wide mutex, and ends the process
 * after logging, from Fatal() or the terminate handler. LogLine() builds the whole line before
 * taking the lock, so only the write is serialized.
 */
#include "helpers/log/log.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include "platform/process.hpp"

namespace telemetry {
namespace {

std::mutex& LogMutex() {
  // Never destroyed, so that a thread logging during exit does not meet a dead mutex.
  static auto* mutex = new std::mutex;
  return *mutex;
}

// A fault that nothing caught outside a request handler: say what it was, then exit 2.
[[noreturn]] void OnTerminate() {
  std::string text = "terminate called";
  if (const std::exception_ptr fault = std::current_exception()) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      text += " after throwing an instance of '";
      // The demangled name is used when __cxa_demangle succeeds (status 0), else the mangled one;
      // the unique_ptr frees the buffer it allocates.
      const char* mangled = abi::__cxa_current_exception_type()->name();
      int status = 0;
      const std::unique_ptr<char, decltype(&std::free)> name(
          abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
      text += status == 0 && name ? name.get() : mangled;
      text += "': ";
      text += e.what();
    } catch (...) {
      text += " after throwing an exception of unknown type";
    }
  } else {
    text += " without an active exception";
  }
  LogLine(text);
  // No destructors or atexit handlers run; status 2 sets this exit apart from Fatal()'s 1.
  std::_Exit(2);
}

}  // namespace

void LogLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  platform::LocalTime(now, &local);
  char stamp[64];
  const int stamp_len =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  // Room for the stamp, the text and a possible line feed, so the appends never reallocate.
  line.reserve(static_cast<std::size_t>(stamp_len) + text.size() + 1);
  line.append(stamp, static_cast<std::size_t>(stamp_len));
  line.append(text);
  // Empty text still gets a line feed, giving a line with only the stamp.
  if (text.empty() || text.back() != '\n') line.push_back('\n');

  std::lock_guard lock(LogMutex());
  platform::WriteStandardError(line);
}

void Fatal(std::string_view text) {
  LogLine(text);
  std::_Exit(1);
}

void InstallTerminateHandler() { std::set_terminate(OnTerminate); }

}  // namespace telemetry
