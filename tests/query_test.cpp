// The range query: reading the query string, and SqliteQuery against a real database file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/requests/handlers.hpp"
#include "handlers/requests/json_writer.hpp"
#include "handlers/requests/query_string.hpp"
#include "helpers/database/database.hpp"
#include "helpers/database/schema.hpp"
#include "helpers/spool/spool.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"
#include "main/routes.hpp"
#include "platform/file.hpp"
#include "test_support.hpp"

namespace telemetry {
namespace {

using http::RecordingResponseWriter;

// ---- Query string --------------------------------------------------------------------------

struct ParamCase {
  // Each case gives the raw text after "?" and the values expected for start, end and table. An
  // empty expected value covers three situations: a name that never appears, a piece that was
  // dropped, and a first value that was empty.
  const char* query;
  const char* start;
  const char* end;
  const char* table;
};

// Every slot starts as "stale", so an expected empty string proves that ReadQueryParams overwrites
// each slot even when the name is never found, rather than leaving the caller's old value there.
TEST(QueryStringTest, ReadsStartEndAndTableByTheRules) {
  const ParamCase cases[] = {
      {"", "", "", ""},
      {"start=1&end=2&table=CarState", "1", "2", "CarState"},
      {"table=CarState&start=1&table=TireState&start=9", "1", "", "CarState"},  // first wins
      {"start=&start=3", "", "", ""},       // an empty first value still wins
      {"start=1;x&end=2", "", "2", ""},     // ";" drops the whole piece
      {"start=%zz&start=3", "3", "", ""},   // broken escape drops only that piece
      {"start=%4&start=4", "4", "", ""},    // "%" with one digit
      {"start=5%&end=6", "", "6", ""},      // "%" at the very end
      {"st%zzart=1&start=2", "2", "", ""},  // broken escape in the name
      {"table=Car+State&end=%2B1", "", "+1", "Car State"},
      {"table=%4a%4A%3d%26", "", "", "JJ=&"},     // hex in either case; "=" after the first
      {"%73tart=7&en%64=8", "7", "8", ""},        // names are decoded too
      {"Start=1&START=2&start=3", "3", "", ""},   // names are case-sensitive
      {"&&start&end=&table=x=y", "", "", "x=y"},  // empty pieces; a name alone is empty
  };
  // The position of a name here decides its slot in values: slot 0 is start, slot 1 is end, slot 2
  // is table.
  static constexpr std::string_view kNames[] = {"start", "end", "table"};
  for (const ParamCase& c : cases) {
    std::string values[3] = {"stale", "stale", "stale"};
    ReadQueryParams(c.query, kNames, values);
    EXPECT_EQ(values[0], c.start) << c.query;
    EXPECT_EQ(values[1], c.end) << c.query;
    EXPECT_EQ(values[2], c.table) << c.query;
  }
  // A name asked for twice gets the same first value both times.
  static constexpr std::string_view kTwice[] = {"a", "a"};
  // Both slots ask for "a", and each must get "1", the first value, so a lookup does not consume a
  // piece that a later slot could still match.
  std::string twice[2];
  ReadQueryParams("a=1&a=2", kTwice, twice);
  EXPECT_EQ(twice[0], "1");
  EXPECT_EQ(twice[1], "1");
  std::string nul_value[1];
  static constexpr std::string_view kTable[] = {"table"};
  // %00 decodes to a NUL byte that stays inside the value. The expected string is built with an
  // explicit length of 3, because the plain char-pointer constructor would stop at the NUL and
  // give "a".
  ReadQueryParams("table=a%00b", kTable, nul_value);
  EXPECT_EQ(nul_value[0], std::string("a\0b", 3));
}

// ---- The handler ---------------------------------------------------------------------------

// Every byte but letters and digits percent-escaped, so that any text reaches the handler whole.
std::string Escape(std::string_view text) {
  // Maps a value from 0 to 15 to its uppercase hex digit. A space (0x20) becomes "%20" and '+'
  // becomes "%2B", so a plus reaches the handler as a plus and not as a space.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes above 127 positive, so c >> 4 always indexes kHex
  // within 0 to 15 and never goes negative.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Calls the handler directly with a GET request and a recording writer, with no socket or router
// involved. The writer is returned so the test can inspect status, headers and body.
RecordingResponseWriter Query(Database& db, const std::string& target) {
  http::Request r("GET", target);
  RecordingResponseWriter w;
  SqliteQuery(w, r, db);
  return w;
}

// An error reply is the message plus one newline, sent as UTF-8 plain text with nosniff. The
// context is printed on failure so that it shows which case broke.
void ExpectErrorReply(RecordingResponseWriter w, int status, const std::string& text,
                      const std::string& context) {
  EXPECT_EQ(w.status(), status) << context;
  EXPECT_EQ(w.body(), text + "\n") << context;
  EXPECT_EQ(w.header().Get("Content-Type").value_or(""), "text/plain; charset=utf-8") << context;
  EXPECT_EQ(w.header().Get("X-Content-Type-Options").value_or(""), "nosniff") << context;
}

// Besides status and content type, the document must arrive in exactly one Write call, so a
// handler that wrote row by row would fail here even if the bytes matched.
void ExpectDocument(RecordingResponseWriter w, const std::string& document,
                    const std::string& context) {
  EXPECT_EQ(w.status(), 200) << context;
  EXPECT_EQ(w.header().Get("Content-Type").value_or(""), "application/json") << context;
  EXPECT_EQ(w.body_writes(), 1) << context;
  EXPECT_EQ(w.body(), document) << context;
}

// The PacketID of every object in a reply body, in order.
std::vector<long long> PacketIds(const std::string& body) {
  // Captures the digits after each "PacketID": key, allowing a leading minus. As a function-local
  // static it is compiled once. A body of [{"PacketID":3},{"PacketID":-1}] gives {3, -1}.
  static const std::regex kPacketId("\"PacketID\":(-?[0-9]+)");
  std::vector<long long> ids;
  for (std::sregex_iterator it(body.begin(), body.end(), kPacketId), end; it != end; ++it) {
    ids.push_back(std::stoll((*it)[1].str()));
  }
  return ids;
}

// gtest builds a new fixture for each test, so each test gets its own temporary directory and a
// fresh database with the schema, and rows from one test never reach another.
class SqliteQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ is declared before db_, so it is built first and destroyed last: the database handle
    // goes away before its directory is removed.
    db_ = std::make_unique<Database>(dir_.file("database.db"));
    const DbError err = SetupDatabaseSchema(*db_);
    // A fatal assertion in SetUp keeps the test body from running on a database without its
    // schema.
    ASSERT_TRUE(err.ok()) << err.text();
  }

