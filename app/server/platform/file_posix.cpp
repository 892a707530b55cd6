/*
 * POSIX implementations of the temporary-file, mapping and disk-space calls, on file descriptors
 * carried in NativeFile. Failures give the generic error category's text for errno.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file.hpp"

namespace telemetry::platform {
namespace {

int Fd(NativeFile file) { return static_cast<int>(file); }

std::string Text(int err) { return std::generic_category().message(err); }

}  // namespace

NativeFile CreateTempFile(const std::string& directory, std::string* error) {
  // O_TMPFILE opens the directory itself and makes an unnamed file in it.
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These codes mean the kernel or file system lacks O_TMPFILE; only then is a named file tried,
  // and any other failure is returned.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    *error = Text(errno);
    return kNoFile;
  }
  std::string path = directory + "/.telemetry-spool-XXXXXX";
  // mkostemp replaces the X's in place, so path then holds the created name for unlink().
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = Text(errno);
    return kNoFile;
  }
  ::unlink(path.c_str());
  return fd;
}

bool TempFilesAreUnnamed() { return true; }

void CloseFile(NativeFile file) noexcept {
  if (file != kNoFile) ::close(Fd(file));
}

bool WriteAll(NativeFile file, std::string_view data, std::string* error) {
  while (!data.empty()) {
    const ssize_t n = ::write(Fd(file), data.data(), data.size());
    if (n < 0) {
      // Interrupted calls are retried, and a short write only advances data.
      if (errno == EINTR) continue;
      *error = Text(errno);
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadAt(NativeFile file, std::uint64_t offset, char* out, std::size_t size,
            std::string* error) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(Fd(file), out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes read means the file ended first, reported as EIO.
    if (n <= 0) {
      *error = Text(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

const char* MapReadOnly(NativeFile file, std::size_t size, std::string* error) {
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, Fd(file), 0);
  if (p == MAP_FAILED) {
    *error = Text(errno);
    return nullptr;
  }
  return static_cast<const char*>(p);
}

void Unmap(const char* view, std::size_t size) noexcept {
  if (view != nullptr) ::munmap(const_cast<char*>(view), size);
}

bool ReadDiskSpace(const std::string& directory, std::uint64_t* size, std::uint64_t* free) {
  struct statvfs fs {};
  // f_bavail counts blocks an unprivileged process may still fill, f_frsize their size; the
  // product is taken in 64 bits.
  if (::statvfs(directory.c_str(), &fs) != 0) return false;
  *size = std::uint64_t{fs.f_blocks} * fs.f_frsize;
  *free = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  return true;
}

std::string SystemErrorText(int code) { return Text(code); }

}  // namespace telemetry::platform
