#include "handlers/requests/csv_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telemetry {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;
using Table = std::vector<std::vector<std::string>>;

std::optional<Table> Read(std::string_view body) {
  std::optional<CsvRecords> records = ReadCsv(body);
  if (!records) return std::nullopt;
  Table out;
  for (std::size_t i = 0; i < records->size(); ++i) {
    auto& row = out.emplace_back();
    for (std::string_view field : (*records)[i]) row.emplace_back(field);
  }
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
  std::optional<CsvRecords> records = ReadCsv(body);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  ASSERT_EQ((*records)[1].size(), 2u);
  EXPECT_EQ((*records)[1][0], long_field);
  EXPECT_EQ((*records)[1][1], long_field + "\n" + long_field);
}

TEST(CsvReaderTest, PlainFieldsViewTheBodyAndSurviveAMove) {
  const std::string body = "a,\"b\",\"c\"\"d\"\n";
  std::optional<CsvRecords> read = ReadCsv(body);
  ASSERT_TRUE(read);
  CsvRecords records = std::move(*read);
  read.reset();
  ASSERT_EQ(records.size(), 1u);
  const auto fields = records[0];
  ASSERT_EQ(fields.size(), 3u);
  const auto in_body = [&](std::string_view f) {
    return f.data() >= body.data() && f.data() + f.size() <= body.data() + body.size();
  };
  EXPECT_TRUE(in_body(fields[0]));
  EXPECT_TRUE(in_body(fields[1]));
  EXPECT_FALSE(in_body(fields[2]));
  EXPECT_EQ(fields[2], "c\"d");
}

}  // namespace
}  // namespace telemetry