  void Exec(std::string_view sql) {
    const DbError err = db_->Exec(sql);
    // The SQL text is printed next to the error, so a failing setup statement identifies itself.
    ASSERT_TRUE(err.ok()) << err.text() << "\n" << sql;
  }

  RecordingResponseWriter Get(const std::string& query) {
    return Query(*db_, "/sqliteQuery?" + query);
  }

  // DriverInputs rows 1 to 5; each row's Gear is ten times its PacketID.
  void AddFiveDriverInputs() {
    // Values are positional and Gear is the seventh column. Other tests here show the order
    // PacketID, Gas, Brake, Steer, Clutch, Handbrake, Gear.
    Exec(
        "INSERT INTO DriverInputs VALUES (1,0,0,0,0,0,10),(2,0,0,0,0,0,20),(3,0,0,0,0,0,30),"
        "(4,0,0,0,0,0,40),(5,0,0,0,0,0,50);");
  }

  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(SqliteQueryTest, MissingOrEmptyParameterIs512WithoutTouchingTheDatabase) {
  // A handle on a path that cannot be opened: any use of it would turn into a 500.
  Database unusable(dir_.file("no-such-dir/database.db"));
  // After the query-string rules, each target leaves start, end or table missing or empty, so
  // every one must give 512.
  const char* const targets[] = {
      "/sqliteQuery",
      "/sqliteQuery?",
      "/sqliteQuery?end=2&table=DriverInputs",
      "/sqliteQuery?start=1&table=DriverInputs",
      "/sqliteQuery?start=1&end=2",
      "/sqliteQuery?start=&end=2&table=DriverInputs",
      "/sqliteQuery?start=1&end=2&table=",
      "/sqliteQuery?start=1;&end=2&table=DriverInputs",        // ";" piece dropped
      "/sqliteQuery?start=%g1&end=2&table=DriverInputs",       // broken escape piece dropped
      "/sqliteQuery?start=&start=1&end=2&table=DriverInputs",  // first value is empty
      "/sqliteQuery?Start=1&end=2&table=DriverInputs",         // names are case-sensitive
  };
  for (const char* target : targets) {
    ExpectErrorReply(Query(unusable, target), 512, "Missing start, end or table", target);
  }
  // A handle on an unopenable path that was never opened shows that the parameters are checked
  // before the database is first touched.
  EXPECT_EQ(unusable.open_count(), 0u);
}

TEST_F(SqliteQueryTest, ParametersAreReadByTheQueryStringRules) {
  AddFiveDriverInputs();
  struct Case {
    const char* query;
    std::vector<long long> ids;
  } const cases[] = {
      {"start=%zz&start=3&end=3&table=DriverInputs", {3}},       // broken piece skipped
      {"start=2&end=2&table=DriverInputs&table=CarState", {2}},  // first table wins
      {"start=2&end=2&table=Driver%49nputs", {2}},               // %49 is "I"
      {"start=%32&end=%33&table=DriverInputs&x=1;y", {2, 3}},    // escaped digits; ";" piece
  };
  // The Gear key is checked as well, so a case that read some other table with matching PacketIDs
  // would still fail.
  for (const Case& c : cases) {
    const RecordingResponseWriter w = Get(c.query);
    EXPECT_EQ(w.status(), 200) << c.query << "\n" << w.body();
    EXPECT_EQ(PacketIds(w.body()), c.ids) << c.query;
    EXPECT_NE(w.body().find("\"Gear\":"), std::string::npos) << "not DriverInputs: " << c.query;
  }
}

// The rows are 1 to 5. A numeric bound compares as a number, so 2.5 to 4.5 gives 3 and 4, and
// "2e0" counts as 2. A text bound sorts above every number, so end "abc" takes everything from
// start up, while start "abc" takes nothing.
TEST_F(SqliteQueryTest, BoundsCompareAsNumbersAndOtherTextAboveEveryNumber) {
  AddFiveDriverInputs();
  struct Case {
    const char* start;
    const char* end;
    std::vector<long long> ids;  // empty: 513
  } const cases[] = {
      {"1", "5", {1, 2, 3, 4, 5}},
      {"2.5", "4.5", {3, 4}},
      {"4", "abc", {4, 5}},  // non-numeric end: no upper limit
      {"-7", "1", {1}},
      {"2e0", "3", {2, 3}},
      {"abc", "5", {}},  // non-numeric start: above every number
      {"4", "2", {}},
      {"6", "100", {}},
  };
  for (const Case& c : cases) {
    // The bounds go through Escape so that '.', '-' and similar characters arrive as written. For
    // example, "-7" is sent as "%2D7" and decodes back to "-7".
    const std::string query =
        "start=" + Escape(c.start) + "&end=" + Escape(c.end) + "&table=DriverInputs";
    const RecordingResponseWriter w = Get(query);
    // An empty id list stands for a range with no rows. The handler reports that as 513 with a
    // message, never as an empty array.
    if (c.ids.empty()) {
      ExpectErrorReply(w, 513, "No records found in the specified range", query);
    } else {
      EXPECT_EQ(w.status(), 200) << query;
      EXPECT_EQ(PacketIds(w.body()), c.ids) << query;
    }
  }
}

// The table value is percent-decoded before use: "+" becomes a space and %2B a plus, and the error
// shows the decoded name. "main.DriverInputs" is refused as one whole name. Tables that exist but
// lack a PacketID column fail on the column instead.
TEST_F(SqliteQueryTest, TableErrorsCarryTheDatabaseTextNamingTheValueAsSent) {
  struct Case {
    const char* table_param;  // as it stands in the query string
    const char* text;
  } const cases[] = {
      {"Nope", "no such table: Nope"},
      {"Driver+Inputs", "no such table: Driver Inputs"},
      {"Driver%2BInputs", "no such table: Driver+Inputs"},
      {"a%22b%22%22", "no such table: a\"b\"\""},
      {"main.DriverInputs", "no such table: main.DriverInputs"},
      {"LapInfo", "no such column: PacketID"},
      {"SectorInfo", "no such column: PacketID"},
      {"sectorinfo", "no such column: PacketID"},
  };
  for (const Case& c : cases) {
    const std::string query = std::string("start=1&end=2&table=") + c.table_param;
    // The database's own message is passed through as the body of a 500.
    ExpectErrorReply(Get(query), 500, c.text, query);
  }
}

// Any letter case finds the table, and the keys keep the schema's spelling. Keys come out in
// alphabetical order, not in column order.
TEST_F(SqliteQueryTest, TableNameInAnyLetterCaseReadsTheTableWithSchemaSpelling) {
  Exec("INSERT INTO DriverInputs VALUES (1,0.5,0,0,1,0,2);");
  const std::string expected =
      "[{\"Brake\":0,\"Clutch\":1,\"Gas\":0.5,\"Gear\":2,\"Handbrake\":0,\"PacketID\":1,"
      "\"Steer\":0}]\n";
  for (const char* table : {"DriverInputs", "driverinputs", "DRIVERINPUTS", "dRiVeRiNpUtS"}) {
    ExpectDocument(Get(std::string("start=1&end=1&table=") + table), expected, table);
  }
}

// Numbers are inserted as quoted text such as '0.75', yet the expected documents show JSON
// numbers, so the output follows what the column holds, not how the INSERT spelled it.
TEST_F(SqliteQueryTest, WorkedExamplesByteForByte) {
  Exec(
      "INSERT INTO DriverInputs (PacketID, Gas, Brake, Steer, Clutch, Handbrake, Gear) VALUES "
      "(41, '0.75', '0', '-0.125', '1', '0', '3'), (42, '1', '0.2', '0.0625', '1', '0', '4');"
      "INSERT INTO PacketInfo VALUES (7, NULL, 'café <pit> & out' || char(10));"
      "INSERT INTO ACState VALUES (9, '0', '2', '1', '1e21', '1.5e-7');");
  ExpectDocument(
      Get("start=41&end=42&table=DriverInputs"),
      "[{\"Brake\":0,\"Clutch\":1,\"Gas\":0.75,\"Gear\":3,\"Handbrake\":0,\"PacketID\":41,"
      "\"Steer\":-0.125},{\"Brake\":0.2,\"Clutch\":1,\"Gas\":1,\"Gear\":4,\"Handbrake\":0,"
      "\"PacketID\":42,\"Steer\":0.0625}]\n",
      "DriverInputs");
  ExpectDocument(Get("start=7&end=7&table=PacketInfo"),
                 "[{\"LapID\":null,\"PacketDatetime\":\"caf\xc3\xa9 \\u003cpit\\u003e \\u0026 "
                 "out\\n\",\"PacketID\":7}]\n",
                 "PacketInfo");
  // Text '1e21' comes out as 1e+21 with an explicit sign, while 1.5e-7 keeps its short form.
  ExpectDocument(Get("start=9&end=9&table=ACState"),
                 "[{\"CollidedWith\":2,\"HeadlightsActive\":1,\"PacketID\":9,\"Ping\":1e+21,"
                 "\"ResetCount\":0,\"SteerTorque\":1.5e-7}]\n",
                 "ACState");
}

TEST_F(SqliteQueryTest, ValuesGoOutByTheKindTheyWereStoredAs) {
  Exec(
      "INSERT INTO PacketInfo VALUES (1, 5, X'00FF41'), (2, NULL, X''), "
      "(3, 2.5, 'a' || char(0) || 'b'), (4, 'lap', CAST(X'C0AFEDA080' AS TEXT)), (5, -0.0, ''),"
      "(6, 9223372036854775807, CAST(X'E282' AS TEXT) || 'A');");
  ExpectDocument(
      Get("start=1&end=6&table=PacketInfo"),
      "[{\"LapID\":5,\"PacketDatetime\":\"\\u0000\\ufffdA\",\"PacketID\":1},"
      "{\"LapID\":null,\"PacketDatetime\":\"\",\"PacketID\":2},"
      "{\"LapID\":2.5,\"PacketDatetime\":\"a\\u0000b\",\"PacketID\":3},"
      "{\"LapID\":\"lap\",\"PacketDatetime\":\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\","
      "\"PacketID\":4},"
      "{\"LapID\":0,\"PacketDatetime\":\"\",\"PacketID\":5},"
      "{\"LapID\":9223372036854775807,\"PacketDatetime\":\"\\ufffd\\ufffdA\",\"PacketID\":6}]\n",
      "mixed kinds");
}

// In the expected document, a column declared boolean gives true for 3 and false for 0. The
// datetime text and the TIMESTAMP integer go out as stored, and their NULLs as null.
TEST_F(SqliteQueryTest, BooleanAndTimeColumnsOfAnOlderTable) {
  // A table made by something else with declared types that deliver booleans and times.
  Exec(
      "CREATE TABLE Legacy (PacketID INTEGER PRIMARY KEY, Flag boolean, At datetime, "
      "Stamp TIMESTAMP);"
      "INSERT INTO Legacy VALUES (1, 3, '2024-05-01 10:00:00', 1700000000), (2, 0, NULL, NULL);");
  ExpectDocument(Get("start=1&end=2&table=Legacy"),
                 "[{\"At\":\"2024-05-01 10:00:00\",\"Flag\":true,\"PacketID\":1,"
                 "\"Stamp\":1700000000},{\"At\":null,\"Flag\":false,\"PacketID\":2,"
                 "\"Stamp\":null}]\n",
                 "Legacy");
}

// 1e999 overflows a double, so Ping becomes infinite, which JSON cannot write. Whether that row
// comes after 1999 good rows or stands alone, the reply is only the 500 text, with no partial
// array.
TEST_F(SqliteQueryTest, InfiniteRealIs500NamingTheColumnAndTheRestStillReads) {
  // 2000 rows, the last holding a Ping of 1e999, which SQLite stores as an infinite real.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO ACState SELECT i, 0, 0, 0, i * 0.5, 0 FROM n;"
      "UPDATE ACState SET Ping = '1e999' WHERE PacketID = 2000;");
  ExpectErrorReply(Get("start=1&end=2000&table=ACState"), 500,
                   "Cannot encode column 'Ping' as JSON: value is infinite", "with the row");
  ExpectErrorReply(Get("start=2000&end=2000&table=ACState"), 500,
                   "Cannot encode column 'Ping' as JSON: value is infinite", "the row alone");

