// The spool buffer: bytes in memory up to the threshold, in an anonymous file past it, and the
// memory and disk budgets shared by all buffers. Each case configures small limits of its own.
#include "helpers/spool/spool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "test_support.hpp"

namespace telemetry::spool {
namespace {

constexpr std::size_t kThreshold = std::size_t{64} << 10;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Bytes that differ from place to place, so that a piece out of place shows.
std::string Pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + seed) % 23);
  return s;
}

class SpoolTest : public ::testing::Test {
 protected:
  // Threshold 64 KiB, memory budget 256 KiB, disk budget 3 MiB, no headroom.
  SpoolTest() { Configure(kThreshold, 4 * kThreshold, 3 * kMiB); }
  ~SpoolTest() override { spool::Configure(".", {}); }

  void Configure(std::size_t threshold, std::size_t memory_budget, std::uint64_t disk_budget,
                 const std::string& directory = {}) {
    Limits limits;
    limits.memory_threshold = threshold;
    limits.memory_budget = memory_budget;
    limits.disk_budget = disk_budget;
    limits.disk_headroom = 0;
    spool::Configure(directory.empty() ? dir_.path().string() : directory, limits);
  }

  // Files go to a disk of `size` bytes with `free` left, which keeps the headroom that a disk of
  // that size keeps: 1 MiB of one of 20 MiB.
  void FakeDisk(std::uint64_t size, std::uint64_t free, std::uint64_t disk_budget = 64 * kMiB,
                std::size_t memory_budget = 4 * kThreshold,
                std::size_t pool_min_block = spool::kPoolMinBlock) {
    Limits limits;
    limits.pool_min_block = pool_min_block;
    limits.memory_threshold = kThreshold;
    limits.document_threshold = kThreshold;
    limits.memory_budget = memory_budget;
    limits.disk_budget = disk_budget;
    limits.disk_space = telemetry::testing::ReadFakeDisk;
    telemetry::testing::SetFakeDisk(size, free);
    spool::Configure(dir_.path().string(), limits);
  }

  // The fixture's limits, with blocks of kPoolMin and more pooled for `idle`.
  void ConfigurePool(std::chrono::milliseconds idle, std::size_t memory_budget = 4 * kThreshold) {
    Limits limits;
    limits.memory_threshold = kThreshold;
    limits.memory_budget = memory_budget;
    limits.disk_budget = 3 * kMiB;
    limits.disk_headroom = 0;
    limits.pool_min_block = kPoolMin;
    limits.pool_idle = idle;
    spool::Configure(dir_.path().string(), limits);
  }
  static constexpr std::size_t kPoolMin = 16 << 10;

  static std::string Bytes(Buffer& b) {
    std::string_view v;
    EXPECT_EQ(b.View(&v), Status::kOk) << b.error();
    return std::string(v);
  }

  telemetry::testing::TempDir dir_;
};

TEST_F(SpoolTest, StaysInMemoryUpToTheThresholdAndContinuesOnDisk) {
  const std::string data = Pattern(kThreshold + 1000);
  Buffer b;
  // In pieces of an odd size, so that growth steps fall between appends.
  std::size_t at = 0;
  for (; at + 1000 <= kThreshold; at += 1000) {
    ASSERT_EQ(b.Append(std::string_view(data).substr(at, 1000)), Status::kOk);
  }
  ASSERT_EQ(b.Append(std::string_view(data).substr(at, kThreshold - at)), Status::kOk);
  EXPECT_FALSE(b.on_disk());
  EXPECT_EQ(b.memory(), std::string_view(data).substr(0, kThreshold));

  ASSERT_EQ(b.Append(std::string_view(data).substr(kThreshold, 1)), Status::kOk);
  EXPECT_TRUE(b.on_disk());
  EXPECT_TRUE(b.memory().empty());
  ASSERT_EQ(b.Append(std::string_view(data).substr(kThreshold + 1)), Status::kOk);
  EXPECT_EQ(b.size(), data.size());
  EXPECT_EQ(Bytes(b), data);
  // Appends after a view land after it, and the next view has them.
  ASSERT_EQ(b.Append("tail"), Status::kOk);
  EXPECT_EQ(Bytes(b), data + "tail");
}

