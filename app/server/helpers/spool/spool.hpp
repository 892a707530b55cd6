// Bytes that stay in memory while they are small and continue in an anonymous temporary file
// once they grow past a threshold: request bodies and reply documents. What all buffers hold is
// bounded twice, in memory and on disk, so that many large requests at once cannot exhaust
// either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file.hpp"

namespace telemetry::spool {

// A buffer continues on disk once it would hold more than this in memory.
inline constexpr std::size_t kMemoryThreshold = std::size_t{4} << 20;
// The same for a reply document: one of tens of MB goes out faster from memory than through a
// file (written, sent, then truncated) while the budget has room for it. Request bodies keep the
// lower threshold: a body in memory adds its whole size to an append's peak memory, one in a
// file is read through a mapping of the page cache.
inline constexpr std::size_t kDocumentThreshold = std::size_t{32} << 20;
// What all buffers together may hold in memory; past it, a buffer goes to disk at once.
inline constexpr std::size_t kMemoryBudget = std::size_t{64} << 20;
// The block that a buffer on disk is written through by Reserve() and Commit(): each Commit()
// is one write to the file. Not counted against the memory budget, like a socket's buffers.
inline constexpr std::size_t kStagingBytes = std::size_t{256} << 10;
// What all buffers together may hold on disk.
inline constexpr std::uint64_t kDiskBudget = std::uint64_t{4} << 30;
// Free space always left on the disk that the files live on, for the database itself: at most
// this much, and a twentieth of the disk's size on a disk smaller than 20 GiB.
inline constexpr std::uint64_t kDiskHeadroom = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kDiskHeadroomShare = 20;

// The headroom on a file system of `disk_bytes`: a twentieth (5 %) of it, at most `most`. A
// fixed gigabyte would be more than a small disk holds, and nothing large could be stored.
constexpr std::uint64_t DiskHeadroom(std::uint64_t disk_bytes, std::uint64_t most = kDiskHeadroom) {
  return disk_bytes / kDiskHeadroomShare < most ? disk_bytes / kDiskHeadroomShare : most;
}

// A file system's size and the space on it that we may still fill, in bytes.
struct DiskSpace {
  std::uint64_t size = 0;
  std::uint64_t free = 0;
};

// The disk space of the file system holding `directory`; false when it cannot be read.
bool ReadDiskSpace(const std::string& directory, DiskSpace* out);

// A buffer's memory block of at least this much (one the allocator maps on its own) is kept in a
// pool when the buffer ends, still counted against the memory budget, so that the next large
// buffer reuses its pages instead of faulting fresh ones in. Idle blocks give way to any buffer
// that needs their share of the budget.
inline constexpr std::size_t kPoolMinBlock = std::size_t{1} << 20;
// How many blocks the pool keeps at most.
inline constexpr std::size_t kPoolBlocks = 16;
// A pooled block unused for this long is freed, and the allocator's free memory goes back to the
// system, so that memory falls back after a burst without further requests.
inline constexpr std::chrono::milliseconds kPoolIdle{1000};

struct Limits {
  std::size_t memory_threshold = kMemoryThreshold;
  std::size_t document_threshold = kDocumentThreshold;
  std::size_t memory_budget = kMemoryBudget;
  std::uint64_t disk_budget = kDiskBudget;
  std::uint64_t disk_headroom = kDiskHeadroom;  // the most that DiskHeadroom() keeps
  // Tests put a disk of their own making here.
  bool (*disk_space)(const std::string& directory, DiskSpace* out) = ReadDiskSpace;
  std::size_t pool_min_block = kPoolMinBlock;
  std::chrono::milliseconds pool_idle = kPoolIdle;
};

// Sets the directory of the temporary files (the database's own, so that they are on the disk
// whose space the headroom keeps) and the limits. Called once at start-up before any buffer
// exists; tests call it with small limits. Until then: ".", and the constants above. Frees
// every pooled block.
void Configure(std::string directory, Limits limits = {});

// Whether `bytes` more can be written to the disk of the temporary files (the database's) and
// still leave the headroom free. True when the disk's space cannot be read, so that a file
// system that cannot tell refuses nothing.
bool DiskHolds(std::uint64_t bytes);

// What the pool's idle blocks hold; it counts against the memory budget.
std::uint64_t PooledBytes();

enum class Status {
  kOk,
  kBusy,     // the disk budget, or the space that other buffers hold, cannot take the bytes now
  kNoSpace,  // the disk cannot hold the bytes and its headroom even if no other buffer held any
  kFailed,   // the temporary file could not be created, written or mapped; see error()
};

// What a buffer holds, which sets its memory threshold and what it does with bytes past it that
// the disk refuses (kBusy, kNoSpace).
enum class Use {
  // A request body, or any other bytes: memory_threshold; bytes that the disk refuses are
  // refused with the disk's status.
  kBody,
  // A reply document: document_threshold; bytes that the disk refuses stay in memory, past the
  // threshold, while the memory budget holds them, and the disk's status is returned only when
  // it does not.
  kDocument,
};

// One buffer, used by one thread at a time. Its memory and disk count against the budgets until
// it is destroyed (a large memory block then goes on counting while it waits in the pool). Its
// file leaves nothing behind on any exit, a kill included (platform::CreateTempFile()).
class Buffer {
 public:
  explicit Buffer(Use use = Use::kBody) noexcept : use_(use) {}
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer();

