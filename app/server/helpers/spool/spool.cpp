#include "helpers/spool/spool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace telemetry::spool {
namespace {

// Disk is taken from the budget in steps of up to this much while a buffer of unknown length
// grows, so that a long body costs few budget checks.
constexpr std::uint64_t kDiskStep = std::uint64_t{1} << 20;

// Set once by Configure() before any buffer exists; read-only afterwards.
std::string directory = ".";
Limits limits;

std::atomic<std::uint64_t> memory_used{0};
std::atomic<std::uint64_t> disk_taken{0};    // reserved by all buffers
std::atomic<std::uint64_t> disk_written{0};  // of that, already in files
std::atomic<int> large_buffers{0};

// Idle memory blocks of ended buffers, each still counted in memory_used. Shared by every thread;
// all members are guarded by mutex_. A thread of its own frees the blocks that stay unused.
class Pool {
 public:
  struct Block {
    char* data = nullptr;
    std::uint64_t capacity = 0;
  };

  // The smallest pooled block of at least `capacity` bytes, out of the pool (its share of the
  // budget goes with it); an empty Block when none holds that much.
  Block Take(std::uint64_t capacity) {
    const std::lock_guard lock(mutex_);
    auto best = blocks_.end();
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      // Among equals the one put back last, whose pages are likeliest still in the caches.
      if (it->block.capacity >= capacity &&
          (best == blocks_.end() || it->block.capacity <= best->block.capacity)) {
        best = it;
      }
    }
    if (best == blocks_.end()) return {};
    const Block block = best->block;
    blocks_.erase(best);
    return block;
  }

  // Keeps `block` with its share of the budget; false, keeping nothing, when the pool is full.
  bool Put(Block block) {
    const std::lock_guard lock(mutex_);
    if (blocks_.size() >= kPoolBlocks) return false;
    blocks_.push_back({block, std::chrono::steady_clock::now()});
    if (!reaper_started_) {
      reaper_started_ = true;
      std::thread([this] { Reap(); }).detach();
    }
    // Otherwise the reaper is already waiting for an older block.
    if (blocks_.size() == 1) wake_.notify_one();
    return true;
  }

  // Frees the block unused for longest and gives its share back to the budget; false when the
  // pool is empty.
  bool FreeOldest() {
    Block block;
    {
      const std::lock_guard lock(mutex_);
      if (blocks_.empty()) return false;
      block = blocks_.front().block;
      blocks_.erase(blocks_.begin());
    }
    Free(block);
    return true;
  }

  // Frees every block, and from now on those idle for `idle`.
  void Reset(std::chrono::milliseconds idle) {
    std::vector<Entry> all;
    {
      const std::lock_guard lock(mutex_);
      all.swap(blocks_);
      idle_ = idle;
      wake_.notify_one();
    }
    for (const Entry& e : all) Free(e.block);
  }

  std::uint64_t bytes() {
    const std::lock_guard lock(mutex_);
    std::uint64_t sum = 0;
    for (const Entry& e : blocks_) sum += e.block.capacity;
    return sum;
  }

 private:
  struct Entry {
    Block block;
    std::chrono::steady_clock::time_point idle_since;
  };

  static void Free(Block block) {
    std::free(block.data);
    memory_used.fetch_sub(block.capacity, std::memory_order_relaxed);
  }

  // The reaper: frees blocks as they pass the idle time, then gives the allocator's free memory
  // back, so that a burst's blocks leave nothing resident without further requests.
  [[noreturn]] void Reap() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !blocks_.empty(); });
      // Blocks are kept in the order they were put back: the first is the oldest.
      const auto now = std::chrono::steady_clock::now();
      const auto due = blocks_.front().idle_since + idle_;
      if (now < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      // Freed under the lock, so that once the pool no longer shows a block its share of the
      // budget is back too.
      while (!blocks_.empty() && blocks_.front().idle_since + idle_ <= now) {
        Free(blocks_.front().block);
        blocks_.erase(blocks_.begin());
      }
      lock.unlock();
      ReleaseFreeMemory();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> blocks_;  // oldest first
  std::chrono::milliseconds idle_ = kPoolIdle;
  bool reaper_started_ = false;
};

// Never destroyed: the reaper may still be waiting on it while the process exits.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

std::string ErrorText(std::string_view what, const std::string& text) {
  return std::string(what) + ": " + text;
}