// Writes `data` through Reserve() and Commit() in pieces of at most `piece` bytes, each filling
// at most what its window holds; the first refusal is returned, with `*kept` the bytes committed.
Status WriteInPlace(Buffer& b, std::string_view data, std::size_t piece, std::size_t* kept) {
  *kept = 0;
  while (*kept < data.size()) {
    char* begin = nullptr;
    char* end = nullptr;
    const std::size_t want = std::min(piece, data.size() - *kept);
    if (const Status s = b.Reserve(want, &begin, &end); s != Status::kOk) return s;
    if (static_cast<std::size_t>(end - begin) < want) return Status::kFailed;
    const std::size_t n = std::min(static_cast<std::size_t>(end - begin), want);
    std::memcpy(begin, data.data() + *kept, n);
    if (const Status s = b.Commit(n); s != Status::kOk) return s;
    *kept += n;
  }
  return Status::kOk;
}

// In memory the window is the buffer's own memory, so the bytes written there are the buffer's
// without a copy; past the threshold they go to the file, and a document that the disk refuses
// brings its file's bytes back and goes on in memory.
TEST_F(SpoolTest, WritingInPlaceFillsTheBuffersOwnMemoryThenItsFile) {
  const std::string data = Pattern(3 * kThreshold + 777, 4);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{61}, std::size_t{5000}}) {
    SCOPED_TRACE(piece);
    Buffer b(Use::kDocument);
    Limits limits;
    limits.document_threshold = kThreshold;
    limits.memory_budget = 4 * kThreshold;
    limits.disk_budget = 3 * kMiB;
    limits.disk_headroom = 0;
    spool::Configure(dir_.path().string(), limits);

    char* begin = nullptr;
    char* end = nullptr;
    ASSERT_EQ(b.Reserve(100, &begin, &end), Status::kOk);
    ASSERT_GE(end - begin, 100);
    std::memcpy(begin, data.data(), 100);
    ASSERT_EQ(b.Commit(100), Status::kOk);
    EXPECT_EQ(b.memory().data(), begin);  // written where it stays
    EXPECT_EQ(b.memory(), std::string_view(data).substr(0, 100));

    std::size_t kept = 0;
    ASSERT_EQ(WriteInPlace(b, std::string_view(data).substr(100, kThreshold - 100), piece, &kept),
              Status::kOk);
    EXPECT_FALSE(b.on_disk());
    ASSERT_EQ(WriteInPlace(b, std::string_view(data).substr(kThreshold), piece, &kept),
              Status::kOk);
    EXPECT_TRUE(b.on_disk());
    EXPECT_EQ(b.size(), data.size());
    EXPECT_TRUE(Bytes(b) == data);
  }

  // The disk takes 96 KiB: the document then comes back into memory with what follows.
  FakeDisk(20 * kMiB, 19 * kMiB, 96 << 10, 8 * kThreshold);
  Buffer document(Use::kDocument);
  std::size_t kept = 0;
  ASSERT_EQ(WriteInPlace(document, data, 4096, &kept), Status::kOk);
  EXPECT_FALSE(document.on_disk());
  EXPECT_TRUE(Bytes(document) == data);
}

// The window ends at the threshold even in a pooled block larger than it, and bytes written
// into a window are kept only once committed.
TEST_F(SpoolTest, WindowsStopAtTheThresholdAndOnlyCommittedBytesCount) {
  FakeDisk(20 * kMiB, 0, 64 * kMiB, 8 * kThreshold, kPoolMin);
  {
    // A document that the full disk kept in memory leaves a block of twice the threshold.
    Buffer earlier(Use::kDocument);
    ASSERT_EQ(earlier.Append(Pattern(2 * kThreshold)), Status::kOk);
    ASSERT_FALSE(earlier.on_disk());
  }
  ASSERT_EQ(PooledBytes(), 2 * kThreshold);
  telemetry::testing::SetFakeDisk(20 * kMiB, 19 * kMiB);

  Buffer document(Use::kDocument);
  char* begin = nullptr;
  char* end = nullptr;
  ASSERT_EQ(document.Reserve(kPoolMin, &begin, &end), Status::kOk);
  EXPECT_EQ(PooledBytes(), 0u);  // it took the block
  EXPECT_EQ(static_cast<std::size_t>(end - begin), kThreshold);
  const std::string data = Pattern(kThreshold + 1);
  std::memcpy(begin, data.data(), kThreshold);
  ASSERT_EQ(document.Commit(kThreshold), Status::kOk);
  EXPECT_FALSE(document.on_disk());

  // Written but not committed: lost when the next window is asked for.
  ASSERT_EQ(document.Reserve(1, &begin, &end), Status::kOk);
  EXPECT_TRUE(document.on_disk());
  std::memcpy(begin, "lost", 4);
  ASSERT_EQ(document.Reserve(1, &begin, &end), Status::kOk);
  begin[0] = data.back();
  ASSERT_EQ(document.Commit(1), Status::kOk);
  EXPECT_TRUE(Bytes(document) == data);

  // A body that the disk refuses keeps what was committed before the refusal.
  telemetry::testing::SetFakeDisk(20 * kMiB, 0);
  Buffer body;
  std::size_t kept = 0;
  EXPECT_EQ(WriteInPlace(body, data, 1024, &kept), Status::kNoSpace);
  EXPECT_EQ(kept, kThreshold);
  EXPECT_EQ(body.size(), kThreshold);
  EXPECT_TRUE(Bytes(body) == std::string_view(data).substr(0, kThreshold));
}