  // Without row 2000 everything encodes. Ping is i * 0.5, so the last row's Ping is 999.5.
  const RecordingResponseWriter w = Get("start=1&end=1999&table=ACState");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body_writes(), 1);
  EXPECT_EQ(PacketIds(w.body()).size(), 1999u);
  EXPECT_EQ(w.body().substr(0, 2), "[{");
  const std::string last_row =
      ",{\"CollidedWith\":0,\"HeadlightsActive\":0,\"PacketID\":1999,\"Ping\":999.5,"
      "\"ResetCount\":0,\"SteerTorque\":0}]\n";
  // Checked first so that the substr start below cannot wrap around to a huge offset on a short
  // body.
  ASSERT_GT(w.body().size(), last_row.size());
  EXPECT_EQ(w.body().substr(w.body().size() - last_row.size()), last_row);
}

// ---- Documents past the spool's threshold ------------------------------------------------

// Records a reply as RecordingResponseWriter does, and where a document came from: a buffer on
// disk is read back from its file, as the server sends it from there.
class DocumentWriter final : public http::ResponseWriter {
 public:
  // Header, status and plain writes go straight to the recording writer, so only WriteBuffer adds
  // anything.
  http::HeaderMap& header() override { return recorded_.header(); }
  void WriteHeader(int status) override { recorded_.WriteHeader(status); }
  void Write(std::string_view data) override { recorded_.Write(data); }
  // Counts buffer hand-offs and records where the last buffer lived. A memory buffer is written as
  // its bytes. A disk buffer is read whole from offset 0 of its descriptor, so a spilled document
  // is compared byte for byte with one built in memory.
  void WriteBuffer(spool::Buffer& body) override {
    ++buffer_writes_;
    on_disk_ = body.on_disk();
    if (!body.on_disk()) {
      Write(body.memory());
      return;
    }
    std::string bytes(body.size(), '\0');
    std::string error;
    // ReadAt fails rather than returning fewer bytes, so a spill file shorter than size() stops
    // the test here.
    ASSERT_TRUE(platform::ReadAt(body.fd(), 0, bytes.data(), bytes.size(), &error)) << error;
    Write(bytes);
  }

