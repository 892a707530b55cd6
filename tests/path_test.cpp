// Path cleaning, percent coding and request-target splitting.
#include "http/path.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace telemetry::http {
namespace {

// Relative inputs gain a leading slash, "." and ".." segments resolve, ".." at the root is
// dropped, and a trailing slash survives except after a final "." or "..". Names such as "..." or
// ".a" stay as they are.
TEST(CleanPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"abc/def", "/abc/def"},
      {".", "/"},
      {"..", "/"},
      {"../../abc", "/abc"},
      {"/abc", "/abc"},
      {"/abc/", "/abc/"},
      {"abc/", "/abc/"},
      {"abc//def//ghi", "/abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc///", "/abc/"},
      {"abc/./def", "/abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "/abc"},
      {"/a/./", "/a/"},
      {"abc/def/ghi/../jkl", "/abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "/abc/jkl"},
      {"abc/def/..", "/abc"},
      {"abc/def/../..", "/"},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "/mno"},
      {"abc//./../def", "/def"},
      {"abc/../../././../def", "/def"},
      {"/x/../", "/"},
      {"//x/../y", "/y"},
      {"/a/../b/", "/b/"},
      {"/...", "/..."},
      {"/a/.../", "/a/.../"},
      {"/.a/..b/", "/.a/..b/"},
      {"/sqliteQuery", "/sqliteQuery"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << "input \"" << in << "\"";
  }
}

// Random paths over the bytes that matter: the result is canonical, and cleaning it again
// changes nothing.
TEST(CleanPath, ResultIsCanonical) {
  // A fixed seed gives the same 20000 inputs on every run, so a failure reproduces.
  std::mt19937 rng(12345);
  // Drawing from five characters makes '/' and '.' two fifths each and 'a' one fifth, so slashes
  // and dot segments come up often.
  const std::string alphabet = "/./a.";
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 11, so the empty input is among them.
    std::string in(rng() % 12, ' ');
    for (char& c : in) c = alphabet[rng() % alphabet.size()];
    const std::string out = CleanPath(in);
    SCOPED_TRACE("input \"" + in + "\" gave \"" + out + "\"");
    ASSERT_EQ(CleanPath(out), out);
    ASSERT_EQ(out.front(), '/');
    ASSERT_EQ(out.find("//"), std::string::npos);
    // Appending "/" lets the search also catch a final "/." or "/.." segment.
    ASSERT_EQ((out + "/").find("/./"), std::string::npos);
    ASSERT_EQ((out + "/").find("/../"), std::string::npos);
    // The root is exempt, and this also keeps in.back() from being read for an empty input, which
    // cleans to "/".
    if (out != "/") {
      ASSERT_EQ(out.back() == '/', in.back() == '/');
    }
  }
}

TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // Hex digits of either case decode, '+' stays literal, and %00 yields a NUL byte. A '%' without
  // two hex digits after it fails, so "%%41" fails on "%4".
  const std::vector<Case> cases = {
      {"", true, ""},         {"/plain", true, "/plain"}, {"/sqlit%65Query", true, "/sqliteQuery"},
      {"%2f%2F", true, "//"}, {"a+b", true, "a+b"},       {"%00", true, std::string(1, '\0')},
      {"%", false, ""},       {"%4", false, ""},          {"ab%4", false, ""},
      {"%zz", false, ""},     {"%%41", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(PercentDecode(c.in, &out), c.ok) << c.in;
    // On failure the output is not compared.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(EscapePath, KeepsPathBytesAndEscapesTheRest) {
  // Reserved characters such as space, '?', '#' and '%' become uppercase %XX escapes.
  EXPECT_EQ(EscapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(EscapePath("/AZaz09-_.~$&+,:;=@"), "/AZaz09-_.~$&+,:;=@");
  EXPECT_EQ(EscapePath("/\xff\x01"), "/%FF%01");
  std::string every;
  // Every byte value, escaped and decoded again, must come back unchanged.
  for (int b = 0; b < 256; ++b) every.push_back(static_cast<char>(b));
  std::string back;
  ASSERT_TRUE(PercentDecode(EscapePath(every), &back));
  EXPECT_EQ(back, every);
}

TEST(SplitTarget, Table) {
  struct Case {
    std::string target;
    bool ok;
    std::string prefix, path, query;
    bool has_query;
  };
  // The target is expected to be '/'-rooted, '*', or scheme "://" authority with the authority as
  // prefix. The query starts at the first '?', and has_query tells "/a?" from "/a". Empty,
  // relative, "?x", "mailto:x" and a scheme starting with a digit are rejected.
  const std::vector<Case> cases = {
      {"/a/b?x=1&y", true, "", "/a/b", "x=1&y", true},
      {"/a?", true, "", "/a", "", true},
      {"/a", true, "", "/a", "", false},
      {"/a?b?c", true, "", "/a", "b?c", true},
      {"*", true, "", "*", "", false},
      {"http://h:8091/p?q", true, "http://h:8091", "/p", "q", true},
      {"http://h", true, "http://h", "", "", false},
      {"HTTPS://h//p", true, "HTTPS://h", "//p", "", false},
      {"", false, "", "", "", false},
      {"a/b", false, "", "", "", false},
      {"?x", false, "", "", "", false},
      {"mailto:x", false, "", "", "", false},
      {"1http://h/", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    TargetParts parts;
    ASSERT_EQ(SplitTarget(c.target, &parts), c.ok) << c.target;
    // The parts are left unchecked when splitting fails.
    if (!c.ok) continue;
    EXPECT_EQ(parts.prefix, c.prefix) << c.target;
    EXPECT_EQ(parts.raw_path, c.path) << c.target;
    EXPECT_EQ(parts.raw_query, c.query) << c.target;
    EXPECT_EQ(parts.has_query, c.has_query) << c.target;
  }
}

}  // namespace
}  // namespace telemetry::http