TEST_F(SpoolTest, ExpectGoesToDiskAtOnceOnlyPastTheThreshold) {
  struct Case {
    std::uint64_t declared;
    bool on_disk;
  };
  for (const Case& c : {Case{kThreshold, false}, Case{kThreshold + 1, true}}) {
    SCOPED_TRACE(c.declared);
    Buffer b;
    ASSERT_EQ(b.Expect(c.declared), Status::kOk);
    EXPECT_EQ(b.on_disk(), c.on_disk);
    EXPECT_EQ(b.size(), 0u);
    const std::string data = Pattern(c.declared, 5);
    ASSERT_EQ(b.Append(data), Status::kOk);
    EXPECT_EQ(b.on_disk(), c.on_disk);
    EXPECT_EQ(Bytes(b), data);
  }
}

TEST_F(SpoolTest, DocumentsHaveAThresholdOfTheirOwn) {
  Limits limits;
  limits.memory_threshold = kThreshold;
  limits.document_threshold = 2 * kThreshold;
  limits.memory_budget = 8 * kThreshold;
  limits.disk_budget = 3 * kMiB;
  limits.disk_headroom = 0;
  spool::Configure(dir_.path().string(), limits);
  struct Case {
    Use use;
    std::size_t threshold;
  };
  for (const Case& c : {Case{Use::kBody, kThreshold}, Case{Use::kDocument, 2 * kThreshold}}) {
    SCOPED_TRACE(c.threshold);
    Buffer b(c.use);
    const std::string data = Pattern(c.threshold + 1, 7);
    ASSERT_EQ(b.Append(std::string_view(data).substr(0, c.threshold / 2)), Status::kOk);
    // A buffer moved from keeps what it holds and its threshold.
    Buffer moved = std::move(b);
    ASSERT_EQ(moved.Append(std::string_view(data).substr(c.threshold / 2, c.threshold / 2)),
              Status::kOk);
    EXPECT_FALSE(moved.on_disk());
    ASSERT_EQ(moved.Append(std::string_view(data).substr(c.threshold)), Status::kOk);
    EXPECT_TRUE(moved.on_disk());
    EXPECT_EQ(Bytes(moved), data);
  }
}

TEST_F(SpoolTest, ExpectRefusedByTheDiskBudgetTakesNothing) {
  Buffer first;
  ASSERT_EQ(first.Expect(2 * kMiB), Status::kOk);
  Buffer refused;
  EXPECT_EQ(refused.Expect(2 * kMiB), Status::kBusy);
  EXPECT_FALSE(refused.on_disk());
  EXPECT_EQ(refused.size(), 0u);
  // The refusal left the whole rest of the budget: exactly 1 MiB fits, one byte more does not.
  Buffer over;
  EXPECT_EQ(over.Expect(kMiB + 1), Status::kBusy);
  Buffer rest;
  EXPECT_EQ(rest.Expect(kMiB), Status::kOk);
  Buffer full;
  EXPECT_EQ(full.Append(Pattern(kThreshold + 1)), Status::kBusy);
  EXPECT_EQ(full.size(), 0u);

  // The declared bytes arrive within what was taken.
  const std::string data = Pattern(2 * kMiB, 3);
  ASSERT_EQ(first.Append(data), Status::kOk);
  EXPECT_EQ(Bytes(first), data);

  // A buffer gives its share back when it ends.
  first = Buffer();
  Buffer again;
  EXPECT_EQ(again.Expect(2 * kMiB), Status::kOk);
}