  const RecordingResponseWriter& recorded() const noexcept { return recorded_; }
  int buffer_writes() const noexcept { return buffer_writes_; }
  bool on_disk() const noexcept { return on_disk_; }

 private:
  RecordingResponseWriter recorded_;
  // Stays 0 when the handler answered with plain Write calls only, as error replies do.
  int buffer_writes_ = 0;
  bool on_disk_ = false;
};

class SqliteQuerySpoolTest : public SqliteQueryTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the schema exists before the rows are inserted.
    SqliteQueryTest::SetUp();
    // ACState rows 1 to 2000 (about 190 KB of document), and 2001 with an infinite Ping.
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2001) "
        "INSERT INTO ACState SELECT i, 0, 0, 0, i * 0.5, 0 FROM n;"
        "UPDATE ACState SET Ping = '1e999' WHERE PacketID = 2001;");
  }
  // Configure's limits persist beyond the call that sets them. Resetting them to the current
  // directory with default limits keeps one test's threshold out of the next.
  void TearDown() override { spool::Configure(".", {}); }

  // Documents past `threshold` bytes go to disk, in the test's directory, under `disk_budget`.
  void Limit(std::size_t threshold, std::uint64_t disk_budget = spool::kDiskBudget,
             const std::string& directory = "") {
    spool::Limits limits;
    limits.document_threshold = threshold;
    limits.disk_budget = disk_budget;
    // Headroom 0 means the real disk's free space never blocks a spill in these tests.
    limits.disk_headroom = 0;
    // An empty directory means the test's own TempDir, which is removed with the fixture.
    spool::Configure(directory.empty() ? dir_.path().string() : directory, limits);
  }
  // As Limit(), with `memory_budget` for all buffers in memory and, with `disk_full`, a disk of
  // 1 GiB with 1 MiB free, well within its headroom.
  void LimitDisk(std::size_t threshold, std::uint64_t disk_budget, std::size_t memory_budget,
                 bool disk_full) {
    spool::Limits limits;
    // Unlike Limit, this sets memory_threshold, leaving document_threshold at its default.
    limits.memory_threshold = threshold;
    limits.memory_budget = memory_budget;
    limits.disk_budget = disk_budget;
    if (disk_full) {
      // The free-space check reads the fake disk instead of the real one, and disk_headroom keeps
      // its default.
      limits.disk_space = testing::ReadFakeDisk;
      testing::SetFakeDisk(std::uint64_t{1} << 30, std::uint64_t{1} << 20);
    } else {
      limits.disk_headroom = 0;
    }
    spool::Configure(dir_.path().string(), limits);
  }

  // Same as Get, but the DocumentWriter shows whether the document went to disk.
  DocumentWriter Document(const std::string& query) {
    http::Request r("GET", "/sqliteQuery?" + query);
    DocumentWriter w;
    SqliteQuery(w, r, *db_);
    return w;
  }
};

