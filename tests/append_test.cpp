#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "handlers/requests/catalogue.hpp"
#include "handlers/requests/handlers.hpp"
#include "handlers/requests/insert_record.hpp"
#include "helpers/database/database.hpp"
#include "helpers/database/schema.hpp"
#include "helpers/spool/spool.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "test_support.hpp"

namespace telemetry {
namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr std::string_view kScanError =
    "\nsql: Scan error on column index 0, name \"CURRENTPACKETID\": converting NULL to int is "
    "unsupported";

std::string Summary(int rows, std::int64_t first) {
  return "\nCSV data appended successfully. Inserted " + std::to_string(rows) +
         " new rows, re-assigned PacketIDs starting from " + std::to_string(first) + ".";
}

struct Reply {
  http::RecordingResponseWriter w;
  std::string out;  // what the handler printed
};

class AppendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SetupDatabaseSchema(db_).ok()); }

  Reply Send(http::Request& r, Database& db) {
    Reply reply;
    ::testing::internal::CaptureStdout();
    AppendTelemetryCSV(reply.w, r, db);
    reply.out = ::testing::internal::GetCapturedStdout();
    return reply;
  }
  Reply Post(std::string body, std::string method = "POST") {
    http::Request r(std::move(method), "/appendTelemetryCSV", std::move(body));
    return Send(r, db_);
  }
  // A request whose body cannot be read as a whole.
  Reply PostFailingBody(http::BodyStatus status) {
    http::Request r;
    r.Set("POST", "/appendTelemetryCSV", "/appendTelemetryCSV", 11,
          [status](spool::Buffer&) { return status; });
    return Send(r, db_);
  }

  // Every value of the result, as its storage class and its text.
  Rows Query(const std::string& sql) {
    RowSet rows;
    const DbError err = db_.Query(sql, {}, &rows);
    EXPECT_TRUE(err.ok()) << sql << ": " << err.text();
    Rows out;
    std::vector<ValueRef> row;
    while (rows.Next(row)) {
      auto& cells = out.emplace_back();
      for (const ValueRef& v : row) {
        switch (v.kind) {
          case ValueKind::kNull:
            cells.push_back("null");
            break;
          case ValueKind::kInteger:
          case ValueKind::kBool:
            cells.push_back("i:" + std::to_string(v.integer));
            break;
          case ValueKind::kReal:
            cells.push_back("r:" + std::to_string(v.real));
            break;
          default:
            cells.push_back("t:" + std::string(v.bytes));
        }
      }
    }
    EXPECT_TRUE(rows.error().ok()) << sql << ": " << rows.error().text();
    return out;
  }
  // The six per-packet tables, whole.
  Rows Dump() {
    Rows all;
    for (const TelemetrySchema& t : telemetrySchemas) {
      all.push_back({std::string(t.table)});
      for (auto& row : Query("SELECT * FROM " + std::string(t.table) + " ORDER BY PacketID")) {
        all.push_back(row);
      }
    }
    return all;
  }
  std::vector<std::string> PacketIds(std::string_view table) {
    std::vector<std::string> ids;
    for (auto& row : Query("SELECT PacketID FROM " + std::string(table) + " ORDER BY PacketID")) {
      ids.push_back(row[0]);
    }
    return ids;
  }

  ::telemetry::testing::TempDir dir_;
  Database db_{dir_.file("database.db")};
};

TEST(HeaderNamesColumnTest, SimpleCaseFoldingOneCharacterForOne) {
  struct Case {
    std::string_view header;
    std::string_view column;
    bool want;
  };
  const Case cases[] = {
      {"Gas", "Gas", true},
      {"gAS", "Gas", true},
      {"Gas ", "Gas", false},
      {"Ga", "Gas", false},
      {"", "Gas", false},
      {"Aero_DragCoefficient", "Aero_DragCoeffcient", false},
      {"aero_dragcoeffcient", "Aero_DragCoeffcient", true},
      {"Bra\xE2\x84\xAA"
       "e",
       "Brake", true},  // Kelvin sign
      {"\xE2\x84\xAA", "k", true},
      {"\xC5\xBFteer", "Steer", true},  // long s
      {"Ga\xC5\xBF", "Gas", true},
      {"G\xC3\xA1s", "Gas", false},  // only ASCII variants match
      {"\xC4\xB1", "i", false},      // dotless i is no simple variant
      {"Ga\xC5", "Gas", false},      // cut-off character
      {"G\xC1\xA1s", "Gas", false},  // overlong form of a
      {"\xE0\x81\x8B", "k", false},  // overlong forms of K and k
      {"\xF0\x80\x81\xAB", "k", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeaderNamesColumn(c.header, c.column), c.want) << c.header << " vs " << c.column;
  }
}