TEST_F(SpoolTest, GrowthIsRefusedWhenItWouldPassTheDiskBudget) {
  constexpr std::size_t kPiece = 256 << 10;
  Buffer b;
  std::string kept;
  Status status = Status::kOk;
  for (std::size_t i = 0; i < 20 && status == Status::kOk; ++i) {
    const std::string piece = Pattern(kPiece, i);
    status = b.Append(piece);
    if (status == Status::kOk) kept += piece;
  }
  EXPECT_EQ(status, Status::kBusy);
  // The budget of 3 MiB holds twelve pieces exactly; the refused one left nothing behind.
  EXPECT_EQ(b.size(), 3 * kMiB);
  EXPECT_EQ(Bytes(b), kept);
  // Nothing more fits while it holds the budget; once it is gone, others go to disk again.
  EXPECT_EQ(b.Append("x"), Status::kBusy);
  b = Buffer();
  Buffer next;
  EXPECT_EQ(next.Append(Pattern(kThreshold + 1)), Status::kOk);
  EXPECT_TRUE(next.on_disk());
}

TEST(DiskHeadroomTest, ATwentiethOfTheDiskAtMostTheCap) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    std::uint64_t disk;
    std::uint64_t most;
    std::uint64_t headroom;
  };
  const Case cases[] = {
      {0, kDiskHeadroom, 0},
      {900'000'000, kDiskHeadroom, 45'000'000},  // a small disk, where 1 GiB would be all of it
      {64 * kMiB, kDiskHeadroom, 3'355'443},
      {10 * kGiB, kDiskHeadroom, 512 * kMiB},
      {20 * kGiB - 20, kDiskHeadroom, kGiB - 1},
      {20 * kGiB, kDiskHeadroom, kGiB},
      {4096 * kGiB, kDiskHeadroom, kGiB},
      {10 * kGiB, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiskHeadroom(c.disk, c.most), c.headroom) << c.disk << ", at most " << c.most;
  }
}

// No space: the disk could not hold the bytes and its headroom even if no other buffer held any
// (what they wrote counted as free again). Busy: it could, but the budget or the other buffers'
// reservations stand in the way.
TEST_F(SpoolTest, DiskTooSmallIsNoSpaceAndDiskHeldByOthersIsBusy) {
  FakeDisk(20 * kMiB, 6 * kMiB, 8 * kMiB);
  Buffer first;
  ASSERT_EQ(first.Expect(3 * kMiB), Status::kOk);
  Buffer second;
  EXPECT_EQ(second.Expect(2 * kMiB + 1), Status::kBusy);
  EXPECT_EQ(second.Expect(5 * kMiB + 1), Status::kNoSpace);
  EXPECT_FALSE(second.on_disk());
  EXPECT_EQ(second.size(), 0u);

  // The first writes its 3 MiB: they would be free again without it.
  ASSERT_EQ(first.Append(Pattern(3 * kMiB)), Status::kOk);
  telemetry::testing::SetFakeDisk(20 * kMiB, 3 * kMiB);
  EXPECT_EQ(second.Expect(5 * kMiB), Status::kBusy);
  EXPECT_EQ(second.Expect(5 * kMiB + 1), Status::kNoSpace);
  {
    Buffer fits;
    EXPECT_EQ(fits.Expect(2 * kMiB), Status::kOk);
  }
  // With room on the disk, the budget alone is busy; more than the disk is no space even while
  // the budget is used as well, since waiting would not make it fit.
  telemetry::testing::SetFakeDisk(20 * kMiB, 17 * kMiB);
  EXPECT_EQ(second.Expect(5 * kMiB + 1), Status::kBusy);
  EXPECT_EQ(second.Expect(19 * kMiB + 1), Status::kNoSpace);

  // Refusals took nothing: once the first is gone, the budget and the disk hold 5 MiB.
  first = Buffer();
  telemetry::testing::SetFakeDisk(20 * kMiB, 6 * kMiB);
  EXPECT_EQ(second.Expect(5 * kMiB), Status::kOk);
}

