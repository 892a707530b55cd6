#include "platform/lock_probe.hpp"

#include <sqlite3.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Byte-range locks on Windows belong to a file handle, not to a process: each of our connections
// has a handle of its own, so a probe handle conflicts with their locks as much as with another
// process's, and cannot tell the two apart by itself.
//
// Our connections therefore open through a VFS of our own over SQLite's "win32" one. It forwards
// everything but the locks, which it takes itself on the same bytes, in the same order and with
// the same fail-at-once and retry behaviour as SQLite on Windows NT, with one difference: a reader
// of ours locks only the last byte of the shared range, where SQLite's locks all of it. Against
// other processes' SQLite that changes nothing (their readers' shared locks are compatible with
// ours, their writers' exclusive lock over the whole range conflicts with our byte, and our
// writers lock the whole range too), while the rest of the range is left to other processes'
// locks alone. The VFS also counts, per file, how many of our handles hold each lock level, so
// that a lock on the reserved or pending byte can be told to be ours or not.

namespace telemetry::platform {
namespace {

// SQLite's lock bytes, as every SQLite on the file uses them.
constexpr DWORD kPendingByte = 0x40000000;
constexpr DWORD kReservedByte = kPendingByte + 1;
constexpr DWORD kSharedFirst = kPendingByte + 2;
constexpr DWORD kSharedSize = 510;
// The one byte of the shared range that a reader of ours locks.
constexpr DWORD kOwnSharedByte = kSharedFirst + kSharedSize - 1;

constexpr char kVfsName[] = "telemetry-win32";

bool LockBytes(HANDLE h, bool exclusive, DWORD offset, DWORD length) {
  OVERLAPPED at{};
  at.Offset = offset;
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return LockFileEx(h, flags, 0, length, 0, &at) != 0;
}

bool UnlockBytes(HANDLE h, DWORD offset, DWORD length) {
  OVERLAPPED at{};
  at.Offset = offset;
  return UnlockFileEx(h, 0, length, 0, &at) != 0;
}

// Which file a handle is open on, the same for every handle of that file.
struct FileId {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool operator==(const FileId&) const = default;
};

bool IdOf(HANDLE h, FileId* out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) == 0) return false;
  *out = FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// How many of our handles of one file hold each lock level (SQLITE_LOCK_SHARED and up).
struct OwnLocks {
  FileId id;
  std::array<int, SQLITE_LOCK_EXCLUSIVE + 1> at_level{};
  int AtLeast(int level) const {
    int n = 0;
    for (int l = level; l <= SQLITE_LOCK_EXCLUSIVE; ++l) n += at_level[static_cast<std::size_t>(l)];
    return n;
  }
};

// Guards every lock change of our handles, the counts, and each probe as a whole, so that a
// probe sees our handles' locks and their counts as one state: a reader of ours holds the pending
// byte for a moment while it takes its shared lock, and a probe must not take that for another
// process's. Lock calls fail at once, so it is held only briefly.
std::mutex g_locks;
std::vector<OwnLocks> g_own;  // guarded by g_locks; files with at least one lock of ours

OwnLocks* FindOwn(const FileId& id) {
  const auto it =
      std::find_if(g_own.begin(), g_own.end(), [&](const OwnLocks& o) { return o.id == id; });
  return it != g_own.end() ? &*it : nullptr;
}

// One file opened through our VFS; SQLite's own file object follows it in the same allocation.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  HANDLE handle;  // of the main database file; null for the other files
  bool has_id;
  FileId id;
  bool read_only;
  int level;  // guarded by g_locks
};

sqlite3_vfs* g_real_vfs = nullptr;  // set once, before our VFS is registered

constexpr int RealOffset() {
  return static_cast<int>((sizeof(File) + alignof(std::max_align_t) - 1) /
                          alignof(std::max_align_t) * alignof(std::max_align_t));
}

File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return Of(f)->real; }

// Records `file`'s new level in the counts. Called with g_locks held.
void SetLevel(File* file, int level) {
  if (file->level == level) return;
  if (file->has_id) {
    OwnLocks* own = FindOwn(file->id);
    if (own == nullptr && level > SQLITE_LOCK_NONE) {
      g_own.push_back(OwnLocks{file->id, {}});
      own = &g_own.back();
    }
    if (own != nullptr) {
      if (file->level > SQLITE_LOCK_NONE) --own->at_level[static_cast<std::size_t>(file->level)];
      if (level > SQLITE_LOCK_NONE) ++own->at_level[static_cast<std::size_t>(level)];
      if (own->AtLeast(SQLITE_LOCK_SHARED) == 0) {
        *own = g_own.back();
        g_own.pop_back();
      }
    }
  }
  file->level = level;
}