// The catalogue must name exactly the tables and columns that a fresh database has.
TEST_F(AppendTest, CatalogueEqualsTheCreatedSchema) {
  Rows keyed = Query(
      "SELECT m.name FROM sqlite_schema m WHERE m.type = 'table' AND EXISTS "
      "(SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'PacketID') ORDER BY m.rowid");
  std::vector<std::string> tables;
  std::size_t names = 0;
  std::set<std::string_view> distinct;
  for (const TelemetrySchema& t : telemetrySchemas) {
    tables.push_back("t:" + std::string(t.table));
    std::vector<std::string> want;
    for (std::string_view c : t.columns) {
      want.push_back("t:" + std::string(c));
      distinct.insert(c);
    }
    names += t.columns.size();
    std::vector<std::string> got;
    for (auto& row :
         Query("SELECT name FROM pragma_table_info('" + std::string(t.table) + "') ORDER BY cid")) {
      got.push_back(row[0]);
    }
    EXPECT_EQ(got, want) << t.table;
    EXPECT_EQ(t.columns.front(), "PacketID");
  }
  std::vector<std::string> keyed_names;
  for (auto& row : keyed) keyed_names.push_back(row[0]);
  EXPECT_EQ(keyed_names, tables);
  EXPECT_EQ(names, 146u);
  EXPECT_EQ(distinct.size(), 141u);
}

// All 141 names, two rows, on a fresh database: numbering from 1, every value stored by its
// column's affinity, the replies and the printed lines exact.
TEST_F(AppendTest, StoresEveryCatalogueColumnByAffinity) {
  std::string header, row1, row2;
  std::vector<std::string> header_names;
  for (const TableDef& t : SchemaTables()) {
    if (!t.per_packet) continue;
    for (const ColumnDef& c : t.columns) {
      if (c.name == "PacketID" && !header.empty()) continue;
      std::string value = c.decl == "REAL" ? "-1.5e3" : c.decl == "TEXT" ? "12:00:01" : "3";
      if (c.name == "Steer") value = "n/a";  // does not read as a number
      const bool first = header.empty();
      header += (first ? "" : ",") + std::string(c.name);
      row1 += (first ? "" : ",") + (c.name == "PacketID" ? std::string("999") : value);
      row2 += (first ? "" : ",") + (c.name == "PacketID" ? std::string() : value);
    }
  }
  Reply reply = Post(header + "\n" + row1 + "\r\n" + row2 + "\n");

  EXPECT_EQ(reply.w.status(), 200);
  EXPECT_EQ(reply.w.body(), Summary(2, 1));
  EXPECT_EQ(reply.w.status_writes(), 1);
  EXPECT_EQ(reply.w.body_writes(), 1);
  EXPECT_FALSE(reply.w.header().Get("Content-Type"));
  EXPECT_EQ(reply.out, std::string(kScanError) + "\nCurrent PacketID: 0" + Summary(2, 1) + "\n");

  for (const TableDef& t : SchemaTables()) {
    if (!t.per_packet) continue;
    std::string sql = "SELECT PacketID";
    std::vector<std::string> want = {""};
    for (const ColumnDef& c : t.columns) {
      sql += ", typeof(" + std::string(c.name) + ")";
      const bool integer = c.decl != "REAL" && c.decl != "TEXT";
      want.push_back(c.name == "Steer" || c.decl == "TEXT" ? "t:text"
                     : integer                             ? "t:integer"
                                                           : "t:real");
    }
    Rows rows = Query(sql + " FROM " + std::string(t.name) + " ORDER BY PacketID");
    ASSERT_EQ(rows.size(), 2u) << t.name;
    for (int i = 0; i < 2; ++i) {
      want[0] = "i:" + std::to_string(i + 1);
      EXPECT_EQ(rows[i], want) << t.name;
    }
  }
  EXPECT_EQ(Query("SELECT Steer, Gear, Gas FROM DriverInputs WHERE PacketID = 2"),
            (Rows{{"t:n/a", "i:3", "r:-1500.000000"}}));
}