// Takes `n` from a budget of `limit`; false, with nothing taken, when it would pass the limit.
bool Take(std::atomic<std::uint64_t>& used, std::uint64_t limit, std::uint64_t n) {
  std::uint64_t now = used.load(std::memory_order_relaxed);
  do {
    if (n > limit || now > limit - n) return false;
  } while (!used.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

// The disk that the files and the database share, as far as it can be read: its free space,
// and the headroom that must stay free on it.
struct DiskRoom {
  std::uint64_t free = 0;
  std::uint64_t headroom = 0;

  // Whether `bytes` more fit with the headroom left, once `freed` bytes are given back.
  bool Holds(std::uint64_t bytes, std::uint64_t freed = 0) const {
    return bytes + headroom <= free + freed;
  }
};

bool ReadDiskRoom(DiskRoom* out) {
  DiskSpace space;
  if (limits.disk_space == nullptr || !limits.disk_space(directory, &space)) return false;
  out->free = space.free;
  out->headroom = DiskHeadroom(space.size, limits.disk_headroom);
  return true;
}

// Disk for `n` more bytes of a buffer whose reservation is then `reservation`. kNoSpace when the
// disk could not hold the reservation even with every other buffer gone (what they wrote free
// again); kBusy when the budget or the other buffers' reservations stand in the way.
Status TakeDisk(std::uint64_t reservation, std::uint64_t n) {
  DiskRoom room;
  const bool known = ReadDiskRoom(&room);
  if (known) {
    // What is written, this buffer's own bytes among it, would be free without the buffers.
    if (!room.Holds(reservation, disk_written.load(std::memory_order_relaxed))) {
      return Status::kNoSpace;
    }
  }
  if (!Take(disk_taken, limits.disk_budget, n)) return Status::kBusy;
  if (known) {
    // Every reservation must fit once it is written.
    const std::uint64_t taken = disk_taken.load(std::memory_order_relaxed);
    const std::uint64_t written = disk_written.load(std::memory_order_relaxed);
    if (!room.Holds(taken > written ? taken - written : 0)) {
      disk_taken.fetch_sub(n, std::memory_order_relaxed);
      return Status::kBusy;
    }
  }
  return Status::kOk;
}

// An anonymous file in the directory.
platform::NativeFile OpenAnonymousFile(std::string* error) {
  std::string text;
  const platform::NativeFile file = platform::CreateTempFile(directory, &text);
  if (file == platform::kNoFile) {
    *error = ErrorText("cannot create a temporary file in " + directory, text);
  }
  return file;
}

bool WriteAll(platform::NativeFile fd, std::string_view data, std::string* error) {
  std::string text;
  if (platform::WriteAll(fd, data, &text)) return true;
  *error = ErrorText("cannot write a temporary file", text);
  return false;
}

}  // namespace

bool ReadDiskSpace(const std::string& dir, DiskSpace* out) {
  return platform::ReadDiskSpace(dir, &out->size, &out->free);
}

void Configure(std::string dir, Limits l) {
  directory = std::move(dir);
  limits = l;
  pool().Reset(l.pool_idle);
}

bool DiskHolds(std::uint64_t bytes) {
  DiskRoom room;
  return !ReadDiskRoom(&room) || room.Holds(bytes);
}

std::uint64_t PooledBytes() { return pool().bytes(); }

Buffer::Buffer(Buffer&& other) noexcept { *this = std::move(other); }

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    std::swap(memory_, other.memory_);
    std::swap(memory_taken_, other.memory_taken_);
    std::swap(disk_taken_, other.disk_taken_);
    std::swap(written_, other.written_);
    std::swap(size_, other.size_);
    std::swap(fd_, other.fd_);
    std::swap(map_, other.map_);
    std::swap(map_size_, other.map_size_);
    std::swap(large_, other.large_);
    std::swap(use_, other.use_);
    std::swap(memory_only_, other.memory_only_);
    std::swap(staging_, other.staging_);
    std::swap(staging_size_, other.staging_size_);
    std::swap(window_, other.window_);
    std::swap(error_, other.error_);
  }
  return *this;
}

Buffer::~Buffer() {
  ReleaseMemory();
  platform::Unmap(map_, map_size_);
  platform::CloseFile(fd_);
  disk_written.fetch_sub(written_, std::memory_order_relaxed);
  disk_taken.fetch_sub(disk_taken_, std::memory_order_relaxed);
  // The last large request gone: what the allocator kept for it goes back to the system.
  if (large_ && large_buffers.fetch_sub(1, std::memory_order_acq_rel) == 1) ReleaseFreeMemory();
}

Status Buffer::Expect(std::uint64_t n) {
  if (!error_.empty()) return Status::kFailed;
  // A buffer known to pass the threshold goes to disk from the first byte.
  return RoomFor(size_ + n);
}