TEST_F(SqliteQuerySpoolTest, DocumentPastTheThresholdContinuesOnDiskByteForByte) {
  // Runs under the limits left by TearDown or the defaults. A document of about 190 KB stays in
  // memory there, and its bytes must match Get's.
  const DocumentWriter in_memory = Document("start=1&end=2000&table=ACState");
  EXPECT_FALSE(in_memory.on_disk());
  ExpectDocument(in_memory.recorded(), Get("start=1&end=2000&table=ACState").body(), "memory");
  ASSERT_EQ(PacketIds(in_memory.recorded().body()).size(), 2000u);

  Limit(4096);
  const DocumentWriter spilled = Document("start=1&end=2000&table=ACState");
  EXPECT_TRUE(spilled.on_disk());
  EXPECT_EQ(spilled.buffer_writes(), 1);
  // The spilled document must equal the in-memory one byte for byte, delivered by one buffer
  // hand-off.
  ExpectDocument(spilled.recorded(), in_memory.recorded().body(), "on disk");
  // A document within the threshold stays in memory.
  const DocumentWriter small = Document("start=1&end=3&table=ACState");
  EXPECT_FALSE(small.on_disk());
  EXPECT_EQ(PacketIds(small.recorded().body()), (std::vector<long long>{1, 2, 3}));

  // The value that cannot be encoded comes after about 190 KB already on disk: still an error
  // reply alone, no part of the document.
  const DocumentWriter infinite = Document("start=1&end=2001&table=ACState");
  // No buffer was handed over and a single body write happened: the part already on disk is
  // dropped and only the error text goes out.
  EXPECT_EQ(infinite.buffer_writes(), 0);
  EXPECT_EQ(infinite.recorded().body_writes(), 1);
  ExpectErrorReply(infinite.recorded(), 500,
                   "Cannot encode column 'Ping' as JSON: value is infinite", "infinite");
}

