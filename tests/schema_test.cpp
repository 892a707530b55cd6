/*
 * These tests check the schema that SetupDatabaseSchema creates, in two ways. One way compares the
 * script text from SchemaScript and the table definitions from SchemaTables against exact counts
 * and names. The other runs the setup against real SQLite files and reads sqlite_schema back
 * through ReadSchema, which keeps creation order, and Names, which picks out one entry type. The
 * cases cover a fresh or zero-byte file, a second run, tables that already exist, a run that fails
 * partway and then completes, and a file that is not a database.
 */
#include "helpers/database/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace telemetry {
namespace {

// (type, name, tbl_name, sql) of every schema entry, in creation order; sql is "" for NULL.
using SchemaRow = std::vector<std::string>;

std::vector<SchemaRow> ReadSchema(Database& db) {
  // Ordering by rowid gives the order in which SQLite created the entries.
  RowSet rows;
  EXPECT_TRUE(
      db.Query("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY rowid", {}, &rows)
          .ok());
  std::vector<SchemaRow> out;
  std::vector<ValueRef> row;
  while (rows.Next(row)) {
    SchemaRow r;
    for (const ValueRef& v : row) r.emplace_back(v.bytes);
    out.push_back(std::move(r));
  }
  // Next also stops on a failed step, so error() tells a short read apart from a finished one.
  EXPECT_TRUE(rows.error().ok()) << rows.error().text();
  return out;
}

std::vector<std::string> Names(const std::vector<SchemaRow>& schema, std::string_view type) {
  std::vector<std::string> names;
  for (const SchemaRow& r : schema) {
    // r[0] is the entry's type and r[1] its name.
    if (r[0] == type) names.push_back(r[1]);
  }
  return names;
}

// These are the tables in the script's creation order.
const std::vector<std::string> kAllTables = {"PacketInfo", "LapInfo", "SectorInfo", "DriverInputs",
                                             "CarState",   "ACState", "TireInfo",   "TireState"};

// SQLite stores the CREATE text as written, so these counts pin the script byte for byte,
// whitespace included. Any reformatting would change the stored schema.
TEST(SchemaScriptTest, LayoutIsExact) {
  const std::string_view script = SchemaScript();
  EXPECT_EQ(script.size(), 4478u);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 186);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\t'), 519);
  EXPECT_EQ(std::count(script.begin(), script.end(), ' '), 231);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\r'), 0);
  EXPECT_TRUE(std::all_of(script.begin(), script.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const std::string_view head =
      "\n\t\tCREATE TABLE IF NOT EXISTS PacketInfo (\n\t\t\tPacketID INTEGER UNIQUE PRIMARY "
      "KEY,\n\t\t\tLapID INTEGER,\n\t\t\tPacketDatetime TEXT\n\t\t);\n\n\t\tCREATE TABLE IF "
      "NOT EXISTS LapInfo (\n";
  EXPECT_EQ(script.substr(0, head.size()), head);
  EXPECT_TRUE(script.ends_with("\t\t\tRR_TyreContactNormalZ REAL\n\t\t);\n\t"));
}

TEST(SchemaScriptTest, TablesMatchTheDataModel) {
  const std::span<const TableDef> tables = SchemaTables();
  // widths[t] is the column count of kAllTables[t].
  const std::vector<std::size_t> widths = {3, 9, 7, 7, 28, 6, 21, 81};
  ASSERT_EQ(tables.size(), kAllTables.size());
  std::size_t per_packet_columns = 0;
  std::set<std::string> distinct;  // case-blind names across the per-packet tables
  const std::set<std::string_view> decls = {
      "INTEGER UNIQUE PRIMARY KEY", "INTEGER", "Integer", "BOOL", "REAL", "TEXT"};
  for (std::size_t t = 0; t < tables.size(); ++t) {
    EXPECT_EQ(tables[t].name, kAllTables[t]);
    EXPECT_EQ(tables[t].columns.size(), widths[t]) << tables[t].name;
    // A table is per-packet exactly when its first column is PacketID.
    EXPECT_EQ(tables[t].per_packet, tables[t].columns[0].name == "PacketID") << tables[t].name;
    for (const ColumnDef& c : tables[t].columns) {
      EXPECT_TRUE(decls.contains(c.decl)) << c.name;
      // Only the first column of each table except SectorInfo is the primary key. SectorInfo has
      // none, which is why it gets no autoindex later.
      EXPECT_EQ(c.decl == "INTEGER UNIQUE PRIMARY KEY",
                &c == &tables[t].columns[0] && tables[t].name != "SectorInfo")
          << c.name;
      if (!tables[t].per_packet) continue;
      ++per_packet_columns;
      std::string lower(c.name);
      // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      distinct.insert(lower);
    }
  }
  EXPECT_EQ(per_packet_columns, 146u);
  // The 146 per-packet columns fold to 141 case-blind names, so some names repeat across tables.
  EXPECT_EQ(distinct.size(), 141u);

  // The wheel tables follow their naming pattern.
  const char* const wheels[] = {"FL_", "FR_", "RL_", "RR_"};
  std::vector<std::string> tire_info = {"PacketID"};
  // Names run quantity by quantity, four wheels each in FL, FR, RL, RR order. TireInfo has 1 + 5*4
  // = 21 columns and TireState 1 + 17*4 + 4*3 = 81, matching widths.
  for (const char* q : {"Camber", "ToeIn", "TyreRadius", "TyreWidth", "RimRadius"}) {
    for (const char* w : wheels) tire_info.push_back(std::string(w) + q);
  }
  std::vector<std::string> tire_state = {"PacketID"};
  for (const char* q :
       {"TyreWear", "TyreVirtualMPH", "TyreDirtyLevel", "Slip", "SlipAngle", "SlipRatio", "NDSlip",
        "Load", "CoreTemperature", "TyreInsideTemperature", "TyreMiddleTemperature",
        "TyreOutsideTemperature", "TyreOptimumTemperature", "TemperatureMultiplier",
        "StaticPressure", "DynamicPressure", "SelfAligningTorque"}) {
    for (const char* w : wheels) tire_state.push_back(std::string(w) + q);
  }
  for (const char* w : wheels) {
    for (const char* axis : {"X", "Y", "Z"}) {
      tire_state.push_back(std::string(w) + "TyreContactNormal" + axis);
    }
  }
  const auto names_of = [](const TableDef& t) {
    std::vector<std::string> names;
    for (const ColumnDef& c : t.columns) names.emplace_back(c.name);
    return names;
  };
  EXPECT_EQ(names_of(tables[6]), tire_info);
  EXPECT_EQ(names_of(tables[7]), tire_state);
  // Names and declared types are compared exactly as the table definitions spell them.
  EXPECT_EQ(tables[4].columns[19].name, "Aero_DragCoeffcient");
  EXPECT_EQ(tables[5].columns[1].decl, "Integer");
  EXPECT_EQ(tables[5].columns[3].decl, "BOOL");
}

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("database.db");
    ASSERT_TRUE(Database::Open("sqlite3", path_, &db_).ok());
  }

  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Database> db_;
};

