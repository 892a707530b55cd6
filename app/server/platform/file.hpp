// Temporary files, their read-only mapping, and the free space of a disk. Failures give the
// system's own text (without the file's name); callers say what they were doing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace telemetry::platform {

// An open file as the system names it: a descriptor on POSIX, a HANDLE on Windows. A valid one
// is never negative.
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoFile = -1;

// Creates a file for reading and writing in `directory` that leaves nothing behind on any exit, a
// kill included. POSIX: unnamed from the start (O_TMPFILE), or unlinked as soon as it is made
// where the file system cannot do that. Windows: named while open and deleted by the system when
// its last handle closes (FILE_FLAG_DELETE_ON_CLOSE), which a killed process's handles are too.
// kNoFile with `*error` set on failure. Close it with CloseFile().
NativeFile CreateTempFile(const std::string& directory, std::string* error);

// Whether a file of CreateTempFile() has no name in its directory while it is open (POSIX).
bool TempFilesAreUnnamed();

void CloseFile(NativeFile file) noexcept;

// Writes all of `data` at the file's current end of writing. False with `*error` set.
bool WriteAll(NativeFile file, std::string_view data, std::string* error);

// Reads `size` bytes from `offset` into `out`. False with `*error` set when they cannot be read,
// the file ending before them included.
bool ReadAt(NativeFile file, std::uint64_t offset, char* out, std::size_t size, std::string* error);

// Maps the first `size` (> 0) bytes of `file` read-only; nullptr with `*error` set on failure.
// The view stays valid, whatever happens to the handle, until Unmap().
const char* MapReadOnly(NativeFile file, std::size_t size, std::string* error);
void Unmap(const char* view, std::size_t size) noexcept;

// The system's own text for an error code that a file call left (errno on POSIX, GetLastError()
// on Windows), such as the one sqlite3_system_errno() reports.
std::string SystemErrorText(int code);

// The size of the file system holding `directory`, and the space on it that this process may
// still fill, in bytes. False when they cannot be read.
bool ReadDiskSpace(const std::string& directory, std::uint64_t* size, std::uint64_t* free);

}  // namespace telemetry::platform
