/*
 * Tests check the exact bytes that the JSON writer appends: reals, integers, escaped strings, and
 * the object keys of an ObjectLayout. Reals are checked two ways: against a fixed table, and
 * against ReferenceReal, which rebuilds the notation rule from std::to_chars scientific output,
 * over edge neighbours and about 600,000 generated values. ObjectLayout is driven by column names:
 * column(k) gives the input index of the k-th sorted name, and key(k) gives its quoted, escaped
 * key text. Document strings these calls together into a whole array of objects, the way the reply
 * body is written.
 */
#include "handlers/requests/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace telemetry::json {
namespace {

// One table row: a label for failure messages, the input value, and the exact text AppendReal must
// append.
struct RealCase {
  const char* what;
  double value;
  const char* written;
};

TEST(JsonWriterTest, RealsUseShortestDigitsAndSwitchNotationAt1eMinus6And1e21) {
  const RealCase cases[] = {
      {"two", 2.0, "2"},
      {"minus one eighth", -0.125, "-0.125"},
      {"nearest to 0.1", 0.1, "0.1"},
      {"nearest to one third", 1.0 / 3.0, "0.3333333333333333"},
      {"1e20", 1e20, "100000000000000000000"},
      {"largest below 1e21", std::nextafter(1e21, 0.0), "999999999999999900000"},
      {"1e21", 1e21, "1e+21"},
      {"nearest to 1e-6", 1e-6, "0.000001"},
      {"nearest to 1.5e-6", 1.5e-6, "0.0000015"},
      {"largest below 1e-6", std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {"nearest to 1.5e-7", 1.5e-7, "1.5e-7"},
      {"nearest to -2.5e-9", -2.5e-9, "-2.5e-9"},
      {"smallest positive", std::numeric_limits<double>::denorm_min(), "5e-324"},
      {"largest finite", DBL_MAX, "1.7976931348623157e+308"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      // Beyond the table: exponents carry no leading zeros, large ones keep all their digits.
      {"1e-7", 1e-7, "1e-7"},
      {"1e-10", 1e-10, "1e-10"},
      {"-1e21", -1e21, "-1e+21"},
      {"1e100", 1e100, "1e+100"},
      {"fraction with whole part", 123.456, "123.456"},
      {"whole with trailing zeros", 1500.0, "1500"},
      {"most negative finite", -DBL_MAX, "-1.7976931348623157e+308"},
  };
  // Each case starts from a non-empty string, so a writer that overwrote the buffer instead of
  // appending would fail.
  for (const RealCase& c : cases) {
    std::string out = "x";
    EXPECT_TRUE(AppendReal(out, c.value)) << c.what;
    EXPECT_EQ(out, std::string("x") + c.written) << c.what;
  }
}

// The notation rule by its definition: the shortest scientific digits, laid out plain for
// magnitudes in [1e-6, 1e21).
std::string ReferenceReal(double value) {
  // The longest shortest-scientific double, "-1.7976931348623157e+308", is 24 characters, so 32
  // bytes always fit.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  std::string_view text(sci, static_cast<std::size_t>(end - sci));
  const std::size_t e = text.find('e');
  // The text after 'e' is the decimal exponent with its sign, for example "-06" for 1.5e-6, which
  // parses to -6.
  const int exponent = std::stoi(std::string(text.substr(e + 1)));
  std::string digits;
  // Only the significant digits are kept; the sign and the decimal point are dropped, so 1.5e-6
  // yields "15".
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  std::string out = value < 0 ? "-" : "";
  const double magnitude = std::fabs(value);
  // Outside [1e-6, 1e21) the digits are laid out as d.ddd with an unpadded exponent, so 1.5e-7
  // becomes "1.5e-7" and 1e21 becomes "1e+21".
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    return out + std::to_string(std::abs(exponent));
  }
  // A negative exponent inside the plain range needs -exponent-1 leading zeros after "0.": digits
  // "15" with exponent -6 give "0.0000015".
  if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  // When every digit is in the whole part, zeros pad it to exponent+1 places: digits "15" with
  // exponent 3 give "1500".
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  // Otherwise the point falls after exponent+1 digits: digits "123456" with exponent 2 give
  // "123.456".
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Plain notation is written by a shorter path for most magnitudes; it must give the same bytes
// as the rule everywhere, at the edges of that path above all (1e-6, 2^53, 1e21).
TEST(JsonWriterTest, RealsMatchTheNotationRuleAcrossTheRange) {
  std::vector<double> values;
  // Each edge contributes its 64 nearest doubles on either side, to catch off-by-one switches at
  // the notation boundaries and at 2^53.
  for (double edge : {1e-6, 0x1p53, 1e21, 1e15, 1e16, 1e17, 1.0}) {
    double below = edge, above = edge;
    for (int i = 0; i < 64; ++i) {
      values.push_back(below = std::nextafter(below, 0.0));
      values.push_back(above = std::nextafter(above, 1e300));
    }
  }
  // A fixed seed keeps the generated values, and so any reported mismatch, the same on every run.
  std::mt19937_64 rng(18);
  for (int i = 0; i < 200000; ++i) {
    // Any bits; any mantissa over the plain range's exponents; few significant digits, as
    // telemetry has.
    std::uint64_t bits = rng();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    // rng() >> 11 leaves a mantissa of up to 53 bits, and the exponent offset rng() % 140 - 90
    // spans -90 through 49.
    values.push_back(
        std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 140) - 90));
    // Integers from -1000000 to 1000000 divided by 10^0 through 10^23 give short decimals such as
    // -0.125 or 42.5.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) /
                     std::pow(10.0, static_cast<int>(rng() % 24)));
  }
  int mismatches = 0;
  for (double v : values) {
    // Zeros are left to the table test above; infinities and NaN are covered by the failure test
    // below.
    if (!std::isfinite(v) || v == 0) continue;
    std::string out;
    ASSERT_TRUE(AppendReal(out, v));
    const std::string want = ReferenceReal(v);
    // Every mismatch is counted, but only the first five are printed, so a broad failure does not
    // flood the log.
    if (out != want && ++mismatches <= 5) {
      ADD_FAILURE() << "value " << std::hexfloat << v << ": wrote " << out << ", want " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(JsonWriterTest, InfinityAndNaNFailAndAppendNothing) {
  for (double v :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    // The prefix shows that a rejected value leaves the buffer exactly as it was.
    std::string out = "[1,";
    EXPECT_FALSE(AppendReal(out, v)) << v;
    EXPECT_EQ(out, "[1,");
  }
}

TEST(JsonWriterTest, IntegersCoverTheWholeSigned64BitRange) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},
      {-1, "-1"},
      {41, "41"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
  };
  // The int64 minimum is included because its magnitude has no positive int64 counterpart.
  for (const auto& [value, written] : cases) {
    std::string out;
    AppendInteger(out, value);
    EXPECT_EQ(out, written);
  }
}

struct StringCase {
  const char* what;
  std::string input;
  std::string written;  // without the surrounding quotes
};

TEST(JsonWriterTest, StringsAreEscapedByTheTable) {
  using namespace std::string_literals;
  const StringCase cases[] = {
      {"empty", "", ""},
      {"solidus, apostrophe and DEL unchanged", "a/b'c\x7f", "a/b'c\x7f"},
      {"controls in lower-case hex", "\x00\x1b\x1f\x0b\x01"s,
       "\\u0000\\u001b\\u001f\\u000b\\u0001"},
      {"short escapes", "\t\r\b\f\n", "\\t\\r\\b\\f\\n"},
      {"quote and backslash", "say \"a\\b\"", "say \\\"a\\\\b\\\""},
      {"HTML-safe three", "a&b<c>d", "a\\u0026b\\u003cc\\u003ed"},
      {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9z", "x\\u2028y\\u2029z"},
      {"U+2027 and U+202A are not escaped", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"multi-byte characters unchanged", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"U+10FFFF unchanged", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"lone 0xFF", "\xff", "\\ufffd"},
      {"lone continuation byte", "a\x80z", "a\\ufffdz"},
      {"overlong pair", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"truncated sequence then ASCII",
       "\xe2\x82"
       "A",
       "\\ufffd\\ufffdA"},
      {"truncated at the end", "a\xe2\x82", "a\\ufffd\\ufffd"},
      {"overlong four bytes", "\xf0\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"invalid lead, valid sequence after", "\xf8\xc3\xa9", "\\ufffd\xc3\xa9"},
  };
  for (const StringCase& c : cases) {
    std::string out;
    AppendString(out, c.input);
    EXPECT_EQ(out, "\"" + c.written + "\"") << c.what;
  }
}

TEST(JsonWriterTest, LayoutSortsNamesByUnsignedBytesAndKeepsTheLastDuplicate) {
  const std::vector<std::string> driver_inputs = {"PacketID", "Gas",       "Brake", "Steer",
                                                  "Clutch",   "Handbrake", "Gear"};
  // Columns come back in sorted name order, and column(k) maps each back to its position in
  // driver_inputs.
  ObjectLayout layout(driver_inputs);
  std::vector<std::string> names;
  for (std::size_t k = 0; k < layout.size(); ++k) names.push_back(driver_inputs[layout.column(k)]);
  EXPECT_EQ(names, (std::vector<std::string>{"Brake", "Clutch", "Gas", "Gear", "Handbrake",
                                             "PacketID", "Steer"}));
  // The first key has no leading comma; every later key carries one, so keys can be appended
  // directly after values.
  EXPECT_EQ(layout.key(0), "\"Brake\":");
  EXPECT_EQ(layout.key(1), ",\"Clutch\":");

  // Digits, capitals, underscore, small letters, then bytes from 0x80 (unsigned order); a prefix
  // comes first.
  const std::vector<std::string> mixed = {"\xc3\xa9", "z",       "FL_SlipRatio", "_",
                                          "1",        "FL_Slip", "FL_SlipAngle", "a"};
  ObjectLayout mixed_layout(mixed);
  names.clear();
  for (std::size_t k = 0; k < mixed_layout.size(); ++k) {
    names.push_back(mixed[mixed_layout.column(k)]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"1", "FL_Slip", "FL_SlipAngle", "FL_SlipRatio", "_",
                                             "a", "z", "\xc3\xa9"}));

  // Three distinct names occur here, so the layout has three columns, each bound to the last index
  // where its name appears.
  const std::vector<std::string> duplicated = {"b", "a", "b", "c", "a", "b"};
  ObjectLayout dup_layout(duplicated);
  ASSERT_EQ(dup_layout.size(), 3u);
  EXPECT_EQ(dup_layout.column(0), 4u);  // the last "a"
  EXPECT_EQ(dup_layout.column(1), 5u);  // the last "b"
  EXPECT_EQ(dup_layout.column(2), 3u);
  EXPECT_EQ(dup_layout.key(2), ",\"c\":");

  const std::vector<std::string> escaped = {"a<b"};
  EXPECT_EQ(ObjectLayout(escaped).key(0), "\"a\\u003cb\":");
}

// A document from rows whose columns are `names`, written as the reply body is.
using Cell = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
// Rows are indexed by input column, and cells are visited in layout order. A null cell writes
// null, and the other alternatives go to their matching writer.
std::string Document(const std::vector<std::string>& names,
                     const std::vector<std::vector<Cell>>& rows) {
  ObjectLayout layout(names);
  std::string out = "[";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Commas go only between rows, so an empty row list yields "[]" followed by a newline.
    if (r != 0) out.push_back(',');
    out.push_back('{');
    for (std::size_t k = 0; k < layout.size(); ++k) {
      out.append(layout.key(k));
      const Cell& cell = rows[r][layout.column(k)];
      if (std::holds_alternative<std::nullptr_t>(cell)) out.append("null");
      if (auto* i = std::get_if<std::int64_t>(&cell)) AppendInteger(out, *i);
      if (auto* d = std::get_if<double>(&cell)) {
        // A non-finite cell raises a test failure here but writes nothing, which would leave the
        // key without a value.
        EXPECT_TRUE(AppendReal(out, *d));
      }
      if (auto* s = std::get_if<std::string>(&cell)) AppendString(out, *s);
    }
    out.push_back('}');
  }
  out.append("]\n");
  return out;
}

// Whole reals such as 0.0 and 1.0 are written as "0" and "1", and the integer columns written by
// AppendInteger look the same. Only the cell type decides which writer runs.
TEST(JsonWriterTest, WorkedExamplesByteForByte) {
  EXPECT_EQ(Document({"PacketID", "Gas", "Brake", "Steer", "Clutch", "Handbrake", "Gear"},
                     {{std::int64_t{41}, 0.75, 0.0, -0.125, 1.0, 0.0, std::int64_t{3}},
                      {std::int64_t{42}, 1.0, 0.2, 0.0625, 1.0, 0.0, std::int64_t{4}}}),
            "[{\"Brake\":0,\"Clutch\":1,\"Gas\":0.75,\"Gear\":3,\"Handbrake\":0,\"PacketID\":41,"
            "\"Steer\":-0.125},{\"Brake\":0.2,\"Clutch\":1,\"Gas\":1,\"Gear\":4,\"Handbrake\":0,"
            "\"PacketID\":42,\"Steer\":0.0625}]\n");
  EXPECT_EQ(Document({"PacketID", "LapID", "PacketDatetime"},
                     {{std::int64_t{7}, nullptr, std::string("caf\xc3\xa9 <pit> & out\n")}}),
            "[{\"LapID\":null,\"PacketDatetime\":\"caf\xc3\xa9 \\u003cpit\\u003e \\u0026 out\\n\","
            "\"PacketID\":7}]\n");
  EXPECT_EQ(
      Document(
          {"PacketID", "ResetCount", "CollidedWith", "HeadlightsActive", "Ping", "SteerTorque"},
          {{std::int64_t{9}, std::int64_t{0}, std::int64_t{2}, std::int64_t{1}, 1e21, 1.5e-7}}),
      "[{\"CollidedWith\":2,\"HeadlightsActive\":1,\"PacketID\":9,\"Ping\":1e+21,"
      "\"ResetCount\":0,\"SteerTorque\":1.5e-7}]\n");
}

}  // namespace
}  // namespace telemetry::json
