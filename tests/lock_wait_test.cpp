// Waits for the database file's locks. A request never fails because the server's own work on
// another thread holds a lock, however long that work takes; a lock that another process holds
// still ends a request after the busy time-out of 5 s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "handlers/requests/handlers.hpp"
#include "helpers/database/database.hpp"
#include "helpers/database/schema.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "test_support.hpp"

namespace telemetry {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longer than the busy time-out, so that a request that gets its answer only after this has
// waited past it.
constexpr auto kHold = std::chrono::seconds(6);

// A lock on `file` held by a process of its own (tests/lock_holder.cpp) until destruction.
class OtherProcessLock {
 public:
  OtherProcessLock(const std::string& file, const char* mode) : holder_(LOCK_HOLDER, {file, mode}) {
    if (holder_.ReadLine() != "locked") {
      throw std::runtime_error("lock_holder did not take the lock");
    }
  }

 private:
  testing::ChildProcess holder_;
};

struct Answer {
  http::RecordingResponseWriter w;
  std::string out;  // what the handler printed
  Clock::duration took{};
};

class LockWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const DbError err = SetupDatabaseSchema(db_);
    ASSERT_TRUE(err.ok()) << err.text();
  }

  Answer Append(std::string body) {
    http::Request r("POST", "/appendTelemetryCSV", std::move(body));
    Answer a;
    ::testing::internal::CaptureStdout();
    const auto start = Clock::now();
    AppendTelemetryCSV(a.w, r, db_);
    a.took = Clock::now() - start;
    a.out = ::testing::internal::GetCapturedStdout();
    return a;
  }
  Answer Read(const std::string& table) {
    http::Request r("GET", "/sqliteQuery?start=1&end=9&table=" + table);
    Answer a;
    const auto start = Clock::now();
    SqliteQuery(a.w, r, db_);
    a.took = Clock::now() - start;
    return a;
  }
  std::int64_t Count() {
    std::int64_t n = -1;
    EXPECT_TRUE(db_.QueryInt64("SELECT count(*) FROM PacketInfo", &n).ok());
    return n;
  }

  // Runs `hold` on a thread of its own, the server's own work beside the request under test,
  // and returns once `hold` has said that it holds its lock (or has ended, having failed).
  std::future<void> OnAnotherThread(std::function<void(std::promise<void>&)> hold) {
    auto holding = std::make_shared<std::promise<void>>();
    std::future<void> held = holding->get_future();
    std::future<void> done = std::async(std::launch::async, [hold, holding] {
      hold(*holding);
      try {
        holding->set_value();
      } catch (const std::future_error&) {
        // It had said so already.
      }
    });
    held.wait();
    return done;
  }

  testing::TempDir dir_;
  Database db_{dir_.file("database.db")};
};

// A read of this server that holds its statement open for 6 s: an append that commits meanwhile
// waits for it past the busy time-out and is stored.
TEST_F(LockWaitTest, AppendCommitsAfterALongReadOfTheSameServer) {
  ASSERT_EQ(Append("PacketID,Gas\n,0.5\n").w.status(), 200);
  std::future<void> read = OnAnotherThread([this](std::promise<void>& holding) {
    RowSet rows;
    ASSERT_TRUE(db_.Query("SELECT PacketID FROM PacketInfo", {}, &rows).ok());
    std::vector<ValueRef> row;
    EXPECT_TRUE(rows.Next(row));  // stopped on its row, it holds the shared lock
    holding.set_value();
    std::this_thread::sleep_for(kHold);
  });
  const Answer a = Append("PacketID,Gas\n,0.25\n");
  read.get();
  EXPECT_EQ(a.w.status(), 200) << a.w.body();
  EXPECT_GE(a.took, milliseconds(5500));
  EXPECT_EQ(Count(), 2);
}