TEST_F(SpoolTest, GrowthIsRefusedWhereTheDiskWouldPassItsHeadroom) {
  // 1 MiB to spare; the fake disk's free space follows what the buffer writes.
  FakeDisk(20 * kMiB, 2 * kMiB);
  Buffer b;
  std::string kept;
  Status status = Status::kOk;
  for (std::size_t i = 0; i < 20 && status == Status::kOk; ++i) {
    const std::string piece = Pattern(256 << 10, i);
    status = b.Append(piece);
    if (status == Status::kOk) kept += piece;
    if (b.on_disk()) telemetry::testing::SetFakeDisk(20 * kMiB, 2 * kMiB - b.size());
  }
  EXPECT_EQ(status, Status::kNoSpace);
  EXPECT_EQ(b.size(), kMiB);
  EXPECT_EQ(Bytes(b), kept);
}

// A buffer that the disk refuses (reply documents) grows in memory past the threshold while the
// memory budget holds it; only then is the disk's refusal returned, whichever it was.
TEST_F(SpoolTest, DocumentsGrowInMemoryPastTheThresholdWithinTheMemoryBudget) {
  struct Case {
    std::string name;
    std::uint64_t free;
    std::uint64_t disk_budget;
    Status refusal;
  };
  const Case cases[] = {
      {"disk full", kMiB, 64 * kMiB, Status::kNoSpace},
      {"disk budget used", 19 * kMiB, 0, Status::kBusy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk(20 * kMiB, c.free, c.disk_budget);
    Buffer body;
    EXPECT_EQ(body.Append(Pattern(kThreshold + 1)), c.refusal);

    Buffer document(Use::kDocument);
    std::string kept;
    Status status = Status::kOk;
    for (std::size_t i = 0; i < 20 && status == Status::kOk; ++i) {
      const std::string piece = Pattern(48 << 10, i);
      status = document.Append(piece);
      if (status == Status::kOk) kept += piece;
    }
    EXPECT_EQ(status, c.refusal);
    EXPECT_FALSE(document.on_disk());
    // Five pieces: 240 KiB of the memory budget's 256 KiB.
    EXPECT_EQ(document.size(), 5u * (48 << 10));
    EXPECT_EQ(Bytes(document), kept);
  }
}

// Also into a pooled block, which the document may take while its bytes are in its file.
TEST_F(SpoolTest, DocumentThatTheDiskRefusesBringsBackWhatIsAlreadyOnDisk) {
  for (const bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "into a pooled block" : "into fresh memory");
    // The disk takes 512 KiB, the memory budget 1.25 MiB; the fake disk's free space follows
    // what the buffer writes.
    const std::uint64_t free = kMiB + kMiB / 2;
    FakeDisk(20 * kMiB, free, kMiB / 2, 4 * kThreshold + kMiB,
             pooled ? std::size_t{16} << 10 : spool::kPoolMinBlock);
    if (pooled) {
      // A document that a full disk kept in memory leaves a 1 MiB block in the pool.
      telemetry::testing::SetFakeDisk(20 * kMiB, 0);
      Buffer earlier(Use::kDocument);
      for (std::size_t i = 0; i < 15; ++i) ASSERT_EQ(earlier.Append(Pattern(48 << 10, i)), Status::kOk);
      telemetry::testing::SetFakeDisk(20 * kMiB, free);
    }
    Buffer document(Use::kDocument);
    std::string kept;
    bool was_on_disk = false;
    for (std::size_t i = 0; i < 20; ++i) {
      const std::string piece = Pattern(48 << 10, i);
      ASSERT_EQ(document.Append(piece), Status::kOk) << i;
      kept += piece;
      was_on_disk = was_on_disk || document.on_disk();
      if (document.on_disk()) telemetry::testing::SetFakeDisk(20 * kMiB, free - document.size());
    }
    EXPECT_TRUE(was_on_disk);
    EXPECT_FALSE(document.on_disk());
    EXPECT_EQ(Bytes(document), kept);
    // Its disk went back to the budget, which another buffer can take whole.
    telemetry::testing::SetFakeDisk(20 * kMiB, free);
    Buffer other;
    EXPECT_EQ(other.Expect(kMiB / 2), Status::kOk);
  }
}

