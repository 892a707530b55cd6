// Status lines, HTTP dates and content sniffing.
#include "http/reply_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace telemetry::http {
namespace {

// The first argument packs the HTTP version as two digits, so 11 prints "HTTP/1.1" and 10 prints
// "HTTP/1.0". Codes with no known reason phrase, such as 512, 513 and 999, repeat the code as
// "status code N".
TEST(StatusLine, ReasonPhraseOrTheCodeTwice) {
  EXPECT_EQ(StatusLine(11, 200), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(10, 404), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(StatusLine(11, 405), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(StatusLine(11, 512), "HTTP/1.1 512 status code 512");
  EXPECT_EQ(StatusLine(11, 513), "HTTP/1.1 513 status code 513");
  EXPECT_EQ(StatusLine(11, 999), "HTTP/1.1 999 status code 999");
}

// The argument is seconds since the Unix epoch. Zero gives the epoch itself, and the last case
// lands on a leap day.
TEST(HttpDate, IsGmtInTheImfFixdateForm) {
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(1709164800), "Thu, 29 Feb 2024 00:00:00 GMT");
}

// Leading whitespace is skipped before tags are matched, and tags match in any letter case. A
// control byte such as 0x1A makes the body binary, while ESC does not.
TEST(DetectContentType, Table) {
  const std::string kText = "text/plain; charset=utf-8";
  const std::string kHtml = "text/html; charset=utf-8";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Stored 3 rows\n", kText},
      {"[{\"PacketID\":1,\"Name\":\"\\u003cb\\u003e\"}]\n", kText},
      {"null\n", kText},
      {"404 page not found\n", kText},
      {"caf\xc3\xa9\t\r\n", kText},
      {"<html><body>", kHtml},
      {" \n\t<HTML>", kHtml},
      {"<!DOCTYPE html>", kHtml},
      {"<!-- c -->", kHtml},
      {"<p>x", kHtml},
      {"<pre>", kText},  // "<P" must be followed by a blank or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFtext", kText},
      {"\xFE\xFFx", "text/plain; charset=utf-16be"},
      {"GIF89a....", "image/gif"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"text then \x1a substitute", "application/octet-stream"},
      {"text then \x1b escape", kText},  // ESC is allowed in text
      // Only the first 512 bytes count.
      {std::string(512, 'a') + std::string(1, '\0'), kText},
  };
  for (const auto& [body, want] : cases) {
    // Streaming the body makes a failure show which case it was.
    EXPECT_EQ(DetectContentType(body), want) << body;
  }
}

}  // namespace
}  // namespace telemetry::http