// A write of this server that holds the exclusive lock for 6 s (its pages spilled to the file
// before its commit): a read meanwhile waits for it past the busy time-out and gets the rows.
TEST_F(LockWaitTest, ReadWaitsForALongWriteOfTheSameServer) {
  ASSERT_EQ(Append("PacketID,Gas\n,0.5\n").w.status(), 200);
  std::future<void> write = OnAnotherThread([this](std::promise<void>& holding) {
    Transaction tx;
    ASSERT_TRUE(db_.Begin(&tx, TxMode::kImmediate).ok());
    Statement* statement = nullptr;
    // A cache of a few pages spills the rows early, which takes the exclusive lock.
    for (const char* sql :
         {"PRAGMA cache_size = 8", "CREATE TABLE Filler (b)",
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
          "INSERT INTO Filler SELECT randomblob(4000) FROM n"}) {
      ASSERT_TRUE(tx.Prepare(sql, &statement).ok()) << sql;
      ASSERT_TRUE(statement->Execute({}).ok()) << sql;
    }
    holding.set_value();
    std::this_thread::sleep_for(kHold);
    EXPECT_TRUE(tx.Commit().ok());
  });
  const Answer a = Read("PacketInfo");
  write.get();
  EXPECT_EQ(a.w.status(), 200) << a.w.body();
  EXPECT_NE(a.w.body().find("\"PacketID\":1"), std::string::npos) << a.w.body();
  EXPECT_GE(a.took, milliseconds(5500));
}

// Another process holds the exclusive lock: a read fails after the busy time-out, and an append
// after its look-up of the highest packet number and its begin have each waited it out. Nothing
// is stored.
TEST_F(LockWaitTest, ExclusiveLockOfAnotherProcessEndsRequestsAfterTheBusyTimeout) {
  ASSERT_EQ(Append("PacketID,Gas\n,0.5\n").w.status(), 200);
  {
    OtherProcessLock lock(dir_.file("database.db"), "exclusive");
    const Answer read = Read("PacketInfo");
    EXPECT_EQ(read.w.status(), 500);
    EXPECT_EQ(read.w.body(), "database is locked\n");
    EXPECT_GE(read.took, milliseconds(4500));
    EXPECT_LT(read.took, milliseconds(9000));

    const Answer append = Append("PacketID,Gas\n,0.25\n");
    EXPECT_EQ(append.w.status(), 500);
    EXPECT_EQ(append.w.body(), "Failed to begin transaction\n");
    EXPECT_EQ(append.out, "\ndatabase is locked\nCurrent PacketID: 0");
    EXPECT_GE(append.took, milliseconds(9500));
    EXPECT_LT(append.took, milliseconds(14000));
  }
  EXPECT_EQ(Count(), 1);
}

// Another process reads while this server reads too: a commit still fails after the busy
// time-out instead of waiting on for the server's own read, since the other process's lock is
// one that the server cannot see the end of.
TEST_F(LockWaitTest, ReaderOfAnotherProcessEndsACommitEvenWhileOwnReadsRun) {
  ASSERT_EQ(Append("PacketID,Gas\n,0.5\n").w.status(), 200);
  OtherProcessLock lock(dir_.file("database.db"), "shared");
  std::future<void> read = OnAnotherThread([this](std::promise<void>& holding) {
    RowSet rows;
    ASSERT_TRUE(db_.Query("SELECT PacketID FROM PacketInfo", {}, &rows).ok());
    std::vector<ValueRef> row;
    EXPECT_TRUE(rows.Next(row));
    holding.set_value();
    std::this_thread::sleep_for(std::chrono::seconds(9));
  });
  const Answer a = Append("PacketID,Gas\n,0.25\n");
  read.get();
  EXPECT_EQ(a.w.status(), 500);
  EXPECT_EQ(a.w.body(), "Failed to commit transaction\n");
  EXPECT_GE(a.took, milliseconds(4500));
  EXPECT_LT(a.took, milliseconds(8500));
  EXPECT_EQ(Count(), 1);
}

}  // namespace
}  // namespace telemetry
