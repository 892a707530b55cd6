#include "handlers/requests/csv_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;
using Table = std::vector<std::vector<std::string>>;

// Every record of `body`, or failure when the cursor stops broken. The count of the checking
// pass must agree either way.
std::optional<Table> Read(std::string_view body) {
  CsvCursor cursor(body);
  Table out;
  CsvCursor::Step step;
  while ((step = cursor.Next()) == CsvCursor::Step::kRecord) {
    auto& row = out.emplace_back();
    for (std::string_view field : cursor.fields()) row.emplace_back(field);
  }
  const std::optional<std::size_t> count = CountCsvRecords(body);
  if (step == CsvCursor::Step::kBroken) {
    EXPECT_FALSE(count) << "count " << *count;
    return std::nullopt;
  }
  EXPECT_EQ(count, out.size());
  return out;
}

// Printable form of a body or a field, so a failing case names itself.
std::string Show(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "<LF>";
    } else if (c == '\r') {
      out += "<CR>";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "<";
      out += hex[c >> 4];
      out += hex[c & 15];
      out += ">";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Show(const std::optional<Table>& table) {
  if (!table) return "failure";
  std::string out;
  for (const auto& record : *table) {
    out += "{";
    for (const auto& field : record) out += "[" + Show(field) + "]";
    out += "}";
  }
  return out;
}

struct Case {
  std::string_view body;
  std::optional<Table> want;
};

const std::optional<Table> kFails = std::nullopt;

TEST(CsvReaderTest, DialectCases) {
  const Case cases[] = {
      // Lines and records.
      {""sv, Table{}},
      {"\n\r\n\n\r"sv, Table{}},
      {"h1,h2"sv, Table{{"h1", "h2"}}},
      {"h1,h2\n1,2"sv, Table{{"h1", "h2"}, {"1", "2"}}},
      {"h1,h2\r\n1,2\r\n"sv, Table{{"h1", "h2"}, {"1", "2"}}},
      {"h1,h2\n1,2\n"sv, Table{{"h1", "h2"}, {"1", "2"}}},
      {"a,b\r"sv, Table{{"a", "b"}}},
      {"a,b\r\r"sv, Table{{"a", "b\r"}}},
      {"a\rb,c\n"sv, Table{{"a\rb", "c"}}},
      {"h\n\n\r\n1"sv, Table{{"h"}, {"1"}}},
      {"h\n  \n1"sv, Table{{"h"}, {""}, {"1"}}},
      {"h\n1\n\r"sv, Table{{"h"}, {"1"}}},
      {"h1,h2\n1,2\n "sv, Table{{"h1", "h2"}, {"1", "2"}, {""}}},
      // Leading white space and empty fields.
      {" a,\tb , "sv, Table{{"a", "b ", ""}}},
      {"a,\rb\n"sv, Table{{"a", "b"}}},
      {"a,b,\n"sv, Table{{"a", "b", ""}}},
      {",\n"sv, Table{{"", ""}}},
      // Quoted fields.
      {" \"x,1\",y"sv, Table{{"x,1", "y"}}},
      {"\" x\""sv, Table{{" x"}}},
      {"\"a\"\"b\""sv, Table{{"a\"b"}}},
      {"\"\""sv, Table{{""}}},
      {"\"\"\"\""sv, Table{{"\""}}},
      {"\"l1\r\nl2\",x\n"sv, Table{{"l1\nl2", "x"}}},
      {"\"l1\n l2\""sv, Table{{"l1\n l2"}}},
      // Syntax errors fail the whole body.
      {"\"a\" ,b"sv, kFails},
      {"\"a\"b"sv, kFails},
      {"\"a\"\rb"sv, kFails},
      {"\"a\"\r"sv, Table{{"a"}}},
      {"a\"b"sv, kFails},
      {"ab\""sv, kFails},
      {"\"ab"sv, kFails},
      {"h\n1\n\"x"sv, kFails},
      // Field counts are not compared; nothing is special but comma, quote and line end.
      {"a,b\n1\n1,2,3"sv, Table{{"a", "b"}, {"1"}, {"1", "2", "3"}}},
      {"#h;x,y\n#1"sv, Table{{"#h;x", "y"}, {"#1"}}},
      {"\xEF\xBB\xBFh1,h2\n1,2"sv, Table{{"\xEF\xBB\xBFh1", "h2"}, {"1", "2"}}},
      {"\xEF\xBB\xBF\"h1\",h2\n1,2"sv, kFails},
      {"a\0b,c\xFF"sv, Table{{"a\0b"s, "c\xFF"}}},
      {"\xC2\xA0"
       "a,\xA0"
       "b"sv,
       Table{{"a",
              "\xA0"
              "b"}}},
      // Beyond the list above: CR CR LF inside quotes keeps one CR, a quoted field may hold an
      // empty line, white space after the last quote of a record is an error even at the line
      // end, and an open quote at a final LF or final CR still fails.
      {"\"a\r\r\nb\""sv, Table{{"a\r\nb"}}},
      {"\"a\n\nb\",c\n"sv, Table{{"a\n\nb", "c"}}},
      {"\"a\" \n"sv, kFails},
      {"\"a\n"sv, kFails},
      {"\"a\n\r"sv, kFails},
      {"\"a\"\"\r"sv, kFails},
      // Every Unicode white space character is skipped, U+FEFF and U+200B are not.
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
       "\xE2\x81\x9F\xE3\x80\x80\v\f\"q\""sv,
       Table{{"q"}}},
      {"\xEF\xBB\xBF"
       "a,\xE2\x80\x8B"
       "b"sv,
       Table{{"\xEF\xBB\xBF"
              "a",
              "\xE2\x80\x8B"
              "b"}}},
      // A white space character cut short by the line end is data.
      {"\xE2\x80"sv, Table{{"\xE2\x80"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(Read(c.body)), Show(c.want)) << "body: " << Show(c.body);
  }
}

TEST(CsvReaderTest, ReadsLinesMuchLongerThanAnyBuffer) {
  std::string body = "h\n";
  const std::string long_field(5 * 4096 + 7, 'x');
  body += long_field + ",\"" + long_field + "\n" + long_field + "\"\n";
  CsvCursor cursor(body);
  ASSERT_EQ(cursor.Next(), CsvCursor::Step::kRecord);
  ASSERT_EQ(cursor.Next(), CsvCursor::Step::kRecord);
  ASSERT_EQ(cursor.fields().size(), 2u);
  EXPECT_EQ(cursor.fields()[0], long_field);
  EXPECT_EQ(cursor.fields()[1], long_field + "\n" + long_field);
  EXPECT_EQ(cursor.Next(), CsvCursor::Step::kEnd);
  EXPECT_EQ(CountCsvRecords(body), 2u);
}

// Plain values are views into the body; unescaped ones live in the cursor, stay valid for their
// whole record, and are not mixed up when the next record reuses their storage.
TEST(CsvReaderTest, FieldsViewTheBodyOrTheCursorForTheirRecord) {
  const std::string body =
      "a,\"b\",\"c\"\"d\",\"e\ne\",\"\"\"\"\n"
      "\"x\"\"\",\"longer than any short string \"\"buffer\"\"\",\"y\"\"\"\n";
  const auto in_body = [&](std::string_view f) {
    return f.data() >= body.data() && f.data() + f.size() <= body.data() + body.size();
  };
  CsvCursor cursor(body);
  ASSERT_EQ(cursor.Next(), CsvCursor::Step::kRecord);
  const auto first = cursor.fields();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_TRUE(in_body(first[0]));
  EXPECT_TRUE(in_body(first[1]));
  EXPECT_FALSE(in_body(first[2]));
  EXPECT_EQ(first[2], "c\"d");
  EXPECT_EQ(first[3], "e\ne");
  EXPECT_EQ(first[4], "\"");

  ASSERT_EQ(cursor.Next(), CsvCursor::Step::kRecord);
  const auto second = cursor.fields();
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0], "x\"");
  EXPECT_EQ(second[1], "longer than any short string \"buffer\"");
  EXPECT_EQ(second[2], "y\"");
  EXPECT_EQ(cursor.Next(), CsvCursor::Step::kEnd);
  EXPECT_EQ(cursor.Next(), CsvCursor::Step::kEnd);
}

// Records before a syntax error come out as they are reached; from the error on the cursor
// stays broken, and the checking pass refuses the whole body.
TEST(CsvReaderTest, BrokenStaysBroken) {
  const std::string body = "h\n1\n2\"\n3\n";
  CsvCursor cursor(body);
  EXPECT_EQ(cursor.Next(), CsvCursor::Step::kRecord);
  EXPECT_EQ(cursor.Next(), CsvCursor::Step::kRecord);
  EXPECT_EQ(cursor.fields()[0], "1");
  EXPECT_EQ(cursor.Next(), CsvCursor::Step::kBroken);
  EXPECT_EQ(cursor.Next(), CsvCursor::Step::kBroken);
  EXPECT_EQ(CountCsvRecords(body), std::nullopt);
}

}  // namespace
}  // namespace telemetry
