/*
 * Tests the pooled SQLite wrapper. A fixture opens a Database on a file in a fresh temporary
 * directory, and each test drives Exec, Query, QueryInt64 and Begin and the RowSet, Transaction
 * and Statement objects they hand out. The tests check the pool through open_count and idle_count:
 * a connection counts as taken while a row set or transaction holds it, and as idle once that
 * holder closes, ends or is destroyed. Several tests open a raw sqlite3 handle on the same file to
 * watch locks from outside the pool. Error cases compare exact message texts, so those texts are
 * part of the contract checked here.
 */
#include "helpers/database/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "test_support.hpp"

namespace telemetry {
namespace {

using Args = std::vector<std::string_view>;

// Each test gets its own directory and a Database opened for path_; SetUp never creates the file
// itself.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("test.db");
    // ASSERT in SetUp stops the test before its body runs when Open fails, so every test body may
    // use db_ without a null check.
    ASSERT_TRUE(Database::Open("sqlite3", path_, &db_).ok());
  }

  // An ASSERT inside this void helper returns only from the helper; the calling test records the
  // failure and keeps running.
  void MustExec(std::string_view sql) {
    const DbError err = db_->Exec(sql);
    ASSERT_TRUE(err.ok()) << sql << ": " << err.text();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failure is
  // recorded and the test goes on with whatever value holds.
  std::int64_t MustInt(std::string_view sql) {
    std::int64_t value = -1;
    const DbError err = db_->QueryInt64(sql, &value);
    EXPECT_TRUE(err.ok()) << sql << ": " << err.text();
    return value;
  }

  // dir_ is declared before path_ and db_, so it is built first and destroyed last: db_ and its
  // connections go away before the directory does.
  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Database> db_;
};

// Open with an unknown driver name fails with a driver message and leaves its out pointer null,
// while the handle from SetUp opens nothing until its first Exec; after that Exec one connection
// exists and it is idle.
TEST_F(DatabaseTest, OpenTouchesNoFileUntilTheFirstOperation) {
  std::unique_ptr<Database> other;
  const DbError err = Database::Open("postgres", path_, &other);
  EXPECT_EQ(err.text(), "sql: unknown driver \"postgres\"");
  EXPECT_EQ(other, nullptr);

  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(db_->open_count(), 0u);
  MustExec("CREATE TABLE t (x)");
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(db_->open_count(), 1u);
  EXPECT_EQ(db_->idle_count(), 1u);
}

TEST_F(DatabaseTest, EveryConnectionIsSetUpAlike) {
  // Hold one connection so that the checks below run on a second, freshly opened one too.
  RowSet held;
  ASSERT_TRUE(db_->Query("SELECT 1", {}, &held).ok());
  for (int round = 0; round < 2; ++round) {
    // busy_timeout is in milliseconds; 5000 is the wait that the commit-blocked test below
    // measures as at least 4500 ms.
    EXPECT_EQ(MustInt("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(MustInt("PRAGMA synchronous"), 1);  // NORMAL
    RowSet rows;
    ASSERT_TRUE(db_->Query("PRAGMA locking_mode", {}, &rows).ok());
    std::vector<ValueRef> row;
    ASSERT_TRUE(rows.Next(row));
    EXPECT_EQ(row[0].bytes, "normal");
    held.Close();
  }
}

// Each live row set and transaction holds its own connection, so three at once need three; once
// all are given back only two stay idle and the third is closed.
TEST_F(DatabaseTest, ConcurrentOperationsTakeOwnConnectionsAndTwoStayIdle) {
  MustExec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)");
  RowSet a, b;
  Transaction tx;
  ASSERT_TRUE(db_->Query("SELECT x FROM t", {}, &a).ok());
  ASSERT_TRUE(db_->Query("SELECT x FROM t", {}, &b).ok());
  ASSERT_TRUE(db_->Begin(&tx).ok());
  EXPECT_EQ(db_->open_count(), 3u);
  EXPECT_EQ(db_->idle_count(), 0u);

  std::vector<ValueRef> row;
  // Stepping a and then b shows that both cursors are live at the same time on separate
  // connections.
  ASSERT_TRUE(a.Next(row));
  ASSERT_TRUE(b.Next(row));
  // A successful commit reads as an empty error text.
  EXPECT_EQ(tx.Commit().text(), "");
  a.Close();
  b.Close();
  EXPECT_EQ(db_->open_count(), 2u);
  EXPECT_EQ(db_->idle_count(), 2u);
}

TEST_F(DatabaseTest, IdleLimitIsASetting) {
  // Built directly from a path and an idle limit of 3: clearing the five row sets returns five
  // connections, the two beyond the limit are closed, and 3 stay open and idle.
  Database db(dir_.file("idle.db"), 3);
  std::vector<RowSet> rows(5);
  for (auto& r : rows) ASSERT_TRUE(db.Query("SELECT 1", {}, &r).ok());
  EXPECT_EQ(db.open_count(), 5u);
  rows.clear();
  EXPECT_EQ(db.open_count(), 3u);
  EXPECT_EQ(db.idle_count(), 3u);
}

// A query's compiled statement is kept on its connection and reused for the same text; it
// must still see rows written since and columns added by another connection since.
TEST_F(DatabaseTest, ReusedQueryStatementSeesLaterWritesAndSchemaChanges) {
  Database db(path_, 1);  // one idle connection, so each query below reuses it
  ASSERT_TRUE(db.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a)").ok());
  const std::string_view sql = "SELECT * FROM t WHERE id >= ?";
  // Returns the column count and the row count for ids of at least `from`, and checks that
  // stepping ended without an error.
  const auto read_all = [&](std::string_view from) {
    RowSet rows;
    const std::string_view args[] = {from};
    EXPECT_TRUE(db.Query(sql, args, &rows).ok());
    std::vector<std::string> names;
    EXPECT_TRUE(rows.Columns(&names).ok());
    std::vector<ValueRef> row;
    std::size_t count = 0;
    while (rows.Next(row)) ++count;
    EXPECT_TRUE(rows.error().ok()) << rows.error().text();
    return std::pair(names.size(), count);
  };
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (1, 'x')").ok());
  // Columns id and a give 2; only id 1 exists, so one row.
  EXPECT_EQ(read_all("1"), std::pair(std::size_t{2}, std::size_t{1}));
  EXPECT_EQ(read_all("2"), std::pair(std::size_t{2}, std::size_t{0}));  // new binding, no leftover

  // db_ is a separate Database on the same file, so this write and schema change come from outside
  // db's one connection; the reused statement must then report the new third column and both rows.
  MustExec("INSERT INTO t VALUES (2, 'y'); ALTER TABLE t ADD COLUMN b");  // another connection
  EXPECT_EQ(read_all("1"), std::pair(std::size_t{3}, std::size_t{2}));

  // A row set dropped half-way leaves the reused statement ready for the next query.
  {
    RowSet rows;
    const std::string_view args[] = {"1"};
    ASSERT_TRUE(db.Query(sql, args, &rows).ok());
    std::vector<ValueRef> row;
    ASSERT_TRUE(rows.Next(row));
  }
  // The dropped row set stopped after one row, yet the same text run again still sees 3 columns
  // and 2 rows.
  EXPECT_EQ(read_all("1"), std::pair(std::size_t{3}, std::size_t{2}));
}

TEST_F(DatabaseTest, MostRecentlyReturnedConnectionIsTakenFirst) {
  // A temp table lives on one connection only, so it tells the connections apart.
  MustExec("CREATE TEMP TABLE tag (x)");  // on the first connection, now idle
  const std::string_view has_tag = "SELECT count(*) FROM temp.sqlite_schema WHERE name = 'tag'";
  RowSet first, second;
  // The tagged connection is the only idle one, so first takes it and second forces a new
  // connection.
  ASSERT_TRUE(db_->Query("SELECT 1", {}, &first).ok());   // the tagged connection
  ASSERT_TRUE(db_->Query("SELECT 1", {}, &second).ok());  // a new one
  first.Close();
  second.Close();  // given back last
  // second went back after first, so this query takes the untagged connection and counts 0.
  EXPECT_EQ(MustInt(has_tag), 0);
  RowSet hold;
  ASSERT_TRUE(db_->Query("SELECT 1", {}, &hold).ok());  // takes the untagged one again
  // With the untagged connection held by hold, the only idle one is the tagged connection, so the
  // count is 1.
  EXPECT_EQ(MustInt(has_tag), 1);
}

TEST_F(DatabaseTest, ErrorTexts) {
  MustExec("CREATE TABLE k (id INTEGER UNIQUE PRIMARY KEY, v TEXT); INSERT INTO k VALUES (1, 'a')");
  // Each helper builds a closure that runs later in the loop; sql and args are copied into it, and
  // their views point at string literals, which outlive the closures.
  auto exec = [&](std::string_view sql) { return [this, sql] { return db_->Exec(sql); }; };
  auto query = [&](std::string_view sql, Args args) {
    return [this, sql, args] {
      RowSet rows;
      return db_->Query(sql, args, &rows);
    };
  };
  auto query_int = [&](std::string_view sql) {
    return [this, sql] {
      std::int64_t v = 0;
      return db_->QueryInt64(sql, &v);
    };
  };
  struct Case {
    const char* label;
    std::function<DbError()> run;
    std::string want;
  };
  // Some expected texts are SQLite's own messages (missing table, syntax, constraint, datatype
  // mismatch, integer overflow); the others carry the "sql: " prefix or the "not enough args"
  // form.
  const Case cases[] = {
      {"missing table", exec("SELECT * FROM nope"), "no such table: nope"},
      {"missing column", exec("SELECT nope FROM k"), "no such column: nope"},
      {"syntax", exec("SELEC 1"), "near \"SELEC\": syntax error"},
      {"duplicate key", exec("INSERT INTO k VALUES (1, 'b')"), "UNIQUE constraint failed: k.id"},
      {"non-integer key", exec("INSERT INTO k VALUES ('one', 'b')"), "datatype mismatch"},
      {"script parameter", exec("SELECT ?"), "not enough args to execute query: want 1 got 0"},
      {"query parameters", query("SELECT ?, ?, ?", {"1", "2"}),
       "not enough args to execute query: want 3 got 2"},
      {"query prepare", query("SELECT * FROM nope WHERE x = ?", {"1"}), "no such table: nope"},
      {"single value, no rows", query_int("SELECT id FROM k WHERE id > 5"),
       "sql: no rows in result set"},
      {"single value, null", query_int("SELECT MAX(id) AS CURRENTPACKETID FROM k WHERE id > 5;"),
       "sql: Scan error on column index 0, name \"CURRENTPACKETID\": converting NULL to int is "
       "unsupported"},
      {"single value, parameter", query_int("SELECT ?"),
       "not enough args to execute query: want 1 got 0"},
      {"single value, step failure", query_int("SELECT abs(-9223372036854775807 - 1)"),
       "integer overflow"},
  };
  // Each case runs exactly once, and its label names it when its text differs.
  for (const Case& c : cases) {
    EXPECT_EQ(c.run().text(), c.want) << c.label;
  }
  // code() carries SQLite's primary result code beside the text, here for the duplicate key.
  EXPECT_EQ(db_->Exec("INSERT INTO k VALUES (1, 'b')").code(), SQLITE_CONSTRAINT);
  // Every failure gave its connection back.
  EXPECT_EQ(db_->open_count(), 1u);
  EXPECT_EQ(db_->idle_count(), 1u);
}

// Statements run in order with no rollback of earlier ones: after the second fails, table a exists
// and table c was never created.
TEST_F(DatabaseTest, ScriptRunsInOrderAndStopsAtTheFirstFailure) {
  const DbError err =
      db_->Exec("CREATE TABLE a (x);\nINSERT INTO nope VALUES (1);\nCREATE TABLE c (x);");
  EXPECT_EQ(err.text(), "no such table: nope");
  EXPECT_EQ(MustInt("SELECT count(*) FROM sqlite_schema WHERE name = 'a'"), 1);
  EXPECT_EQ(MustInt("SELECT count(*) FROM sqlite_schema WHERE name = 'c'"), 0);

  // Rows of a SELECT do not stop the script; trailing white space and comments run nothing.
  MustExec("  SELECT 1; INSERT INTO a VALUES (1) ; INSERT INTO a VALUES (2);\n\t-- end\n\t");
  EXPECT_EQ(MustInt("SELECT count(*) FROM a"), 2);
  // An empty script succeeds.
  MustExec("");
}

// The script ends inside BEGIN, so the connection is closed instead of pooled; closing it discards
// the uncommitted insert, which is why the count is 0 and a new connection can write.
TEST_F(DatabaseTest, ConnectionLeftInsideATransactionIsNotReused) {
  MustExec("CREATE TABLE t (x)");
  MustExec("BEGIN; INSERT INTO t VALUES (1)");
  // Pooling that connection would keep its write lock and its open transaction.
  EXPECT_EQ(db_->open_count(), 0u);
  EXPECT_EQ(MustInt("SELECT count(*) FROM t"), 0);
  MustExec("INSERT INTO t VALUES (2)");
}

// MAX over an empty table yields one NULL row, which QueryInt64 reports as a scan error rather
// than 0; once rows exist, the largest 64-bit value comes back exactly.
TEST_F(DatabaseTest, SingleValueQueryGivesTheMaximum) {
  MustExec("CREATE TABLE PacketInfo (PacketID INTEGER UNIQUE PRIMARY KEY)");
  const std::string_view lookup = "SELECT MAX(PacketID) AS CURRENTPACKETID FROM PacketInfo;";
  std::int64_t v = 0;
  EXPECT_EQ(db_->QueryInt64(lookup, &v).text(),
            "sql: Scan error on column index 0, name \"CURRENTPACKETID\": converting NULL to int "
            "is unsupported");
  MustExec("INSERT INTO PacketInfo VALUES (3), (9223372036854775807), (5)");
  EXPECT_EQ(MustInt(lookup), INT64_MAX);
}

// Kinds come from the storage class refined by the declared type: a "boolean" column gives kBool,
// and "DATETIME" or "Date" holding INTEGER or TEXT gives kTime, in whatever letter case the
// declaration uses.
TEST_F(DatabaseTest, ValuesComeByStorageClassAndDeclaredType) {
  MustExec(
      "CREATE TABLE v (t TEXT, b BLOB, flag BOOL, yes boolean, r REAL, n, ts DATETIME, d Date)");
  const std::string_view odd_text("a\0b\xff", 4);  // a NUL and invalid UTF-8, kept as is
  // An INSERT through Query gives a row set with no rows; an ok error() after the first Next shows
  // that the insert ran.
  RowSet ins;
  ASSERT_TRUE(db_->Query("INSERT INTO v VALUES (?, X'', 1, 2, 1.5, NULL, 1700000000, 'x')",
                         Args{odd_text}, &ins)
                  .ok());
  std::vector<ValueRef> row;
  EXPECT_FALSE(ins.Next(row));
  EXPECT_TRUE(ins.error().ok()) << ins.error().text();
  // The second row reaches the other branches: empty text, a two-byte blob, 0 for the boolean, 2
  // into REAL, date text into DATETIME, and 3.5 into Date.
  MustExec("INSERT INTO v VALUES ('', X'00ff', 0, 0, 2, NULL, '2024-01-01', 3.5)");

  RowSet rows;
  ASSERT_TRUE(db_->Query("SELECT t, b, flag, yes, r, n, ts, d, yes + 0 FROM v", {}, &rows).ok());
  std::vector<std::string> names;
  ASSERT_TRUE(rows.Columns(&names).ok());
  EXPECT_EQ(names,
            (std::vector<std::string>{"t", "b", "flag", "yes", "r", "n", "ts", "d", "yes + 0"}));
  ASSERT_TRUE(rows.Next(row));
  ASSERT_EQ(row.size(), 9u);
  EXPECT_EQ(row[0].kind, ValueKind::kText);
  EXPECT_EQ(row[0].bytes, odd_text);
  EXPECT_EQ(row[1].kind, ValueKind::kBlob);
  // The empty X'' blob has zero length, but its data pointer is still non-null.
  EXPECT_TRUE(row[1].bytes.empty());
  EXPECT_NE(row[1].bytes.data(), nullptr);
  EXPECT_EQ(row[2].kind, ValueKind::kInteger);  // "bool" is not "boolean"
  EXPECT_EQ(row[2].integer, 1);
  EXPECT_EQ(row[3].kind, ValueKind::kBool);
  EXPECT_EQ(row[3].integer, 1);
  EXPECT_EQ(row[4].kind, ValueKind::kReal);
  EXPECT_EQ(row[4].real, 1.5);
  EXPECT_EQ(row[5].kind, ValueKind::kNull);
  EXPECT_EQ(row[6].kind, ValueKind::kTime);
  // 1700000000 stays INTEGER under the DATETIME column's numeric affinity, so the time is carried
  // in the integer field.
  EXPECT_EQ(row[6].integer, 1700000000);
  EXPECT_EQ(row[7].kind, ValueKind::kTime);
  // 'x' is not numeric, so it stays TEXT and the time is carried in bytes.
  EXPECT_EQ(row[7].bytes, "x");
  EXPECT_EQ(row[8].kind, ValueKind::kInteger);  // an expression has no declared type
  EXPECT_EQ(row[8].integer, 2);

  ASSERT_TRUE(rows.Next(row));
  EXPECT_EQ(row[0].kind, ValueKind::kText);
  EXPECT_EQ(row[0].bytes, "");
  EXPECT_EQ(row[1].kind, ValueKind::kBlob);
  EXPECT_EQ(row[1].bytes, std::string_view("\0\xff", 2));
  EXPECT_EQ(row[3].kind, ValueKind::kBool);
  EXPECT_EQ(row[3].integer, 0);
  EXPECT_EQ(row[4].kind, ValueKind::kReal);  // REAL affinity turned 2 into 2.0
  EXPECT_EQ(row[6].kind, ValueKind::kTime);
  // "2024-01-01" is not a well-formed number, so it stays text.
  EXPECT_EQ(row[6].bytes, "2024-01-01");
  EXPECT_EQ(row[7].kind, ValueKind::kReal);  // a time is built from INTEGER and TEXT only

  EXPECT_FALSE(rows.Next(row));
  EXPECT_TRUE(rows.error().ok());
}

TEST_F(DatabaseTest, TextArgumentsAreBoundAsText) {
  MustExec("CREATE TABLE t (s TEXT, i INTEGER)");
  // Through a query (bound with a copy) and through a prepared statement (bound in place).
  RowSet rows;
  // A default string_view, whose data is null, must still bind as empty text rather than NULL;
  // "42" becomes an integer through the INTEGER affinity. The third, surplus argument does not
  // fail this Query.
  ASSERT_TRUE(
      db_->Query("INSERT INTO t VALUES (?, ?)", Args{std::string_view(), "42", "extra"}, &rows)
          .ok());
  std::vector<ValueRef> row;
  EXPECT_FALSE(rows.Next(row));
  EXPECT_TRUE(rows.error().ok()) << rows.error().text();
  Transaction tx;
  ASSERT_TRUE(db_->Begin(&tx).ok());
  Statement* insert = nullptr;
  ASSERT_TRUE(tx.Prepare("INSERT INTO t VALUES (?, ?)", &insert).ok());
  const std::string empty;
  // Binds an empty std::string in place through the prepared statement.
  ASSERT_TRUE(insert->Execute(Args{empty, "7"}).ok());
  ASSERT_TRUE(tx.Commit().ok());

  // The count is 2 only if both paths stored empty text and an integer.
  EXPECT_EQ(MustInt("SELECT count(*) FROM t WHERE typeof(s) = 'text' AND length(s) = 0 "
                    "AND typeof(i) = 'integer'"),
            2);
}

// abs of the smallest 64-bit value overflows on the second row, so the first row arrives and then
// Next fails. That failure closes the set, returns its connection and makes later calls report a
// closed set.
TEST_F(DatabaseTest, RowSetClosesItselfAtTheEndAndOnFailure) {
  RowSet rows;
  ASSERT_TRUE(db_->Query("SELECT abs(x) AS a FROM (SELECT 1 AS x UNION ALL "
                         "SELECT -9223372036854775807 - 1)",
                         {}, &rows)
                  .ok());
  // A plain SELECT reports itself as read-only.
  EXPECT_TRUE(rows.IsReadOnly());
  std::vector<ValueRef> row;
  ASSERT_TRUE(rows.Next(row));
  EXPECT_EQ(row[0].integer, 1);
  EXPECT_FALSE(rows.Next(row));
  EXPECT_EQ(rows.error().text(), "integer overflow");
  EXPECT_EQ(db_->idle_count(), 1u);  // closed: the connection is back
  EXPECT_FALSE(rows.Next(row));
  std::vector<std::string> names;
  EXPECT_EQ(rows.Columns(&names).text(), "sql: Rows are closed");

  // A row set dropped half-way gives its connection back as well.
  {
    RowSet partial;
    ASSERT_TRUE(db_->Query("SELECT 1 UNION ALL SELECT 2", {}, &partial).ok());
    ASSERT_TRUE(partial.Next(row));
    // Stopped after one row, the row set still holds the only connection until its destructor runs
    // at the closing brace.
    EXPECT_EQ(db_->idle_count(), 0u);
  }
  EXPECT_EQ(db_->idle_count(), 1u);
}

// Neither a failed Prepare nor failed executions (wrong argument count, duplicate key, non-integer
// key) spoil the transaction or the statement. The loop adds ids 2 to 100, which with the existing
// row 1 makes 100, and none of the rejected values were stored.
TEST_F(DatabaseTest, FailedExecutionLeavesTheStatementReusable) {
  MustExec("CREATE TABLE k (id INTEGER UNIQUE PRIMARY KEY, v TEXT); INSERT INTO k VALUES (1, 'a')");
  Transaction tx;
  ASSERT_TRUE(db_->Begin(&tx).ok());
  Statement* bad = nullptr;
  EXPECT_EQ(tx.Prepare("INSERT INTO nope VALUES (?)", &bad).text(), "no such table: nope");
  Statement* insert = nullptr;
  ASSERT_TRUE(tx.Prepare("INSERT INTO k VALUES (?, ?)", &insert).ok());
  EXPECT_EQ(insert->Execute(Args{"2"}).text(), "sql: expected 2 arguments, got 1");
  EXPECT_EQ(insert->Execute(Args{"1", "dup"}).text(), "UNIQUE constraint failed: k.id");
  EXPECT_EQ(insert->Execute(Args{"x", "bad key"}).text(), "datatype mismatch");
  for (int id = 2; id <= 100; ++id) {
    const std::string key = std::to_string(id);
    ASSERT_TRUE(insert->Execute(Args{key, "v"}).ok()) << id;
  }
  std::int64_t in_tx = 0;
  ASSERT_TRUE(tx.QueryInt64("SELECT count(*) FROM k", &in_tx).ok());
  EXPECT_EQ(in_tx, 100);
  ASSERT_TRUE(tx.Commit().ok());
  EXPECT_EQ(MustInt("SELECT count(*) FROM k"), 100);
  EXPECT_EQ(MustInt("SELECT count(*) FROM k WHERE v = 'dup' OR v = 'bad key'"), 0);
}

// Once a transaction has committed or rolled back, every call returns the same text, and a
// default-constructed Transaction is already done; Begin may still refill the same object.
TEST_F(DatabaseTest, DoneTransactionRefusesEverything) {
  MustExec("CREATE TABLE t (x)");
  const std::string done = "sql: transaction has already been committed or rolled back";
  Transaction tx;
  ASSERT_TRUE(db_->Begin(&tx).ok());
  ASSERT_TRUE(tx.Commit().ok());
  Statement* s = nullptr;
  std::int64_t v = 0;
  EXPECT_EQ(tx.Rollback().text(), done);
  EXPECT_EQ(tx.Commit().text(), done);
  EXPECT_EQ(tx.Prepare("INSERT INTO t VALUES (1)", &s).text(), done);
  EXPECT_EQ(tx.QueryInt64("SELECT 1", &v).text(), done);

  ASSERT_TRUE(db_->Begin(&tx).ok());
  ASSERT_TRUE(tx.Rollback().ok());
  EXPECT_EQ(tx.Rollback().text(), done);
  EXPECT_EQ(Transaction().Commit().text(), done);
}

TEST_F(DatabaseTest, UnfinishedTransactionIsRolledBack) {
  MustExec("CREATE TABLE t (x)");
  const auto insert_one = [](Transaction& tx) {
    Statement* s = nullptr;
    ASSERT_TRUE(tx.Prepare("INSERT INTO t VALUES (1)", &s).ok());
    ASSERT_TRUE(s->Execute({}).ok());
  };
  {
    Transaction tx;
    ASSERT_TRUE(db_->Begin(&tx).ok());
    insert_one(tx);
  }
  Transaction tx;
  ASSERT_TRUE(db_->Begin(&tx).ok());
  insert_one(tx);
  // open_count ends at 2, so this Begin takes a new connection while the replaced transaction
  // still holds its own; only then is the old one rolled back and returned.
  ASSERT_TRUE(db_->Begin(&tx).ok());  // replacing an active transaction rolls it back
  ASSERT_TRUE(tx.Commit().ok());
  EXPECT_EQ(MustInt("SELECT count(*) FROM t"), 0);
  // Both connections went back: the replaced transaction's as well.
  EXPECT_EQ(db_->open_count(), 2u);
  EXPECT_EQ(db_->idle_count(), 2u);
}

TEST_F(DatabaseTest, FailedCommitIsRolledBack) {
  // Foreign keys are switched on for the one pooled connection, which Begin takes again: a
  // deferred violation then fails COMMIT and leaves SQLite's transaction open.
  MustExec(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (p REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
  Transaction tx;
  ASSERT_TRUE(db_->Begin(&tx).ok());
  Statement* insert = nullptr;
  ASSERT_TRUE(tx.Prepare("INSERT INTO child VALUES (?)", &insert).ok());
  ASSERT_TRUE(insert->Execute(Args{"5"}).ok());
  // After the failed COMMIT the transaction counts as done, as the next line checks.
  EXPECT_EQ(tx.Commit().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(tx.Rollback().text(), "sql: transaction has already been committed or rolled back");
  // Rolled back on the spot, so the connection went back to the pool in autocommit mode.
  EXPECT_EQ(db_->open_count(), 1u);
  EXPECT_EQ(db_->idle_count(), 1u);
  EXPECT_EQ(MustInt("SELECT count(*) FROM child"), 0);
}

// The reader stands on a row and keeps its lock, so COMMIT waits out the 5000 ms busy timeout
// before it fails; 4500 leaves room for timer slack. After the failure the insert of 3 is gone,
// and the count stays 2.
TEST_F(DatabaseTest, CommitBlockedByAReaderFailsAfterTheBusyTimeout) {
  MustExec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)");
  Transaction tx;
  ASSERT_TRUE(db_->Begin(&tx).ok());
  Statement* insert = nullptr;
  ASSERT_TRUE(tx.Prepare("INSERT INTO t VALUES (3)", &insert).ok());
  ASSERT_TRUE(insert->Execute({}).ok());
  RowSet reader;  // holds the shared lock while it stands on its first row
  ASSERT_TRUE(db_->Query("SELECT x FROM t", {}, &reader).ok());
  std::vector<ValueRef> row;
  ASSERT_TRUE(reader.Next(row));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tx.Commit().text(), "database is locked");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  reader.Close();
  EXPECT_EQ(MustInt("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(tx.Rollback().text(), "sql: transaction has already been committed or rolled back");
}

// A plain Begin takes no write lock, so another handle can still start BEGIN IMMEDIATE. kImmediate
// takes the write lock at Begin, and the raw handle, which has no busy timeout set, fails at once
// until the rollback releases that lock.
TEST_F(DatabaseTest, ImmediateTransactionTakesTheWriteLockAtBegin) {
  MustExec("CREATE TABLE t (x)");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  // Reports whether the other handle could take the write lock, and gives it back at once when it
  // could.
  const auto other_can_write = [&] {
    const bool ok =
        sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return ok;
  };
  Transaction tx;
  ASSERT_TRUE(db_->Begin(&tx).ok());
  EXPECT_TRUE(other_can_write());
  ASSERT_TRUE(tx.Rollback().ok());
  ASSERT_TRUE(db_->Begin(&tx, TxMode::kImmediate).ok());
  EXPECT_FALSE(other_can_write());
  ASSERT_TRUE(tx.Rollback().ok());
  EXPECT_TRUE(other_can_write());
}

// A transaction that writes far more pages than SQLite's default cache of about 2 MB holds
// keeps them in memory with TxCache::kHoldWrites, so that a reader on another connection still
// reads the committed rows; with the default cache the pages go to the file early, under the
// exclusive lock, and shut the reader out. Either way the connection goes back to the pool
// with its default cache size.
TEST_F(DatabaseTest, HoldWritesTransactionLeavesReadersReading) {
  MustExec("CREATE TABLE t (x); INSERT INTO t VALUES ('committed')");
  const std::int64_t default_cache = MustInt("PRAGMA cache_size");
  ASSERT_EQ(db_->open_count(), 1u);  // the connection that Begin takes again below
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> reader(raw, &sqlite3_close);
  // A short timeout makes the read fail quickly in the locked case.
  sqlite3_busy_timeout(reader.get(), 100);
  // Returns row 1's text, or SQLite's error message when preparing or stepping fails.
  const auto read_committed = [&]() -> std::string {
    sqlite3_stmt* raw_stmt = nullptr;
    if (sqlite3_prepare_v2(reader.get(), "SELECT x FROM t WHERE rowid = 1", -1, &raw_stmt,
                           nullptr) != SQLITE_OK) {
      return sqlite3_errmsg(reader.get());
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw_stmt, &sqlite3_finalize);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return sqlite3_errmsg(reader.get());
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  };

  struct Case {
    TxCache cache;
    bool commit;
    const char* read;  // what the reader gets while the transaction is open
  } const cases[] = {
      {TxCache::kHoldWrites, true, "committed"},
      {TxCache::kHoldWrites, false, "committed"},
      {TxCache::kDefault, false, "database is locked"},
  };
  // Expected row count: 1 at the start plus 4000 per committed case; only the first case commits,
  // so it reaches 4001.
  std::int64_t rows = 1;
  for (const Case& c : cases) {
    const std::string label = std::string(c.cache == TxCache::kHoldWrites ? "hold" : "default") +
                              (c.commit ? " commit" : " roll-back");
    {
      Transaction tx;
      ASSERT_TRUE(db_->Begin(&tx, TxMode::kImmediate, c.cache).ok()) << label;
      Statement* insert = nullptr;
      // 16 MB of rows: eight times the default cache, well within the raised one.
      ASSERT_TRUE(tx.Prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                             "WHERE i < 4000) INSERT INTO t SELECT randomblob(4000) FROM n",
                             &insert)
                      .ok());
      ASSERT_TRUE(insert->Execute({}).ok()) << label;
      // The read runs while the transaction is still open; the closing brace of this scope
      // destroys tx, which rolls back the cases that did not commit.
      EXPECT_EQ(read_committed(), c.read) << label;
      if (c.commit) {
        ASSERT_TRUE(tx.Commit().ok()) << label;
        rows += 4000;
      }
    }
    // The same single connection comes back each time, with its cache size restored.
    EXPECT_EQ(db_->open_count(), 1u) << label;
    EXPECT_EQ(MustInt("PRAGMA cache_size"), default_cache) << label;
    EXPECT_EQ(MustInt("SELECT count(*) FROM t"), rows) << label;
  }
}

// Close shuts the idle connection at once (2 to 1 open) and refuses new work; the connection still
// in use stays counted until its row set closes it.
TEST_F(DatabaseTest, ClosedHandleRefusesOperations) {
  RowSet in_use;
  ASSERT_TRUE(db_->Query("SELECT 1", {}, &in_use).ok());
  MustExec("SELECT 1");  // a second connection, idle afterwards
  EXPECT_EQ(db_->open_count(), 2u);
  EXPECT_TRUE(db_->Close().ok());
  EXPECT_EQ(db_->open_count(), 1u);
  EXPECT_EQ(db_->idle_count(), 0u);

  const std::string closed = "sql: database is closed";
  RowSet rows;
  Transaction tx;
  std::int64_t v = 0;
  EXPECT_EQ(db_->Exec("SELECT 1").text(), closed);
  EXPECT_EQ(db_->QueryInt64("SELECT 1", &v).text(), closed);
  EXPECT_EQ(db_->Query("SELECT 1", {}, &rows).text(), closed);
  EXPECT_EQ(db_->Begin(&tx).text(), closed);
  in_use.Close();
  EXPECT_EQ(db_->open_count(), 0u);
  EXPECT_EQ(db_->idle_count(), 0u);
}

// 4096 bytes of 'x' carry no SQLite header; the unchanged file size shows that the failed
// operation neither truncated nor overwrote the file.
TEST_F(DatabaseTest, FileThatIsNotADatabase) {
  std::ofstream(path_) << std::string(4096, 'x');
  std::int64_t v = 0;
  EXPECT_EQ(db_->QueryInt64("SELECT count(*) FROM sqlite_schema", &v).text(),
            "file is not a database");
  EXPECT_EQ(std::filesystem::file_size(path_), 4096u);
}

// Open touches no file, so it succeeds for a directory that does not exist; the first Exec then
// fails with SQLITE_CANTOPEN and the system's error number, formatted into the message.
TEST(DatabaseOpenTest, UnopenablePathCarriesTheSystemMessage) {
  testing::TempDir dir;
  std::unique_ptr<Database> db;
  ASSERT_TRUE(Database::Open("sqlite3", dir.file("missing/test.db"), &db).ok());
  const DbError err = db->Exec("SELECT 1");
  // The system's own code and text: ENOENT on POSIX, ERROR_PATH_NOT_FOUND on Windows.
  EXPECT_NE(err.system_errno(), 0);
  EXPECT_EQ(err.text(),
            "unable to open database file: " + platform::SystemErrorText(err.system_errno()));
  EXPECT_EQ(err.code(), SQLITE_CANTOPEN);
  EXPECT_EQ(db->open_count(), 0u);

  // The next operation tries again.
  std::filesystem::create_directory(dir.path() / "missing");
  // Nothing of the failed open is kept, so once the directory exists the next Exec opens the file.
  EXPECT_TRUE(db->Exec("SELECT 1").ok());
}

// Four threads each append 25 ids as the current max plus one. Because the immediate Begin takes
// the write lock before the max is read, no two threads read the same max, so the ids run from 1
// to 100 with no unique-key failures. Each thread writes only its own failures slot.
TEST_F(DatabaseTest, ConcurrentAppendsNumberAtomicallyInImmediateTransactions) {
  MustExec("CREATE TABLE p (id INTEGER UNIQUE PRIMARY KEY)");
  constexpr int kThreads = 4;
  constexpr int kAppends = 25;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAppends; ++i) {
        Transaction tx;
        std::int64_t last = 0;
        Statement* insert = nullptr;
        DbError err = db_->Begin(&tx, TxMode::kImmediate);
        if (err.ok()) err = tx.QueryInt64("SELECT coalesce(max(id), 0) FROM p", &last);
        if (err.ok()) err = tx.Prepare("INSERT INTO p VALUES (?)", &insert);
        // next is built even after a failure, but it is used only when every earlier step
        // succeeded.
        const std::string next = std::to_string(last + 1);
        if (err.ok()) err = insert->Execute(Args{next});
        if (err.ok()) err = tx.Commit();
        if (!err.ok()) {
          failures[t] = err.text();
          return;
        }
        RowSet rows;  // readers run beside the writers
        std::vector<ValueRef> row;
        if (db_->Query("SELECT id FROM p", {}, &rows).ok()) {
          // Reading to the end lets the row set close itself and return its connection before the
          // next append.
          while (rows.Next(row)) {
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(MustInt("SELECT count(*) FROM p"), kThreads * kAppends);
  EXPECT_EQ(MustInt("SELECT max(id) FROM p"), kThreads * kAppends);
  // After the threads finish, every open connection is idle and at most two remain.
  EXPECT_LE(db_->idle_count(), 2u);
  EXPECT_EQ(db_->open_count(), db_->idle_count());
}

}  // namespace
}  // namespace telemetry