TEST_F(SpoolTest, SmallBuffersGoToDiskWhenTheMemoryBudgetIsUsedUp) {
  // Four buffers at the threshold take the whole memory budget.
  std::vector<std::unique_ptr<Buffer>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Buffer>());
    ASSERT_EQ(held.back()->Append(Pattern(kThreshold, i)), Status::kOk);
    ASSERT_FALSE(held.back()->on_disk());
  }
  Buffer small;
  ASSERT_EQ(small.Append("100 bytes or so"), Status::kOk);
  EXPECT_TRUE(small.on_disk());
  EXPECT_EQ(Bytes(small), "100 bytes or so");
  Buffer declared;
  ASSERT_EQ(declared.Expect(10), Status::kOk);
  EXPECT_TRUE(declared.on_disk());

  held.pop_back();
  Buffer after;
  ASSERT_EQ(after.Append("in memory again"), Status::kOk);
  EXPECT_FALSE(after.on_disk());
}

TEST_F(SpoolTest, SmallBuffersOnDiskTakeLittleOfTheDiskBudget) {
  Configure(kThreshold, 0, kMiB);  // no memory at all: every buffer goes to disk
  std::vector<std::unique_ptr<Buffer>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<Buffer>());
    ASSERT_EQ(held.back()->Append(Pattern(1000, i)), Status::kOk) << i;
    ASSERT_TRUE(held.back()->on_disk());
  }
  // Growing one of them still works within what the others left.
  ASSERT_EQ(held.front()->Append(Pattern(kMiB / 2)), Status::kOk);
  EXPECT_EQ(Bytes(*held.front()), Pattern(1000, 0) + Pattern(kMiB / 2));
}

