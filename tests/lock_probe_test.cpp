// The database's connections against another process's SQLite on the same file: the locks keep
// each other out as SQLite's own do, and the probe tells another process's lock from ours.
#include "platform/lock_probe.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace telemetry {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, Closer>;
using Stmt = std::unique_ptr<sqlite3_stmt, Closer>;

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

std::int64_t Int(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &raw, nullptr), SQLITE_OK) << sql;
  const Stmt stmt(raw);
  EXPECT_EQ(sqlite3_step(raw), SQLITE_ROW) << sql << ": " << sqlite3_errmsg(db);
  return sqlite3_column_int64(raw, 0);
}

// Another process's connection to the file (tests/lock_holder.cpp, SQLite as it comes).
class Foreign {
 public:
  // Takes `mode`'s lock; what it said ("locked" or "busy") is in said().
  Foreign(const std::string& file, const char* mode)
      : holder_(LOCK_HOLDER, {file, mode}), said_(holder_.ReadLine()) {}
  const std::string& said() const { return said_; }
  // Lets go of its lock and ends.
  int End() { return holder_.Wait(); }
  testing::ChildProcess& process() { return holder_; }

 private:
  testing::ChildProcess holder_;
  std::string said_;
};

// What lock_holder says after trying `mode` once, with no wait; it lets go at once.
std::string ForeignTries(const std::string& file, const char* mode) {
  return Foreign(file, mode).said();
}

class LockProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Db db = Open();
    ASSERT_EQ(Exec(db.get(), "CREATE TABLE t (x); INSERT INTO t VALUES (1)"), SQLITE_OK);
  }

  // A connection of ours, as the database handle opens them, that fails at once on a lock.
  Db Open() {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                   platform::DatabaseVfs());
    Db db(raw);
    EXPECT_EQ(rc, SQLITE_OK);
    return db;
  }
  // A read of ours stopped on its row, which holds the shared lock until it is reset.
  Stmt Read(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &raw, nullptr), SQLITE_OK);
    Stmt stmt(raw);
    EXPECT_EQ(sqlite3_step(raw), SQLITE_ROW) << sqlite3_errmsg(db);
    return stmt;
  }

  testing::TempDir dir_;
  const std::string file_ = dir_.file("database.db");
  platform::LockProbe probe_{file_};
};

TEST_F(LockProbeTest, TellsAnotherProcessesLockFromOurs) {
  enum class Ours { kNone, kRead, kReserved, kExclusive, kPendingBehindARead };
  struct Case {
    const char* name;
    const char* foreign;  // lock_holder's mode, or null
    Ours ours;
    bool expect;
  };
  const Case cases[] = {
      {"no lock", nullptr, Ours::kNone, false},
      {"our read", nullptr, Ours::kRead, false},
      {"our reserved lock", nullptr, Ours::kReserved, false},
      {"our exclusive lock", nullptr, Ours::kExclusive, false},
      {"our writer waiting behind our read", nullptr, Ours::kPendingBehindARead, false},
      {"their read", "shared", Ours::kNone, true},
      {"their reserved lock", "reserved", Ours::kNone, true},
      {"their exclusive lock", "exclusive", Ours::kNone, true},
      {"their read beside ours", "shared", Ours::kRead, true},
      {"their read beside our reserved lock", "shared", Ours::kReserved, true},
      {"their reserved lock beside our read", "reserved", Ours::kRead, true},
      {"their read and ours, our writer waiting", "shared", Ours::kPendingBehindARead, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Foreign> foreign;
    if (c.foreign != nullptr) {
      foreign = std::make_unique<Foreign>(file_, c.foreign);
      ASSERT_EQ(foreign->said(), "locked");
    }
    const Db reader = Open();
    const Db writer = Open();
    Stmt read;
    if (c.ours == Ours::kRead || c.ours == Ours::kPendingBehindARead) read = Read(reader.get());
    if (c.ours == Ours::kReserved || c.ours == Ours::kPendingBehindARead) {
      ASSERT_EQ(Exec(writer.get(), "BEGIN IMMEDIATE; INSERT INTO t VALUES (2)"), SQLITE_OK);
    }
    if (c.ours == Ours::kPendingBehindARead) {
      // Its commit cannot have the exclusive lock while the read goes on: it keeps the pending one.
      ASSERT_EQ(Exec(writer.get(), "COMMIT"), SQLITE_BUSY);
    }
    if (c.ours == Ours::kExclusive) {
      ASSERT_EQ(Exec(writer.get(), "BEGIN EXCLUSIVE"), SQLITE_OK);
    }
    EXPECT_EQ(probe_.OtherProcessHoldsALock(), c.expect);
    read.reset();
    Exec(writer.get(), "ROLLBACK");
  }
}

// Each of our readers holds the pending byte for a moment as it takes its shared lock; a probe
// meanwhile must not take that for another process's lock.
TEST_F(LockProbeTest, OurBusyReadersNeverLookLikeAnotherProcess) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([this, &stop] {
      const Db db = Open();
      while (!stop) EXPECT_EQ(Exec(db.get(), "SELECT count(*) FROM t"), SQLITE_OK);
    });
  }
  int foreign = 0;
  int probes = 0;
  for (const auto end = Clock::now() + milliseconds(1000); Clock::now() < end; ++probes) {
    if (probe_.OtherProcessHoldsALock()) ++foreign;
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(foreign, 0) << "of " << probes << " probes";
}