  // Announces that `n` more bytes will follow (a declared body length). A buffer that will pass
  // the memory threshold goes to disk at once and takes all of it from the disk budget, so that
  // an upload that the disk cannot hold is refused before any of it arrives (kBusy, kNoSpace).
  Status Expect(std::uint64_t n);
  // Appends `data`. kBusy or kNoSpace when the disk cannot take it (and, for Use::kDocument,
  // neither can the memory budget); nothing of `data` is kept then.
  Status Append(std::string_view data);
  // Writing in place, for a producer of many small pieces (the JSON writer), so that its bytes
  // are written once, where they are sent from. Reserve() gives writable memory [*begin, *end)
  // of at least `n` bytes for the bytes that come next: the buffer's own memory while the bytes
  // stay in memory, or a block of the buffer's whose bytes go to the file at the next Commit()
  // once they are on disk. Commit(k) keeps the first k bytes written there (k at most the
  // window's size) and ends the window. Reserve() may move the bytes, so whatever was written
  // into a window and not committed is lost. Statuses as Append(): on a refusal nothing of the
  // window is kept, and the buffer holds what was committed before it.
  Status Reserve(std::size_t n, char** begin, char** end);
  Status Commit(std::size_t n);
  // Every byte as one contiguous read-only view; the file is mapped when the bytes are on disk.
  // Valid until the buffer is appended to or destroyed.
  Status View(std::string_view* out);

  std::uint64_t size() const noexcept { return size_; }
  bool on_disk() const noexcept { return fd_ >= 0; }
  // The file, when on_disk(); its bytes are [0, size()).
  platform::NativeFile fd() const noexcept { return fd_; }
  // The bytes, when !on_disk().
  std::string_view memory() const noexcept {
    return fd_ < 0 ? std::string_view(memory_.get(), size_) : std::string_view();
  }
  // The failure's text after kFailed.
  const std::string& error() const noexcept { return error_; }

 private:
  std::size_t MemoryThreshold() const noexcept;
  // Room for `total` bytes in all: memory within the threshold, else the disk, else (for a
  // document) memory within the budget.
  Status RoomFor(std::uint64_t total);
  Status TakeDiskFor(std::uint64_t total);
  Status MoveToDisk(std::uint64_t total);
  // After the disk refused `total` bytes with `refusal`: room for them in memory, the bytes on
  // disk moved there, for Use::kDocument; otherwise `refusal`.
  Status KeepInMemory(std::uint64_t total, Status refusal);
  void Written(std::uint64_t n);
  void MarkLarge();
  // The end of the memory that the bytes may fill: the threshold, past which they go to disk,
  // bounds it even in a larger pooled block.
  char* MemoryEnd() const noexcept;

  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  // Grows the memory to at least `capacity`: into a pooled block that holds it, else by realloc
  // with `capacity` taken from the budget (idle pooled blocks freed for it as needed), so that a
  // block the allocator maps is remapped in place of a copy. False, with nothing taken, over
  // the budget.
  bool GrowMemory(std::uint64_t capacity);
  // Memory for `total` bytes, grown by doubling: within the threshold, or within the budget
  // alone once the disk refused the buffer. False, with nothing more taken, where it cannot.
  bool MemoryFor(std::uint64_t total);
  // Gives the memory up: a large block to the pool, with its share of the budget; any other back
  // to the allocator and its share to the budget.
  void ReleaseMemory();

  std::unique_ptr<char, Free> memory_;  // memory_taken_ bytes, of which size_ hold data
  std::uint64_t memory_taken_ = 0;      // counted against the memory budget
  std::uint64_t disk_taken_ = 0;        // counted against the disk budget
  std::uint64_t written_ = 0;           // in the file
  std::uint64_t size_ = 0;
  platform::NativeFile fd_ = platform::kNoFile;
  const char* map_ = nullptr;
  std::size_t map_size_ = 0;
  bool large_ = false;  // passed the threshold: memory is given back to the system at its end
  Use use_ = Use::kBody;
  bool memory_only_ = false;  // the disk refused it: it grows in memory past the threshold
  // Reserve()'s window on disk: its bytes are written to the file at Commit().
  std::unique_ptr<char[]> staging_;
  std::size_t staging_size_ = 0;
  std::size_t window_ = 0;  // size of the window that Commit() ends
  std::string error_;
};

// Gives memory that the allocator keeps after frees back to the system. Called when the last
// large buffer ends, and by others that free much at once.
void ReleaseFreeMemory();

}  // namespace telemetry::spool