// SQLite's locking steps on Windows NT (os_win.c, winLock), with our reader's single byte.
int Lock(sqlite3_file* f, int want) {
  File* file = Of(f);
  std::unique_lock guard(g_locks);
  if (file->level >= want) return SQLITE_OK;
  if (file->read_only && want >= SQLITE_LOCK_RESERVED) return SQLITE_IOERR_LOCK;
  const HANDLE h = file->handle;
  int level = file->level;
  bool ok = true;
  bool got_pending = false;
  // The pending byte, held for a moment to take a shared lock (a writer waiting for its
  // exclusive lock holds it and so keeps new readers out), and kept on the way to exclusive.
  if (level == SQLITE_LOCK_NONE ||
      (want == SQLITE_LOCK_EXCLUSIVE && level <= SQLITE_LOCK_RESERVED)) {
    // Three tries a millisecond apart, as SQLite makes on Windows, where indexing and virus
    // scanners take the byte for a moment.
    for (int tries = 3; tries-- > 0;) {
      ok = LockBytes(h, true, kPendingByte, 1);
      if (ok) break;
      if (GetLastError() == ERROR_INVALID_HANDLE) return SQLITE_IOERR_LOCK;
      if (tries > 0) {
        guard.unlock();  // nothing of this handle's changed yet
        Sleep(1);
        guard.lock();
      }
    }
    got_pending = ok;
  }
  if (want == SQLITE_LOCK_SHARED && ok) {
    ok = LockBytes(h, false, kOwnSharedByte, 1);
    if (ok) level = SQLITE_LOCK_SHARED;
  }
  if (want == SQLITE_LOCK_RESERVED && ok) {
    ok = LockBytes(h, true, kReservedByte, 1);
    if (ok) level = SQLITE_LOCK_RESERVED;
  }
  if (want == SQLITE_LOCK_EXCLUSIVE && ok) {
    level = SQLITE_LOCK_PENDING;
    got_pending = false;
    // The same handle cannot lock exclusively over its own shared lock.
    UnlockBytes(h, kOwnSharedByte, 1);
    ok = LockBytes(h, true, kSharedFirst, kSharedSize);
    if (ok) {
      level = SQLITE_LOCK_EXCLUSIVE;
    } else {
      LockBytes(h, false, kOwnSharedByte, 1);  // cannot fail: the pending byte is ours
    }
  }
  if (got_pending && want == SQLITE_LOCK_SHARED) UnlockBytes(h, kPendingByte, 1);
  SetLevel(file, level);
  return ok ? SQLITE_OK : SQLITE_BUSY;
}

int Unlock(sqlite3_file* f, int to) {
  File* file = Of(f);
  std::lock_guard guard(g_locks);
  const HANDLE h = file->handle;
  const int from = file->level;
  int rc = SQLITE_OK;
  if (from >= SQLITE_LOCK_EXCLUSIVE) {
    UnlockBytes(h, kSharedFirst, kSharedSize);
    if (to == SQLITE_LOCK_SHARED && !LockBytes(h, false, kOwnSharedByte, 1)) {
      rc = SQLITE_IOERR_UNLOCK;
    }
  }
  if (from >= SQLITE_LOCK_RESERVED) UnlockBytes(h, kReservedByte, 1);
  if (to == SQLITE_LOCK_NONE && from >= SQLITE_LOCK_SHARED && from < SQLITE_LOCK_EXCLUSIVE) {
    UnlockBytes(h, kOwnSharedByte, 1);
  }
  if (from >= SQLITE_LOCK_PENDING) UnlockBytes(h, kPendingByte, 1);
  if (from > to) SetLevel(file, to);
  return rc;
}

// True when any connection holds the reserved lock, this one included.
int CheckReservedLock(sqlite3_file* f, int* out) {
  File* file = Of(f);
  std::lock_guard guard(g_locks);
  if (file->level >= SQLITE_LOCK_RESERVED) {
    *out = 1;
  } else {
    const bool free = LockBytes(file->handle, false, kReservedByte, 1);
    if (free) UnlockBytes(file->handle, kReservedByte, 1);
    *out = free ? 0 : 1;
  }
  return SQLITE_OK;
}

int Close(sqlite3_file* f) {
  if (Of(f)->level > SQLITE_LOCK_NONE) Unlock(f, SQLITE_LOCK_NONE);
  return Real(f)->pMethods->xClose(Real(f));
}

int FileControl(sqlite3_file* f, int op, void* arg) {
  if (op == SQLITE_FCNTL_LOCKSTATE) {
    std::lock_guard guard(g_locks);
    *static_cast<int*>(arg) = Of(f)->level;
    return SQLITE_OK;
  }
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}

