// The process logger's line format and the fatal exit.
#include "helpers/log/log.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace telemetry {
namespace {

// Matches "YYYY/MM/DD HH:MM:SS " with a trailing space, which is 4+1+2+1+2+1+2+1+2+1+2+1 = 20
// characters, so the logged text starts at offset 20.
const std::string kStamp =
    R"(\d{4}/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d )";

// Captures standard error around one LogLine call and returns all that it wrote.
std::string Logged(std::string_view text) {
  ::testing::internal::CaptureStderr();
  LogLine(text);
  return ::testing::internal::GetCapturedStderr();
}

TEST(LogLine, OneLineWithDateTimeAndASingleLineFeed) {
  const struct {
    std::string text;
    std::string want_after_stamp;
  } cases[] = {
      {"listen tcp :8091: bind: address already in use",
       "listen tcp :8091: bind: address already in use\n"},
      {"ends with a line feed\n", "ends with a line feed\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
  };
  for (const auto& c : cases) {
    const std::string line = Logged(c.text);
    // In ECMAScript "[^]*" matches any character, line feeds included, so only the stamp prefix is
    // checked here.
    EXPECT_TRUE(std::regex_match(line, std::regex(kStamp + "[^]*"))) << line;
    // Keeps the substr(20) below from reading a line shorter than the stamp.
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line.substr(20), c.want_after_stamp);
  }
}

// Eight threads each log 200 identical lines; if writes interleave, a line breaks and fails the
// match.
TEST(LogLine, LinesFromManyThreadsStayWhole) {
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      const std::string text = "thread " + std::to_string(t) + " " + std::string(300, 'x');
      for (int i = 0; i < 200; ++i) LogLine(text);
    });
  }
  for (auto& t : threads) t.join();
  const std::string out = ::testing::internal::GetCapturedStderr();
  // A single \d fits thread numbers 0 to 7; ten or more threads would need \d+.
  const std::regex line_re(kStamp + "thread \\d x{300}");
  std::size_t lines = 0;
  // Every line must end in a line feed: a missing final one makes find return npos and fails the
  // assert.
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(out.substr(start, end - start), line_re))
        << out.substr(start, end - start);
    ++lines;
    start = end + 1;
  }
  // 8 × 200 = 1600; a lost or merged line changes the count.
  EXPECT_EQ(lines, 8u * 200u);
}

// A dying process's standard error that holds `pattern` (ECMAScript) up to its end. GoogleTest's
// own death-test patterns are POSIX's on Linux and a far simpler kind on Windows.
class EndsWithMatch final : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit EndsWithMatch(std::string pattern) : pattern_(std::move(pattern)) {}
  bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
    // The group keeps an alternation inside the pattern anchored as a whole, and ECMAScript "$"
    // without multiline matches only at the end of the text.
    return std::regex_search(text, std::regex("(" + pattern_ + ")$"));
  }
  void DescribeTo(std::ostream* os) const override { *os << "ends with a match of " << pattern_; }

 private:
  std::string pattern_;
};

TEST(FatalDeathTest, WritesTheLineAndExitsWithStatus1) {
  EXPECT_EXIT(Fatal("file is not a database"), ::testing::ExitedWithCode(1),
              ::testing::MakeMatcher(new EndsWithMatch(kStamp + "file is not a database\n")));
}

// An exception that escapes a thread outside any request handler ends the process with status 2
// and a line naming it.
TEST(TerminateDeathTest, UncaughtFaultIsLoggedAndExitsWithStatus2) {
  // The handler is installed inside the death-test statement, so only the child process runs with
  // it.
  EXPECT_EXIT(
      {
        InstallTerminateHandler();
        std::thread([] { throw std::runtime_error("disk on fire"); }).join();
      },
      ::testing::ExitedWithCode(2),
      "terminate called after throwing an instance of 'std::runtime_error': disk on fire\n$");
}

}  // namespace
}  // namespace telemetry
