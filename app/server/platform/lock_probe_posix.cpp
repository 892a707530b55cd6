#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "platform/lock_probe.hpp"

namespace telemetry::platform {

// POSIX record locks belong to a process: SQLite's unix VFS shares one set of them among all
// of this process's connections to a file, and F_GETLK reports only other processes' locks.
const char* DatabaseVfs() { return nullptr; }

struct LockProbe::Impl {
  std::string path;
  std::mutex mutex;
  // Opened at the first need, guarded by `mutex`. Never closed: closing any descriptor of a
  // file drops every lock that this process holds on it, SQLite's own included.
  int fd = -1;
};

LockProbe::LockProbe(std::string path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
}

LockProbe::~LockProbe() = default;

bool LockProbe::OtherProcessHoldsALock() {
  int fd = -1;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->fd < 0) impl_->fd = ::open(impl_->path.c_str(), O_RDONLY | O_CLOEXEC);
    fd = impl_->fd;
  }
  if (fd < 0) return true;
  // SQLite's lock bytes: the pending byte, the reserved byte and the shared range after them.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0x40000000;
  probe.l_len = 512;
  if (::fcntl(fd, F_GETLK, &probe) != 0) return true;
  return probe.l_type != F_UNLCK;
}

}  // namespace telemetry::platform
