#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/error_text_windows.hpp"
#include "platform/file.hpp"

namespace telemetry::platform {
namespace {

// The most one ReadFile or WriteFile call moves (its count is a DWORD), kept well inside it.
constexpr std::uint64_t kMaxCall = std::uint64_t{1} << 30;

HANDLE Handle(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

std::string LastErrorText() { return WindowsErrorText(GetLastError()); }

OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

NativeFile CreateTempFile(const std::string& directory, std::string* error) {
  static std::atomic<unsigned> counter{0};
  const unsigned long pid = GetCurrentProcessId();
  for (int attempt = 0;; ++attempt) {
    // Unique among this process's files by the counter, among processes by the id; the clock
    // only guards against a name left by an earlier process of the same id that could not
    // delete it.
    char name[96];
    std::snprintf(name, sizeof name, "\\.telemetry-spool-%lu-%u-%llx", pid, counter++,
                  static_cast<unsigned long long>(
                      std::chrono::steady_clock::now().time_since_epoch().count()));
    const std::wstring path = WidePath(directory + name);
    // Deleted by the system when its last handle closes, a killed process's included; shared
    // for reading, writing and deleting so that its own mapping and deletion are never refused;
    // temporary, so that the system keeps its pages in memory where it can.
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) return reinterpret_cast<NativeFile>(file);
    const DWORD code = GetLastError();
    if ((code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) && attempt < 100) continue;
    *error = WindowsErrorText(code);
    return kNoFile;
  }
}

bool TempFilesAreUnnamed() { return false; }

void CloseFile(NativeFile file) noexcept {
  if (file != kNoFile) CloseHandle(Handle(file));
}

bool WriteAll(NativeFile file, std::string_view data, std::string* error) {
  // Written at the file's end by explicit offset: a read with an offset (ReadAt, SendFile) moves
  // a synchronous handle's file pointer.
  LARGE_INTEGER end{};
  if (!GetFileSizeEx(Handle(file), &end)) {
    *error = LastErrorText();
    return false;
  }
  auto offset = static_cast<std::uint64_t>(end.QuadPart);
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(data.size(), kMaxCall));
    OVERLAPPED at = At(offset);
    DWORD wrote = 0;
    if (!WriteFile(Handle(file), data.data(), want, &wrote, &at)) {
      *error = LastErrorText();
      return false;
    }
    data.remove_prefix(wrote);
    offset += wrote;
  }
  return true;
}

bool ReadAt(NativeFile file, std::uint64_t offset, char* out, std::size_t size,
            std::string* error) {
  std::size_t done = 0;
  while (done < size) {
    const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(size - done, kMaxCall));
    OVERLAPPED at = At(offset + done);
    DWORD got = 0;
    if (!ReadFile(Handle(file), out + done, want, &got, &at)) {
      *error = LastErrorText();
      return false;
    }
    if (got == 0) {
      *error = WindowsErrorText(ERROR_HANDLE_EOF);
      return false;
    }
    done += got;
  }
  return true;
}

const char* MapReadOnly(NativeFile file, std::size_t size, std::string* error) {
  const std::uint64_t length = size;
  const HANDLE mapping =
      CreateFileMappingW(Handle(file), nullptr, PAGE_READONLY, static_cast<DWORD>(length >> 32),
                         static_cast<DWORD>(length), nullptr);
  if (mapping == nullptr) {
    *error = LastErrorText();
    return nullptr;
  }
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
  const DWORD code = GetLastError();
  // The view keeps the mapping alive on its own.
  CloseHandle(mapping);
  if (view == nullptr) {
    *error = WindowsErrorText(code);
    return nullptr;
  }
  return static_cast<const char*>(view);
}

void Unmap(const char* view, std::size_t) noexcept {
  if (view != nullptr) UnmapViewOfFile(view);
}

bool ReadDiskSpace(const std::string& directory, std::uint64_t* size, std::uint64_t* free) {
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  if (!GetDiskFreeSpaceExW(WidePath(directory).c_str(), &available, &total, nullptr)) {
    return false;
  }
  *size = total.QuadPart;
  *free = available.QuadPart;
  return true;
}

std::string SystemErrorText(int code) {
  return WindowsErrorText(static_cast<unsigned long>(code));
}

}  // namespace telemetry::platform