TEST_F(AppendTest, NumbersOnFromTheHighestStoredPacket) {
  ASSERT_TRUE(db_.Exec("INSERT INTO PacketInfo (PacketID) VALUES (41);").ok());
  Reply reply = Post("PacketID,Gas\n41,0.1\nx,0.2\n,0.3\n");
  EXPECT_EQ(reply.w.status(), 200);
  EXPECT_EQ(reply.w.body(), Summary(3, 42));
  EXPECT_EQ(reply.out, "\nCurrent PacketID: 41" + Summary(3, 42) + "\n");
  EXPECT_EQ(PacketIds("PacketInfo"), (std::vector<std::string>{"i:41", "i:42", "i:43", "i:44"}));
  EXPECT_EQ(Query("SELECT PacketID, Gas FROM DriverInputs ORDER BY PacketID"),
            (Rows{{"i:42", "r:0.100000"}, {"i:43", "r:0.200000"}, {"i:44", "r:0.300000"}}));
  for (std::string_view t : {"CarState", "ACState", "TireInfo", "TireState"}) {
    EXPECT_EQ(PacketIds(t), (std::vector<std::string>{"i:42", "i:43", "i:44"})) << t;
  }
}

// Header cells match with letter case ignored and go into the statement as spelt; an empty cell
// leaves its column null, a quoted blank is kept; rows with different filled columns each get
// the statement that fits them.
TEST_F(AppendTest, MatchesHeadersAndLeavesEmptyCellsOut) {
  Reply reply = Post(
      "PacketID,gas,BRAKE,gEaR,LapTime,Gas \n"
      ",0.5,,4,9,7\n"
      ",,0.25,\" \",9,7\n"
      ",0.75,,,9,7\n");
  ASSERT_EQ(reply.w.status(), 200) << reply.w.body();
  EXPECT_EQ(Query("SELECT PacketID, Gas, Brake, Gear, Steer FROM DriverInputs ORDER BY PacketID"),
            (Rows{{"i:1", "r:0.500000", "null", "i:4", "null"},
                  {"i:2", "null", "r:0.250000", "t: ", "null"},
                  {"i:3", "r:0.750000", "null", "null", "null"}}));
  EXPECT_EQ(Query("SELECT count(*) FROM LapInfo"), (Rows{{"i:0"}}));
}

// Values that had to be unescaped (doubled quotes, line ends inside quotes) are stored as
// read, each with its own row, though the reader reuses their storage from row to row.
TEST_F(AppendTest, StoresUnescapedValuesRowByRow) {
  Reply reply = Post(
      "PacketID,\"PacketDatetime\",Gas\n"
      ",\"a\"\"b\",0.5\n"
      ",\"first line\r\nsecond line, longer than a short string\",\"0.25\"\n"
      ",\"c\"\"\",0.75\n");
  ASSERT_EQ(reply.w.status(), 200) << reply.w.body();
  EXPECT_EQ(reply.w.body(), Summary(3, 1));
  EXPECT_EQ(Query("SELECT PacketID, PacketDatetime FROM PacketInfo ORDER BY PacketID"),
            (Rows{{"i:1", "t:a\"b"},
                  {"i:2", "t:first line\nsecond line, longer than a short string"},
                  {"i:3", "t:c\""}}));
  EXPECT_EQ(Query("SELECT Gas FROM DriverInputs ORDER BY PacketID"),
            (Rows{{"r:0.500000"}, {"r:0.250000"}, {"r:0.750000"}}));
}

// A header cell spelt other than exactly "PacketID" is an ordinary column: its own cell becomes
// the key in every table, while the summary still counts from the highest stored packet.
TEST_F(AppendTest, PacketIdInOtherLettersKeepsTheCell) {
  Reply reply = Post("packetid,Gas\n7,0.5\n9,0.25\n");
  ASSERT_EQ(reply.w.status(), 200) << reply.w.body();
  EXPECT_EQ(reply.w.body(), Summary(2, 1));
  EXPECT_EQ(Query("SELECT PacketID, Gas FROM DriverInputs ORDER BY PacketID"),
            (Rows{{"i:7", "r:0.500000"}, {"i:9", "r:0.250000"}}));
  EXPECT_EQ(PacketIds("TireState"), (std::vector<std::string>{"i:7", "i:9"}));
}