// Their writer cannot commit while we read, nor take the write lock while we write; once ours end,
// it can, and we see its row.
TEST_F(LockProbeTest, TheirWriterWaitsForOurReaderAndWriter) {
  const Db db = Open();
  Stmt read = Read(db.get());
  EXPECT_EQ(ForeignTries(file_, "write"), "busy");
  read.reset();
  ASSERT_EQ(Exec(db.get(), "BEGIN IMMEDIATE"), SQLITE_OK);
  EXPECT_EQ(ForeignTries(file_, "write"), "busy");
  ASSERT_EQ(Exec(db.get(), "COMMIT"), SQLITE_OK);
  EXPECT_EQ(ForeignTries(file_, "write"), "written");
  EXPECT_EQ(Int(db.get(), "SELECT count(*) FROM ForeignRows"), 1);
}

// Their reader cannot start while our writer holds the exclusive lock, nor while our writer waits
// for it (behind a read of ours), so that a writer is not kept waiting for ever by new readers.
TEST_F(LockProbeTest, TheirReaderWaitsForOurWriter) {
  const Db reader = Open();
  const Db writer = Open();
  ASSERT_EQ(Exec(writer.get(), "BEGIN EXCLUSIVE"), SQLITE_OK);
  EXPECT_EQ(ForeignTries(file_, "shared"), "busy");
  ASSERT_EQ(Exec(writer.get(), "ROLLBACK"), SQLITE_OK);

  Stmt read = Read(reader.get());
  ASSERT_EQ(Exec(writer.get(), "BEGIN IMMEDIATE; INSERT INTO t VALUES (2)"), SQLITE_OK);
  EXPECT_EQ(ForeignTries(file_, "shared"), "locked");
  ASSERT_EQ(Exec(writer.get(), "COMMIT"), SQLITE_BUSY);
  EXPECT_EQ(ForeignTries(file_, "shared"), "busy");
  read.reset();
  ASSERT_EQ(Exec(writer.get(), "COMMIT"), SQLITE_OK);
  EXPECT_EQ(ForeignTries(file_, "shared"), "locked");
}

// Their writer that waits for a reader to end keeps our new readers out, and the probe sees it.
// (The reader is another process's: a process that reads already lets its own new readers in on
// POSIX, where its connections share one set of locks.)
TEST_F(LockProbeTest, TheirWaitingWriterKeepsOurNewReadersOut) {
  const Db db = Open();
  {
    Foreign reader(file_, "shared");
    ASSERT_EQ(reader.said(), "locked");
    Foreign writer(file_, "pending");
    ASSERT_EQ(writer.said(), "pending");
    EXPECT_TRUE(probe_.OtherProcessHoldsALock());
    EXPECT_EQ(Exec(db.get(), "SELECT count(*) FROM t"), SQLITE_BUSY);
    EXPECT_EQ(reader.End(), 0);
    EXPECT_EQ(writer.End(), 0);
  }
  EXPECT_EQ(Exec(db.get(), "SELECT count(*) FROM t"), SQLITE_OK);
  EXPECT_FALSE(probe_.OtherProcessHoldsALock());
}