Status Buffer::Append(std::string_view data) {
  if (!error_.empty()) return Status::kFailed;
  if (data.empty()) return Status::kOk;
  const std::uint64_t total = size_ + data.size();
  if (const Status s = RoomFor(total); s != Status::kOk) return s;
  if (fd_ < 0) {
    std::memcpy(memory_.get() + size_, data.data(), data.size());
    size_ = total;
    return Status::kOk;
  }
  if (!WriteAll(fd_, data, &error_)) return Status::kFailed;
  size_ = total;
  Written(data.size());
  return Status::kOk;
}

Status Buffer::Reserve(std::size_t n, char** begin, char** end) {
  *begin = *end = nullptr;
  window_ = 0;
  if (!error_.empty()) return Status::kFailed;
  if (fd_ < 0) {
    if (const Status s = RoomFor(size_ + n); s != Status::kOk) return s;
  }
  if (fd_ < 0) {
    *begin = memory_.get() + size_;
    *end = MemoryEnd();
  } else {
    // Disk is taken at Commit(), for the bytes actually written.
    if (staging_size_ < n) {
      const std::size_t size = std::max(n, kStagingBytes);
      staging_.reset(new char[size]);
      staging_size_ = size;
    }
    *begin = staging_.get();
    *end = staging_.get() + staging_size_;
  }
  window_ = static_cast<std::size_t>(*end - *begin);
  return Status::kOk;
}

Status Buffer::Commit(std::size_t n) {
  const std::size_t window = std::exchange(window_, 0);
  if (!error_.empty()) return Status::kFailed;
  if (n == 0) return Status::kOk;
  if (n > window) {
    error_ = "more bytes committed than the window held";
    return Status::kFailed;
  }
  if (fd_ < 0) {
    // The window was this memory: the bytes are in place already.
    size_ += n;
    return Status::kOk;
  }
  const std::uint64_t total = size_ + n;
  if (const Status s = RoomFor(total); s != Status::kOk) return s;
  if (fd_ < 0) {
    // The disk refused them and the file's bytes came back into memory: these follow.
    std::memcpy(memory_.get() + size_, staging_.get(), n);
    size_ = total;
    return Status::kOk;
  }
  if (!WriteAll(fd_, std::string_view(staging_.get(), n), &error_)) return Status::kFailed;
  size_ = total;
  Written(n);
  return Status::kOk;
}

char* Buffer::MemoryEnd() const noexcept {
  std::uint64_t end = memory_taken_;
  if (!memory_only_) end = std::min<std::uint64_t>(end, MemoryThreshold());
  return memory_.get() + end;
}

Status Buffer::RoomFor(std::uint64_t total) {
  Status s = Status::kOk;
  if (fd_ < 0) {
    if (!MemoryFor(total)) s = MoveToDisk(total);
  } else {
    s = TakeDiskFor(total);
  }
  return s == Status::kOk ? s : KeepInMemory(total, s);
}

Status Buffer::View(std::string_view* out) {
  *out = {};
  if (!error_.empty()) return Status::kFailed;
  if (fd_ < 0) {
    *out = memory();
    return Status::kOk;
  }
  if (size_ == 0) return Status::kOk;
  if (map_ == nullptr || map_size_ != size_) {
    platform::Unmap(map_, map_size_);
    map_ = nullptr;
    std::string text;
    const char* p = platform::MapReadOnly(fd_, size_, &text);
    if (p == nullptr) {
      error_ = ErrorText("cannot map a temporary file", text);
      return Status::kFailed;
    }
    map_ = p;
    map_size_ = size_;
  }
  *out = std::string_view(map_, map_size_);
  return Status::kOk;
}

std::size_t Buffer::MemoryThreshold() const noexcept {
  return use_ == Use::kDocument ? limits.document_threshold : limits.memory_threshold;
}

Status Buffer::TakeDiskFor(std::uint64_t total) {
  if (total <= disk_taken_) return Status::kOk;
  const std::uint64_t need = total - disk_taken_;
  // At least as much again as the buffer will hold, up to a step: a small buffer that went to
  // disk for want of memory takes little of the budget.
  const std::uint64_t more = std::max(need, std::min(total, kDiskStep));
  if (more > need && TakeDisk(disk_taken_ + more, more) == Status::kOk) {
    disk_taken_ += more;
    return Status::kOk;
  }
  // The smallest amount that still holds `total`, for a budget or a disk that is nearly used up;
  // its refusal is the one that tells why.
  if (const Status s = TakeDisk(total, need); s != Status::kOk) return s;
  disk_taken_ = total;
  return Status::kOk;
}