// The writer's bytes go into a block of the thread's, then the document's memory, then its file
// through a block of the buffer's: wherever the threshold falls, within a row or within a long
// string, the reply is the same bytes as a document written into one string.
TEST_F(SqliteQuerySpoolTest, DocumentIsTheSameWhereverItsThresholdFalls) {
  // Three rows with strings of 360 KB of JSON each (escapes included), longer than either block.
  Exec(
      "CREATE TABLE Notes (PacketID INTEGER, Note TEXT, Value REAL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3) "
      "INSERT INTO Notes SELECT i, replace(printf('%.*c', 40000, 'x'), 'x', 'ab<' || char(233)), "
      "i * 0.25 FROM n;");
  // The expected document is built independently from the stored notes with json::AppendString and
  // AppendReal, with keys in alphabetical order, to compare against what the handler writes.
  RowSet rows;
  ASSERT_TRUE(db_->Query("SELECT Note FROM Notes ORDER BY PacketID", {}, &rows).ok());
  std::string expected = "[";
  std::vector<ValueRef> row;
  for (int id = 1; rows.Next(row); ++id) {
    if (id > 1) expected += ",";
    expected += "{\"Note\":";
    json::AppendString(expected, row[0].bytes);
    expected += ",\"PacketID\":" + std::to_string(id) + ",\"Value\":";
    json::AppendReal(expected, id * 0.25);
    expected += "}";
  }
  expected += "]\n";
  // Over 1 MiB, so every threshold in the cases falls inside the document.
  ASSERT_GT(expected.size(), std::size_t{1} << 20);

  struct Case {
    std::size_t threshold;
    bool on_disk;
  };
  // The default threshold keeps it in memory. 4096, one byte past 64 KiB, and 300001 fall inside
  // the first row's long string. A threshold equal to the document's size keeps it in memory,
  // while one byte less spills it, so only a document longer than the threshold goes to disk.
  for (const Case& c :
       {Case{spool::kDocumentThreshold, false}, Case{4096, true}, Case{(64 << 10) + 1, true},
        Case{300001, true}, Case{expected.size(), false}, Case{expected.size() - 1, true}}) {
    SCOPED_TRACE(c.threshold);
    Limit(c.threshold);
    const DocumentWriter w = Document("start=1&end=3&table=Notes");
    EXPECT_EQ(w.on_disk(), c.on_disk);
    EXPECT_EQ(w.recorded().status(), 200);
    EXPECT_EQ(w.recorded().body().size(), expected.size());
    EXPECT_TRUE(w.recorded().body() == expected);
  }
}