// Our writer cannot commit while they read, nor take the write lock while they hold it; our
// reader still reads beside their reader.
TEST_F(LockProbeTest, OurWriterWaitsForTheirLocks) {
  const Db db = Open();
  {
    Foreign reserved(file_, "reserved");
    ASSERT_EQ(reserved.said(), "locked");
    EXPECT_EQ(Exec(db.get(), "BEGIN IMMEDIATE"), SQLITE_BUSY);
    EXPECT_EQ(Int(db.get(), "SELECT count(*) FROM t"), 1);
  }
  Foreign shared(file_, "shared");
  ASSERT_EQ(shared.said(), "locked");
  EXPECT_EQ(Int(db.get(), "SELECT count(*) FROM t"), 1);
  ASSERT_EQ(Exec(db.get(), "BEGIN IMMEDIATE; INSERT INTO t VALUES (2)"), SQLITE_OK);
  EXPECT_EQ(Exec(db.get(), "COMMIT"), SQLITE_BUSY);
  EXPECT_EQ(shared.End(), 0);
  ASSERT_EQ(Exec(db.get(), "COMMIT"), SQLITE_OK);
  EXPECT_EQ(Int(db.get(), "SELECT count(*) FROM t"), 2);
  EXPECT_EQ(ForeignTries(file_, "write"), "written");
  EXPECT_EQ(Int(db.get(), "SELECT count(*) FROM t"), 2);
  EXPECT_EQ(Int(db.get(), "SELECT count(*) FROM ForeignRows"), 1);
  EXPECT_EQ(
      Int(db.get(), "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
}

// Our writers and theirs, all at once, each waiting its turn: every one of their updates stays.
TEST_F(LockProbeTest, WritersOfBothSidesTakeTurns) {
  constexpr int kEach = 100;
  {
    const Db db = Open();
    ASSERT_EQ(Exec(db.get(), "CREATE TABLE Counter (n); INSERT INTO Counter VALUES (0)"),
              SQLITE_OK);
  }
  testing::ChildProcess foreign(LOCK_HOLDER, {file_, "increment", std::to_string(kEach)});
  std::vector<std::thread> ours;
  for (int t = 0; t < 2; ++t) {
    ours.emplace_back([this] {
      const Db db = Open();
      sqlite3_busy_timeout(db.get(), 10000);
      for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(Exec(db.get(), "BEGIN IMMEDIATE; UPDATE Counter SET n = n + 1; COMMIT"),
                  SQLITE_OK)
            << sqlite3_errmsg(db.get());
      }
    });
  }
  EXPECT_EQ(foreign.ReadLine(), "done");
  for (std::thread& t : ours) t.join();
  const Db db = Open();
  EXPECT_EQ(Int(db.get(), "SELECT n FROM Counter"), 3 * kEach);
  EXPECT_EQ(
      Int(db.get(), "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
}

// SQLite's busy handler waits for their lock to go and then has its own.
TEST_F(LockProbeTest, BusyHandlerWaitsForTheirReaderToEnd) {
  const Db db = Open();
  sqlite3_busy_timeout(db.get(), 5000);
  Foreign shared(file_, "shared");
  ASSERT_EQ(shared.said(), "locked");
  std::thread ender([&shared] {
    std::this_thread::sleep_for(milliseconds(1000));
    shared.process().CloseInput();
  });
  const auto start = Clock::now();
  const int rc = Exec(db.get(), "BEGIN EXCLUSIVE");
  const auto took = Clock::now() - start;
  ender.join();
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(db.get());
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, milliseconds(4500));
  EXPECT_EQ(Exec(db.get(), "COMMIT"), SQLITE_OK);
}

}  // namespace
}  // namespace telemetry
