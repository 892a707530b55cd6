#include <cxxabi.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>

#include <climits>
#include <cstdio>

#include "platform/process.hpp"

extern "C" char __dso_handle;

namespace telemetry::platform {
namespace {

void NoOp(void*) {}

// mingw-w64's libstdc++ runs thread_local destructors from a thread key of its own, and the
// emulated TLS frees a thread's storage from another key; the keys' destructors run in the
// order the keys were made. Left to itself the storage key comes first, and every thread_local
// with a destructor (a handler's cached std::string, say) is destroyed in freed memory when its
// thread ends, which corrupts the heap. Registering one destructor before any thread_local is
// touched makes the destructors' key first. Done at static initialization, before main() and
// before any thread of ours.
[[maybe_unused]] const int kThreadLocalsDestroyedFirst =
    __cxxabiv1::__cxa_thread_atexit(NoOp, nullptr, &__dso_handle);

}  // namespace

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