TEST_F(SchemaTest, FreshFileGetsEightTablesWithTheirKeptText) {
  // The setup runs once with no file and once with a zero-byte file, which SQLite opens as an
  // empty database.
  for (const bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "zero-byte file" : "missing file");
    // This removes the file left by the previous pass.
    std::filesystem::remove(path_);
    if (empty_file) std::ofstream{path_};
    ASSERT_TRUE(SetupDatabaseSchema(*db_).ok());
    const std::vector<SchemaRow> schema = ReadSchema(*db_);
    EXPECT_EQ(Names(schema, "table"), kAllTables);

    // SQLite keeps "CREATE TABLE " and the script's text from the name through ")".
    const std::string_view script = SchemaScript();
    std::vector<std::string> autoindexes;
    for (const SchemaRow& r : schema) {
      if (r[0] != "table") continue;
      // The offset 14 skips "IF NOT EXISTS " so the slice starts at the table name. The end takes
      // ")" but not ";". For PacketInfo this yields the exact text checked just below.
      const std::size_t from = script.find("IF NOT EXISTS " + r[1] + " (") + 14;
      const std::size_t to = script.find(");", from) + 1;
      EXPECT_EQ(r[3], "CREATE TABLE " + std::string(script.substr(from, to - from))) << r[1];
      // Each key column makes SQLite add sqlite_autoindex_<table>_1; SectorInfo, lacking one, gets
      // no index.
      if (r[1] != "SectorInfo") autoindexes.push_back("sqlite_autoindex_" + r[1] + "_1");
    }
    EXPECT_EQ(schema[0][3],
              "CREATE TABLE PacketInfo (\n\t\t\tPacketID INTEGER UNIQUE PRIMARY KEY,\n\t\t\tLapID "
              "INTEGER,\n\t\t\tPacketDatetime TEXT\n\t\t)");
    EXPECT_EQ(Names(schema, "index"), autoindexes);
    EXPECT_EQ(autoindexes.size(), 7u);
    // Eight tables plus seven autoindexes make 15 entries.
    EXPECT_EQ(schema.size(), 15u);  // no other index, view or trigger
    // The database is closed and reopened so the next pass removes a file that is not held open.
    db_->Close();
    ASSERT_TRUE(Database::Open("sqlite3", path_, &db_).ok());
  }
}