// The rest goes to SQLite's own file unchanged.
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return Real(f)->pMethods->xRead(Real(f), buf, n, at);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  return Real(f)->pMethods->xWrite(Real(f), buf, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmMap(Real(f), region, size, extend, out) : SQLITE_IOERR_SHMMAP;
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmLock(Real(f), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}
void ShmBarrier(sqlite3_file* f) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion >= 2) m->xShmBarrier(Real(f));
}
int ShmUnmap(sqlite3_file* f, int delete_flag) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  return m->iVersion >= 2 ? m->xShmUnmap(Real(f), delete_flag) : SQLITE_OK;
}
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion >= 3) return m->xFetch(Real(f), at, n, out);
  *out = nullptr;
  return SQLITE_OK;
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  return m->iVersion >= 3 ? m->xUnfetch(Real(f), at, p) : SQLITE_OK;
}

constexpr sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = new (f) File{};
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + RealOffset());
  int opened_flags = 0;
  const int rc = g_real_vfs->xOpen(g_real_vfs, name, file->real, flags, &opened_flags);
  if (out_flags != nullptr) *out_flags = opened_flags;
  // SQLite closes a file whose methods are set, even after a failed open.
  file->base.pMethods = file->real->pMethods != nullptr ? &kMethods : nullptr;
  if (rc != SQLITE_OK || file->real->pMethods == nullptr) return rc;
  file->read_only = (opened_flags & SQLITE_OPEN_READONLY) != 0;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    HANDLE h = nullptr;
    if (file->real->pMethods->xFileControl(file->real, SQLITE_FCNTL_WIN32_GET_HANDLE, &h) ==
        SQLITE_OK) {
      file->handle = h;
      file->has_id = IdOf(h, &file->id);
    }
  }
  return rc;
}

sqlite3_vfs* Register() {
  g_real_vfs = sqlite3_vfs_find("win32");
  if (g_real_vfs == nullptr) return nullptr;
  static sqlite3_vfs vfs;
  vfs = *g_real_vfs;
  vfs.szOsFile = RealOffset() + g_real_vfs->szOsFile;
  vfs.zName = kVfsName;
  vfs.xOpen = Open;
  vfs.pNext = nullptr;
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return &vfs;
}

std::wstring Widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

}  // namespace

const char* DatabaseVfs() {
  // Every later open needs it, so a failure to register (out of memory) is not retried; the
  // connections then open with SQLite's own and each lock counts as another process's.
  static const sqlite3_vfs* registered = Register();
  return registered != nullptr ? kVfsName : nullptr;
}

struct LockProbe::Impl {
  std::string path;
  std::mutex mutex;
  // A handle of the file's own, opened at the first need, with what identifies the file; guarded
  // by `mutex`. Its locks are its own, so closing it affects no other handle.
  HANDLE handle = INVALID_HANDLE_VALUE;
  FileId id;
};

LockProbe::LockProbe(std::string path) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
}

LockProbe::~LockProbe() {
  if (impl_->handle != INVALID_HANDLE_VALUE) CloseHandle(impl_->handle);
}

bool LockProbe::OtherProcessHoldsALock() {
  HANDLE h = INVALID_HANDLE_VALUE;
  FileId id;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->handle == INVALID_HANDLE_VALUE) {
      // Shared every way, as SQLite's own handles are, so that no one's open is refused.
      const HANDLE opened = CreateFileW(Widen(impl_->path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (opened == INVALID_HANDLE_VALUE) return true;
      if (!IdOf(opened, &impl_->id)) {
        CloseHandle(opened);
        return true;
      }
      impl_->handle = opened;
    }
    h = impl_->handle;
    id = impl_->id;
  }
  // Our handles' locks stay as they are while this looks.
  std::lock_guard guard(g_locks);
  const OwnLocks* own = FindOwn(id);
  const OwnLocks none{id, {}};
  if (own == nullptr) own = &none;
  // An exclusive lock of ours covers every lock byte, so no other process can hold one.
  if (own->AtLeast(SQLITE_LOCK_EXCLUSIVE) > 0) return false;
  // No lock of ours covers the shared range but for its last byte: a lock anywhere else in it
  // (a reader's shared one, a writer's exclusive one) is another process's. The lock taken to
  // look is let go at once; a reader elsewhere that meets it waits in its busy handler.
  if (!LockBytes(h, true, kSharedFirst, kSharedSize - 1)) return true;
  UnlockBytes(h, kSharedFirst, kSharedSize - 1);
  // The reserved byte has one holder at a time, as has the pending byte (a reader's moment on it
  // included, which g_locks keeps out of sight for ours): when none of ours holds it at its
  // level, whoever holds it is another process.
  if (own->AtLeast(SQLITE_LOCK_RESERVED) == 0) {
    if (!LockBytes(h, false, kReservedByte, 1)) return true;
    UnlockBytes(h, kReservedByte, 1);
  }
  if (own->AtLeast(SQLITE_LOCK_PENDING) == 0) {
    if (!LockBytes(h, false, kPendingByte, 1)) return true;
    UnlockBytes(h, kPendingByte, 1);
  }
  return false;
}

}  // namespace telemetry::platform