Status Buffer::MoveToDisk(std::uint64_t total) {
  if (Status s = TakeDiskFor(total); s != Status::kOk) return s;
  fd_ = OpenAnonymousFile(&error_);
  if (fd_ < 0) return Status::kFailed;
  MarkLarge();
  if (!WriteAll(fd_, std::string_view(memory_.get(), size_), &error_)) return Status::kFailed;
  Written(size_);
  ReleaseMemory();
  memory_only_ = false;
  return Status::kOk;
}

Status Buffer::KeepInMemory(std::uint64_t total, Status refusal) {
  if (use_ != Use::kDocument || (refusal != Status::kBusy && refusal != Status::kNoSpace)) {
    return refusal;
  }
  const bool was_memory_only = memory_only_;
  memory_only_ = true;
  if (!MemoryFor(total)) {
    memory_only_ = was_memory_only;
    return refusal;
  }
  if (total > MemoryThreshold()) MarkLarge();
  if (fd_ < 0) return Status::kOk;
  // The bytes already on disk come back into memory, and their disk goes back to the budget.
  if (std::string text; !platform::ReadAt(fd_, 0, memory_.get(), size_, &text)) {
    error_ = ErrorText("cannot read a temporary file", text);
    return Status::kFailed;
  }
  platform::Unmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
  platform::CloseFile(fd_);
  fd_ = platform::kNoFile;
  disk_written.fetch_sub(written_, std::memory_order_relaxed);
  disk_taken.fetch_sub(disk_taken_, std::memory_order_relaxed);
  written_ = disk_taken_ = 0;
  return Status::kOk;
}

bool Buffer::GrowMemory(std::uint64_t capacity) {
  // A document's first memory is a pooled block when one is idle: it grows into its pages,
  // already there, instead of through a series of smaller ones that are copied as they grow.
  if (capacity >= limits.pool_min_block || (use_ == Use::kDocument && memory_taken_ == 0)) {
    // A pooled block already counts against the budget; only this buffer's own share goes back.
    if (const Pool::Block block = pool().Take(capacity); block.data != nullptr) {
      // Only bytes in memory move; those of a buffer on disk stay in its file.
      if (fd_ < 0 && size_ > 0) std::memcpy(block.data, memory_.get(), size_);
      ReleaseMemory();
      memory_.reset(block.data);
      memory_taken_ = block.capacity;
      return true;
    }
  }
  // Idle blocks give way first.
  while (!Take(memory_used, limits.memory_budget, capacity - memory_taken_)) {
    if (!pool().FreeOldest()) return false;
  }
  // A failed realloc leaves the old block as it was.
  char* grown = static_cast<char*>(std::realloc(memory_.get(), capacity));
  if (grown == nullptr) {
    memory_used.fetch_sub(capacity - memory_taken_, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  static_cast<void>(memory_.release());
  memory_.reset(grown);
  memory_taken_ = capacity;
  return true;
}

bool Buffer::MemoryFor(std::uint64_t total) {
  // A pooled block may be larger than the threshold; the threshold still decides.
  if (!memory_only_ && total > MemoryThreshold()) return false;
  if (total <= memory_taken_) return true;
  // Grown by doubling, as a string would.
  const std::uint64_t doubled = std::max(total, 2 * memory_taken_);
  if (!memory_only_) {
    return GrowMemory(std::min<std::uint64_t>(doubled, MemoryThreshold()));
  }
  // Past the threshold only the budget bounds it: just enough where doubling would pass it.
  return GrowMemory(doubled) || (doubled > total && GrowMemory(total));
}

void Buffer::MarkLarge() {
  if (!large_) {
    large_ = true;
    large_buffers.fetch_add(1, std::memory_order_acq_rel);
  }
}

void Buffer::ReleaseMemory() {
  if (memory_ != nullptr && memory_taken_ >= limits.pool_min_block &&
      pool().Put({memory_.get(), memory_taken_})) {
    static_cast<void>(memory_.release());
  } else {
    memory_.reset();
    memory_used.fetch_sub(memory_taken_, std::memory_order_relaxed);
  }
  memory_taken_ = 0;
}

void Buffer::Written(std::uint64_t n) {
  written_ += n;
  disk_written.fetch_add(n, std::memory_order_relaxed);
}

void ReleaseFreeMemory() { platform::ReleaseFreeMemory(); }

}  // namespace telemetry::spool