// The script's IF NOT EXISTS makes a second run leave both the schema and the rows as they were.
TEST_F(SchemaTest, RunningAgainChangesNothingAndKeepsRows) {
  ASSERT_TRUE(SetupDatabaseSchema(*db_).ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO PacketInfo VALUES (1, 2, 'now')").ok());
  const std::vector<SchemaRow> before = ReadSchema(*db_);
  ASSERT_TRUE(SetupDatabaseSchema(*db_).ok());
  EXPECT_EQ(ReadSchema(*db_), before);
  std::int64_t rows = 0;
  ASSERT_TRUE(db_->QueryInt64("SELECT count(*) FROM PacketInfo", &rows).ok());
  EXPECT_EQ(rows, 1);
}

TEST_F(SchemaTest, ExistingTablesKeepTheirOwnColumns) {
  // Table names ignore letter case, so "packetinfo" stands for PacketInfo.
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE packetinfo (a, b); CREATE TABLE CarState (PacketID INTEGER)").ok());
  ASSERT_TRUE(SetupDatabaseSchema(*db_).ok());
  const std::vector<SchemaRow> schema = ReadSchema(*db_);
  // The count of eight shows that "packetinfo" was taken as PacketInfo and not created a second
  // time.
  ASSERT_EQ(Names(schema, "table").size(), 8u);
  // The existing tables keep their own definitions; only the six missing tables are created.
  EXPECT_EQ(schema[0][3], "CREATE TABLE packetinfo (a, b)");
  EXPECT_EQ(schema[1][3], "CREATE TABLE CarState (PacketID INTEGER)");
}

TEST_F(SchemaTest, FailureLeavesEarlierTablesAndARerunCompletes) {
  // An index that takes a table's name makes that table's statement fail.
  ASSERT_TRUE(db_->Exec("CREATE TABLE other (x); CREATE INDEX DriverInputs ON other (x)").ok());
  // Statements run in script order and stop at the first failure, returning SQLite's message as
  // the text.
  EXPECT_EQ(SetupDatabaseSchema(*db_).text(), "there is already an index named DriverInputs");
  // The tables created before DriverInputs stay, since nothing rolls them back.
  EXPECT_EQ(Names(ReadSchema(*db_), "table"),
            (std::vector<std::string>{"other", "PacketInfo", "LapInfo", "SectorInfo"}));

  ASSERT_TRUE(db_->Exec("DROP INDEX DriverInputs").ok());
  ASSERT_TRUE(SetupDatabaseSchema(*db_).ok());
  // "other" plus the eight schema tables make nine.
  EXPECT_EQ(Names(ReadSchema(*db_), "table").size(), 9u);
}

TEST_F(SchemaTest, FileThatIsNotADatabaseIsLeftAlone) {
  const std::string junk(2048, '#');
  std::ofstream(path_) << junk;
  // The file has no SQLite header, so the setup returns SQLite's error text.
  EXPECT_EQ(SetupDatabaseSchema(*db_).text(), "file is not a database");
  std::ifstream in(path_);
  // The bytes are unchanged, so the setup wrote nothing to the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

}  // namespace
}  // namespace telemetry