// A client that stored the largest key itself leaves no number to give: an append whose rows
// take the number as their key is refused whole instead of numbering on with negative (wrapped)
// packet numbers. Rows keyed by their own cell still store, and a row's field count is checked
// first.
TEST_F(AppendTest, NoPacketNumberLeftAfterTheLargestKey) {
  ASSERT_EQ(Post("packetid,Gas\n9223372036854775806,0.5\n").w.status(), 200);
  Reply last = Post("PacketID,Gas\n,0.25\n");
  ASSERT_EQ(last.w.status(), 200) << last.w.body();
  EXPECT_EQ(last.w.body(), Summary(1, 9223372036854775807));

  const std::string kNoNumber =
      "No packet number left: PacketID 9223372036854775807 is already stored";
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::vector<std::string> ids;  // DriverInputs' keys afterwards
  };
  const std::vector<std::string> stored = {"i:9223372036854775806", "i:9223372036854775807"};
  std::vector<std::string> with_own_keys = {"i:-5", "i:3"};
  with_own_keys.insert(with_own_keys.end(), stored.begin(), stored.end());
  const Case cases[] = {
      {"PacketID,Gas\n,0.75\n,1\n", 500, kNoNumber, stored},
      {"PacketID,Gas\n0,0.5,9\n", 400, "Row 2 column count does not match header", stored},
      {"PacketID,Gas\n0,0.5\n", 500, kNoNumber, stored},
      {"packetid,Gas\n-5,0.5\n3,0.25\n", 200, Summary(2, std::numeric_limits<std::int64_t>::min()),
       with_own_keys},
      {"packetid,Gas\n8,0.5\n9\n", 400, "Row 3 column count does not match header", with_own_keys},
      {"PacketID,Gas\n,1\n", 500, kNoNumber, with_own_keys},
  };
  for (const Case& c : cases) {
    Reply reply = Post(c.body);
    EXPECT_EQ(reply.w.status(), c.status) << c.body;
    EXPECT_EQ(reply.w.body(), c.status == 200 ? c.reply : c.reply + "\n") << c.body;
    EXPECT_EQ(PacketIds("DriverInputs"), c.ids) << c.body;
  }
}

// A column named twice takes two places as long as its table has room for them, row by row.
TEST_F(AppendTest, DuplicateHeaderCells) {
  Reply reply = Post("PacketID,Gas,GAS,LapID,lapid,PacketDatetime\n,0.5,0.5,1,,x\n");
  ASSERT_EQ(reply.w.status(), 200) << reply.w.body();
  EXPECT_EQ(Query("SELECT Gas FROM DriverInputs"), (Rows{{"r:0.500000"}}));
  EXPECT_EQ(Query("SELECT LapID, PacketDatetime FROM PacketInfo"), (Rows{{"i:1", "t:x"}}));
}

TEST_F(AppendTest, MethodOtherThanPostTouchesNothing) {
  Database untouched(dir_.file("other.db"));
  http::Request r("post", "/appendTelemetryCSV", "PacketID\n1\n");
  Reply reply = Send(r, untouched);
  EXPECT_EQ(reply.w.status(), 405);
  EXPECT_EQ(reply.w.body(), "Only POST method is allowed\n");
  EXPECT_EQ(reply.out, "");
  EXPECT_EQ(untouched.open_count(), 0u);
}