// A document that the disk cannot take, for want of space or of budget, stays in memory while
// the memory budget holds it, byte for byte; where neither holds it, the reply names the cause.
TEST_F(SqliteQuerySpoolTest, DiskThatCannotTakeTheDocumentLeavesItInMemoryOrRefusesIt) {
  const std::string query = "start=1&end=2000&table=ACState";
  // The reference document, built with no spool limits changed.
  const std::string whole = Get(query).body();
  ASSERT_EQ(PacketIds(whole).size(), 2000u);
  struct Case {
    std::string name;
    std::uint64_t disk_budget;
    bool disk_full;
    std::size_t memory_budget;
    int status;  // 200: the whole document, from memory
    std::string text;
    std::string retry_after;
  };
  const std::string kBusy = "Server is busy with other requests; try again later";
  const std::string kFull =
      "Insufficient storage: the server's disk is too full to hold this reply";
  // A 64 KiB disk budget or the fake full disk both keep the ~190 KB document off disk. The
  // default memory budget holds it and gives 200. With 128 KiB of memory it does not fit: a budget
  // shortage gives 503 with Retry-After 5, and a full disk gives 507 without one.
  const Case cases[] = {
      {"disk budget, memory holds it", 64 << 10, false, spool::kMemoryBudget, 200, "", ""},
      {"disk full, memory holds it", spool::kDiskBudget, true, spool::kMemoryBudget, 200, "", ""},
      {"disk budget, memory does not", 64 << 10, false, 128 << 10, 503, kBusy, "5"},
      {"disk full, memory does not", spool::kDiskBudget, true, 128 << 10, 507, kFull, ""},
  };
  for (const Case& c : cases) {
    LimitDisk(4096, c.disk_budget, c.memory_budget, c.disk_full);
    DocumentWriter w = Document(query);
    if (c.status == 200) {
      EXPECT_FALSE(w.on_disk()) << c.name;
      ExpectDocument(w.recorded(), whole, c.name);
    } else {
      ExpectErrorReply(w.recorded(), c.status, c.text, c.name);
      EXPECT_EQ(w.buffer_writes(), 0) << c.name;
    }
    // Checked in every case, so an unexpected Retry-After on 200 or 507 also fails.
    EXPECT_EQ(w.header().Get("Retry-After").value_or(""), c.retry_after) << c.name;
  }

  // The refused document gave its disk back: one that fits the budget goes out whole.
  LimitDisk(4096, 64 << 10, 0, false);
  const RecordingResponseWriter fits = Get("start=1&end=500&table=ACState");
  EXPECT_EQ(fits.status(), 200);
  EXPECT_EQ(PacketIds(fits.body()).size(), 500u);

  const std::string missing = dir_.file("missing");
  // The system's own text for the failure ("No such file or directory" on Linux).
  std::string system_text;
  // Makes the same failing call first, so the expected text carries whatever message this system
  // gives.
  ASSERT_EQ(platform::CreateTempFile(missing, &system_text), platform::kNoFile);
  Limit(4096, spool::kDiskBudget, missing);
  // A document past the threshold needs a file in the missing directory, so it fails with 500
  // naming that directory.
  ExpectErrorReply(Get("start=1&end=2000&table=ACState"), 500,
                   "cannot create a temporary file in " + missing + ": " + system_text,
                   "no directory");
  // Within the threshold no file is needed.
  EXPECT_EQ(Get("start=1&end=3&table=ACState").status(), 200);
}

// Everything that a write could change: the schema text and each table's row count.
std::string Snapshot(Database& db) {
  std::string snapshot;
  RowSet rows;
  // sqlite_schema lists tables, indexes and their SQL. Ordering by name makes two snapshots
  // comparable line by line.
  const DbError err =
      db.Query("SELECT type, name, sql FROM sqlite_schema ORDER BY name", {}, &rows);
  EXPECT_TRUE(err.ok()) << err.text();
  std::vector<ValueRef> row;
  std::vector<std::string> tables;
  while (rows.Next(row)) {
    // Joins every column with '|', so a changed definition or a new object changes the text.
    for (const ValueRef& v : row) snapshot.append(v.bytes).push_back('|');
    if (row[0].bytes == "table") tables.emplace_back(row[1].bytes);
    snapshot.push_back('\n');
  }
  for (const std::string& table : tables) {
    std::int64_t count = -1;
    // The names come from the schema itself, quoted so that any table name can be counted.
    EXPECT_TRUE(db.QueryInt64("SELECT count(*) FROM \"" + table + "\"", &count).ok());
    snapshot += table + "=" + std::to_string(count) + "\n";
  }
  return snapshot;
}