// Where the system can make a file without a name (POSIX), it never has one; elsewhere it is gone
// once the buffer ends.
TEST_F(SpoolTest, FilesLeaveNothingInTheDirectory) {
  const bool unnamed = platform::TempFilesAreUnnamed();
  {
    Buffer b;
    ASSERT_EQ(b.Append(Pattern(2 * kThreshold)), Status::kOk);
    ASSERT_TRUE(b.on_disk());
    EXPECT_EQ(std::filesystem::is_empty(dir_.path()), unnamed);
    std::string_view v;
    ASSERT_EQ(b.View(&v), Status::kOk);
    EXPECT_EQ(std::filesystem::is_empty(dir_.path()), unnamed);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(SpoolTest, MissingDirectoryFailsWithItsText) {
  Configure(kThreshold, 4 * kThreshold, 3 * kMiB, dir_.file("missing"));
  Buffer b;
  EXPECT_EQ(b.Append(Pattern(kThreshold + 1)), Status::kFailed);
  EXPECT_NE(b.error().find("cannot create a temporary file in " + dir_.file("missing")),
            std::string::npos)
      << b.error();
  // A failed buffer stays failed.
  EXPECT_EQ(b.Append("x"), Status::kFailed);
  std::string_view v;
  EXPECT_EQ(b.View(&v), Status::kFailed);
}

TEST_F(SpoolTest, TheBlockOfAnEndedBufferIsReused) {
  ConfigurePool(std::chrono::minutes(1));
  const char* block = nullptr;
  {
    Buffer first;
    ASSERT_EQ(first.Append(Pattern(kThreshold)), Status::kOk);
    block = first.memory().data();
  }
  EXPECT_EQ(PooledBytes(), kThreshold);

  // A buffer that grows past the pool's minimum moves its bytes into the pooled block.
  Buffer second;
  const std::string data = Pattern(1000, 1) + Pattern(kPoolMin, 2);
  ASSERT_EQ(second.Append(std::string_view(data).substr(0, 1000)), Status::kOk);
  EXPECT_NE(second.memory().data(), block);
  ASSERT_EQ(second.Append(std::string_view(data).substr(1000)), Status::kOk);
  EXPECT_EQ(second.memory().data(), block);
  EXPECT_EQ(second.memory(), data);
  EXPECT_EQ(PooledBytes(), 0u);

  // Going to disk gives the block back at once.
  ASSERT_EQ(second.Append(Pattern(kThreshold, 3)), Status::kOk);
  ASSERT_TRUE(second.on_disk());
  EXPECT_EQ(PooledBytes(), kThreshold);
  EXPECT_EQ(Bytes(second), data + Pattern(kThreshold, 3));

  // Small blocks are not pooled.
  { Buffer small; ASSERT_EQ(small.Append(Pattern(kPoolMin - 1)), Status::kOk); }
  EXPECT_EQ(PooledBytes(), kThreshold);
}

// A document takes an idle block at once, whatever its size, and grows into its pages without
// a copy; a body waits until it needs the pool's minimum (above).
TEST_F(SpoolTest, ADocumentStartsInAnIdlePooledBlock) {
  ConfigurePool(std::chrono::minutes(1));
  const char* block = nullptr;
  {
    Buffer first;
    ASSERT_EQ(first.Append(Pattern(kThreshold)), Status::kOk);
    block = first.memory().data();
  }
  Buffer document(Use::kDocument);
  const std::string data = Pattern(kThreshold, 1);
  ASSERT_EQ(document.Append(std::string_view(data).substr(0, 1000)), Status::kOk);
  EXPECT_EQ(document.memory().data(), block);
  EXPECT_EQ(PooledBytes(), 0u);
  ASSERT_EQ(document.Append(std::string_view(data).substr(1000)), Status::kOk);
  EXPECT_EQ(document.memory().data(), block);
  EXPECT_TRUE(document.memory() == data);
}

TEST_F(SpoolTest, ThePoolKeepsABoundedNumberOfBlocks) {
  ConfigurePool(std::chrono::minutes(1), (kPoolBlocks + 4) * kPoolMin);
  {
    std::vector<std::unique_ptr<Buffer>> held;
    for (std::size_t i = 0; i < kPoolBlocks + 4; ++i) {
      held.push_back(std::make_unique<Buffer>());
      ASSERT_EQ(held.back()->Expect(kPoolMin), Status::kOk);
      ASSERT_FALSE(held.back()->on_disk());
    }
  }
  EXPECT_EQ(PooledBytes(), kPoolBlocks * kPoolMin);
}

TEST_F(SpoolTest, PooledBlocksCountAgainstTheBudgetAndGiveWayToABufferThatNeedsIt) {
  ConfigurePool(std::chrono::minutes(1));
  {
    std::vector<std::unique_ptr<Buffer>> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<Buffer>());
      ASSERT_EQ(held.back()->Append(Pattern(kThreshold, i)), Status::kOk);
    }
  }
  ASSERT_EQ(PooledBytes(), 4 * kThreshold);
  // The pool holds the whole budget: a small buffer takes its share from one pooled block, and
  // the others stay.
  Buffer small;
  ASSERT_EQ(small.Append("a few bytes"), Status::kOk);
  EXPECT_FALSE(small.on_disk());
  EXPECT_EQ(PooledBytes(), 3 * kThreshold);

  // The rest of the budget is the pool's three blocks, which large buffers take as they are.
  std::vector<std::unique_ptr<Buffer>> large;
  for (int i = 0; i < 3; ++i) {
    large.push_back(std::make_unique<Buffer>());
    ASSERT_EQ(large.back()->Append(Pattern(kThreshold, i)), Status::kOk);
    EXPECT_FALSE(large.back()->on_disk());
  }
  EXPECT_EQ(PooledBytes(), 0u);
  // What is left is the block given up for the small buffer, less that buffer's share.
  Buffer over;
  ASSERT_EQ(over.Append(Pattern(kThreshold)), Status::kOk);
  EXPECT_TRUE(over.on_disk());
  Buffer fits;
  ASSERT_EQ(fits.Append(Pattern(kThreshold - 64)), Status::kOk);
  EXPECT_FALSE(fits.on_disk());
}

TEST_F(SpoolTest, ThePoolEmptiesWhenIdle) {
  ConfigurePool(std::chrono::milliseconds(250));
  { Buffer b; ASSERT_EQ(b.Append(Pattern(kThreshold)), Status::kOk); }
  EXPECT_EQ(PooledBytes(), kThreshold);
  // No further buffer comes: the reaper frees the block on its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (PooledBytes() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(PooledBytes(), 0u);
  // Its share of the budget came back with it: four buffers at the threshold fit in memory.
  std::vector<std::unique_ptr<Buffer>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Buffer>());
    ASSERT_EQ(held.back()->Append(Pattern(kThreshold, i)), Status::kOk);
    EXPECT_FALSE(held.back()->on_disk());
  }
}

}  // namespace
}  // namespace telemetry::spool