// Every refusal leaves the tables exactly as they were; those after the lookup print only its
// lines.
TEST_F(AppendTest, FailuresLeaveTheTablesUnchanged) {
  ASSERT_EQ(Post("PacketID,Gas,PacketDatetime\n,0.5,a\n").w.status(), 200);
  const Rows before = Dump();
  constexpr std::string_view kKelvinBrake =
      "Bra\xE2\x84\xAA"
      "e";
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"PacketID,Gas\n,1\n,0\"5\n", 400, "Failed to read CSV data from request body"},
      // Syntax is checked over the whole body before any row's field count.
      {"PacketID,Gas\n1\n,\"x", 400, "Failed to read CSV data from request body"},
      {"", 400, "CSV data must have header and at least one data row"},
      {"PacketID,Gas", 400, "CSV data must have header and at least one data row"},
      {"PacketID,Gas\n\n\r\n\n", 400, "CSV data must have header and at least one data row"},
      {"PacketID,Gas\n,1\n,2\n3\n,4\n", 400, "Row 4 column count does not match header"},
      {"PacketID," + std::string(kKelvinBrake) + "\n,0.5\n", 500,
       "Failed to prepare insert statement for table 'DriverInputs': table DriverInputs has no "
       "column named " +
           std::string(kKelvinBrake)},
      {"Gas\n0.5\n", 500,
       "Failed to prepare insert statement for table 'PacketInfo': near \")\": syntax error"},
      {"packetid,Gas\n5,0.5\n1,0.5\n", 500,
       "Failed to execute insert statement for table 'PacketInfo' in row 3: UNIQUE constraint "
       "failed: PacketInfo.PacketID"},
      {"packetid,Gas\n5,0.5\nabc,1\n", 500,
       "Failed to execute insert statement for table 'PacketInfo' in row 3: datatype mismatch"},
      {"PacketID,LapID,lapid,PacketDatetime\n,1,,x\n,1,2,x\n", 500,
       "Failed to build insert statement for table 'PacketInfo' in row 3: 4 values for its 3 "
       "columns"},
  };
  for (const Case& c : cases) {
    Reply reply = Post(c.body);
    EXPECT_EQ(reply.w.status(), c.status) << c.body;
    EXPECT_EQ(reply.w.body(), c.message + "\n") << c.body;
    EXPECT_EQ(reply.w.header().Get("Content-Type"), "text/plain; charset=utf-8") << c.body;
    EXPECT_EQ(reply.out, "\nCurrent PacketID: 1") << c.body;
    EXPECT_EQ(Dump(), before) << c.body;
  }

  Reply broken = PostFailingBody(http::BodyStatus::kBroken);
  EXPECT_EQ(broken.w.status(), 400);
  EXPECT_EQ(broken.w.body(), "Failed to read CSV data from request body\n");
  Reply too_large = PostFailingBody(http::BodyStatus::kTooLarge);
  EXPECT_EQ(too_large.w.status(), 413);
  EXPECT_EQ(too_large.w.body(), "Request body too large\n");
  EXPECT_EQ(Dump(), before);
}

