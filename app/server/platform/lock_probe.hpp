// Locks on a SQLite database file: the VFS that the database's connections open with, and a probe
// that tells another process's lock from this process's own.
#pragma once

#include <memory>
#include <string>

namespace telemetry::platform {

// The name of the SQLite VFS that the database handle opens its connections with, registered at
// the first call; nullptr for SQLite's default. Safe to call from any thread.
const char* DatabaseVfs();

// Asks which locks other processes hold on one SQLite database file. Safe for use by any number of
// threads at once.
class LockProbe {
 public:
  // Records the file's path; touches no file until the first probe.
  explicit LockProbe(std::string path);
  ~LockProbe();
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;

  // True when another process holds one of SQLite's locks on the file (the pending or reserved
  // byte, or any part of the shared range), or when that cannot be told (the file cannot be
  // opened): a caller then waits no longer than it would for another process. Locks that this
  // process's connections hold through DatabaseVfs() never count.
  bool OtherProcessHoldsALock();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace telemetry::platform