TEST_F(SqliteQueryTest, TableValuesCannotRunAnotherStatementOrWrite) {
  Exec(
      "INSERT INTO PacketInfo VALUES (1, 1, 'a');"
      "INSERT INTO DriverInputs VALUES (1, 0, 0, 0, 0, 0, 1);"
      "INSERT INTO CarState (PacketID, Fuel) VALUES (1, 10);"
      "INSERT INTO ACState VALUES (1, 0, 0, 0, 1, 0);"
      "INSERT INTO TireInfo (PacketID) VALUES (1);"
      "INSERT INTO TireState (PacketID) VALUES (1);"
      "INSERT INTO LapInfo (LapID) VALUES (1);");
  const std::string before = Snapshot(*db_);
  ASSERT_NE(before.find("CarState=1"), std::string::npos) << before;

  const char* const attempts[] = {
      "PacketInfo; DROP TABLE CarState; --",
      "PacketInfo WHERE 1=1; DELETE FROM PacketInfo --",
      "PacketInfo\" ; DROP TABLE \"CarState",
      "PacketInfo\"; DELETE FROM \"PacketInfo",
      "PacketInfo\" WHERE 0; INSERT INTO PacketInfo VALUES (99, 1, 'x'); --",
      "PacketInfo\" WHERE PacketID >= 0 UNION SELECT 1,2,3; UPDATE DriverInputs SET Gear = 9; --",
      "\"PacketInfo\"",
      "CarState\"\"; DROP TABLE CarState; --",
      "(SELECT 1); ATTACH DATABASE 'x.db' AS x; --",
      "PacketInfo`; DROP TABLE CarState; --",
      "[PacketInfo]; DROP TABLE CarState",
      "PacketInfo'; DROP TABLE CarState; --",
  };
  // Each attempt is percent-escaped so its quotes, semicolons and spaces arrive intact. The error
  // must name the whole value as one missing table, and the snapshot must not change.
  for (const char* table : attempts) {
    const std::string query = "start=0&end=100&table=" + Escape(table);
    ExpectErrorReply(Get(query), 500, std::string("no such table: ") + table, table);
    EXPECT_EQ(Snapshot(*db_), before) << table;
  }

  // A NUL byte ends the statement text early: still refused, still nothing written.
  static constexpr char kWithNul[] = "PacketInfo\0\"; DROP TABLE CarState; --";
  const std::string with_nul(kWithNul, sizeof kWithNul - 1);
  // Only the 500 status is checked here, since the error text may stop at the NUL.
  const RecordingResponseWriter w = Get("start=0&end=100&table=" + Escape(with_nul));
  EXPECT_EQ(w.status(), 500) << w.body();
  EXPECT_EQ(Snapshot(*db_), before);
}

// ---- Through the socket ---------------------------------------------------------------------

class SqliteQueryServerTest : public SqliteQueryTest {
 protected:
  // Builds the router with MakeRouter and sends one raw HTTP/1.1 GET over a real connection to
  // server.port(). The reply is returned parsed.
  testing::HttpReply Fetch(const std::string& query) {
    const http::Router router = MakeRouter(*db_);
    testing::ServerGuard server(
        [&router](http::ResponseWriter& w, http::Request& r) { router.ServeHTTP(w, r); });
    return testing::Exchange(server.port(),
                             "GET /sqliteQuery?" + query + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
};

TEST_F(SqliteQueryServerTest, WorkedExampleComesBackWithJsonContentType) {
  Exec(
      "INSERT INTO DriverInputs VALUES "
      "(41, 0.75, 0, -0.125, 1, 0, 3), (42, 1, 0.2, 0.0625, 1, 0, 4);");
  const testing::HttpReply reply = Fetch("start=41&end=42&table=DriverInputs");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
  // A reply this small comes with a Content-Length and no chunking.
  EXPECT_FALSE(reply.chunked);
  EXPECT_EQ(reply.body,
            "[{\"Brake\":0,\"Clutch\":1,\"Gas\":0.75,\"Gear\":3,\"Handbrake\":0,\"PacketID\":41,"
            "\"Steer\":-0.125},{\"Brake\":0.2,\"Clutch\":1,\"Gas\":1,\"Gear\":4,\"Handbrake\":0,"
            "\"PacketID\":42,\"Steer\":0.0625}]\n");
  EXPECT_EQ(reply.header("Content-Length").value_or(""), std::to_string(reply.body.size()));
}

TEST_F(SqliteQueryServerTest, LargeReplyIsChunkedAndWhole) {
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO DriverInputs SELECT i, i / 7.0, 0, 0, 1, 0, i % 6 FROM n;");
  const std::string query = "start=1&end=200&table=DriverInputs";
  // The handler's own output serves as the reference for the reply that travels through the
  // socket.
  RecordingResponseWriter direct = Get(query);
  // Makes sure the document is large enough to take the chunked path being tested.
  ASSERT_GT(direct.body().size(), 2048u);

  const testing::HttpReply reply = Fetch(query);
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
  EXPECT_TRUE(reply.chunked);
  // After de-chunking, the body must equal the direct handler's body exactly.
  EXPECT_EQ(reply.body, direct.body());
}

// 512 and 513 have no standard reason phrase, so the expected status lines read "status code 512"
// and "status code 513", with the usual error headers and body.
TEST_F(SqliteQueryServerTest, StatusLinesOf512And513CarryTheErrorReply) {
  struct Case {
    const char* query;
    const char* status_line;
    const char* body;
  } const cases[] = {
      {"start=1&end=2", "HTTP/1.1 512 status code 512", "Missing start, end or table\n"},
      {"start=1&end=2&table=DriverInputs", "HTTP/1.1 513 status code 513",
       "No records found in the specified range\n"},
  };
  for (const Case& c : cases) {
    const testing::HttpReply reply = Fetch(c.query);
    EXPECT_EQ(reply.status_line, c.status_line);
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(reply.body, c.body);
  }
}

}  // namespace
}  // namespace telemetry