// An append whose rows the disk cannot take with its headroom is refused before its commit, with
// nothing stored, where the commit would fail half-way; smaller ones still fit.
TEST_F(AppendTest, RowsTheDiskCannotHoldAre507AndStoreNothing) {
  struct SpoolReset {
    ~SpoolReset() { spool::Configure(".", {}); }
  } reset;
  ASSERT_EQ(Post("PacketID,Gas\n,0.5\n").w.status(), 200);
  const Rows before = Dump();
  // About 1.2 MB of rows; the body stays in memory.
  std::string large = "PacketID,PacketDatetime\n";
  for (int i = 0; i < 4000; ++i) large += "," + std::string(300, 'a' + i % 26) + "\n";

  // A disk of 64 MiB keeps 3.2 MiB free; 1 MiB more is free.
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  spool::Limits limits;
  limits.disk_space = ::telemetry::testing::ReadFakeDisk;
  spool::Configure(dir_.path().string(), limits);
  ::telemetry::testing::SetFakeDisk(64 * kMiB, spool::DiskHeadroom(64 * kMiB) + kMiB);

  Reply refused = Post(large);
  EXPECT_EQ(refused.w.status(), 507);
  EXPECT_EQ(refused.w.body(),
            "Insufficient storage: the server's disk is too full to store these rows\n");
  EXPECT_EQ(refused.w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(refused.w.header().Get("Retry-After"));
  EXPECT_EQ(refused.out, "\nCurrent PacketID: 1");
  EXPECT_EQ(Dump(), before);

  Reply small = Post("PacketID,Gas\n,0.25\n");
  EXPECT_EQ(small.w.status(), 200) << small.w.body();
  EXPECT_EQ(small.w.body(), Summary(1, 2));

  // The same rows fit a disk with room for them.
  ::telemetry::testing::SetFakeDisk(64 * kMiB, spool::DiskHeadroom(64 * kMiB) + 3 * kMiB);
  Reply fits = Post(large);
  EXPECT_EQ(fits.w.status(), 200) << fits.w.body();
  EXPECT_EQ(fits.w.body(), Summary(4000, 3));
}

// Another writer holding the write lock past the busy time-out keeps the transaction from
// beginning; a reader holding its lock keeps the commit from completing. Each waits out the
// time-out of five seconds.
TEST_F(AppendTest, LockedDatabaseFailsBeginAndCommit) {
  // No append, failed or not, leaves its raised page cache on the connection that it gives back,
  // which the next operation takes again.
  const auto cache_size = [this] {
    std::int64_t size = 0;
    EXPECT_TRUE(db_.QueryInt64("PRAGMA cache_size", &size).ok());
    return size;
  };
  const std::int64_t default_cache_size = cache_size();
  ASSERT_EQ(Post("PacketID,Gas\n,0.5\n").w.status(), 200);
  EXPECT_EQ(cache_size(), default_cache_size);
  const Rows before = Dump();
  {
    Database other(dir_.file("database.db"));
    Transaction writer;
    ASSERT_TRUE(other.Begin(&writer, TxMode::kImmediate).ok());
    Reply reply = Post("PacketID,Gas\n,0.25\n");
    EXPECT_EQ(reply.w.status(), 500);
    EXPECT_EQ(reply.w.body(), "Failed to begin transaction\n");
    EXPECT_EQ(cache_size(), default_cache_size);
  }
  {
    RowSet reader;
    ASSERT_TRUE(db_.Query("SELECT PacketID FROM PacketInfo", {}, &reader).ok());
    std::vector<ValueRef> row;
    ASSERT_TRUE(reader.Next(row));  // stopped on its row, it holds the shared lock
    Reply reply = Post("PacketID,Gas\n,0.25\n");
    EXPECT_EQ(reply.w.status(), 500);
    EXPECT_EQ(reply.w.body(), "Failed to commit transaction\n");
    EXPECT_EQ(cache_size(), default_cache_size);
  }
  EXPECT_EQ(Dump(), before);
}

// Overlapping appends, sent by eight clients through real sockets, are numbered one after
// another: all succeed, the packets run 1..N in every table, and each request's rows keep their
// order and stay together.
TEST_F(AppendTest, ConcurrentAppendsGetConsecutiveNumbers) {
  constexpr int kClients = 8;
  constexpr int kRows = 25;
  std::vector<int> statuses(kClients);
  std::vector<std::string> bodies(kClients);
  std::vector<std::optional<std::string>> content_types(kClients);
  ::testing::internal::CaptureStdout();
  {
    ::telemetry::testing::ServerGuard server(
        [this](http::ResponseWriter& w, http::Request& r) { AppendTelemetryCSV(w, r, db_); });
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::string body = "PacketID,PacketDatetime,Gas\n";
        for (int i = 0; i < kRows; ++i) {
          body += "," + std::to_string(c) + ":" + std::to_string(i) + ",0.5\n";
        }
        try {
          const ::telemetry::testing::HttpReply reply = ::telemetry::testing::Exchange(
              server.port(), "POST /appendTelemetryCSV HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body);
          statuses[c] = reply.status;
          bodies[c] = reply.body;
          content_types[c] = reply.header("Content-Type");
        } catch (const std::exception& e) {
          bodies[c] = e.what();  // the status stays 0
        }
      });
    }
  }
  ::testing::internal::GetCapturedStdout();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(statuses[c], 200) << bodies[c];

  constexpr int kTotal = kClients * kRows;
  std::vector<std::string> want;
  for (int id = 1; id <= kTotal; ++id) want.push_back("i:" + std::to_string(id));
  for (const TelemetrySchema& t : telemetrySchemas) EXPECT_EQ(PacketIds(t.table), want) << t.table;

  Rows rows = Query("SELECT PacketID, PacketDatetime FROM PacketInfo ORDER BY PacketID");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kTotal));
  for (int start = 0; start < kTotal; start += kRows) {
    const std::string tag = rows[start][1].substr(0, rows[start][1].find(':', 2) + 1);
    for (int i = 0; i < kRows; ++i) {
      EXPECT_EQ(rows[start + i][1], tag + std::to_string(i)) << "packet " << start + i + 1;
    }
    const int client = std::stoi(tag.substr(2));
    EXPECT_EQ(bodies[client], Summary(kRows, start + 1));
    EXPECT_EQ(content_types[client], "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace telemetry
