/*
 * Turns plain values into the connection-independent pieces of a reply: a status code into its
 * reason phrase and status line, a time into an HTTP date in GMT, and the first bytes of a body
 * into a media type. DetectContentType runs its checks in a fixed order: HTML signatures, then an
 * XML declaration, then exact byte prefixes, then two longer signatures. Only when none matches
 * does it choose between plain text and octet stream by scanning for binary bytes.
 */
#include "http/reply_format.hpp"

#include <array>
#include <cstdio>
#include <ctime>

#include "platform/process.hpp"

namespace telemetry::http {

// Codes outside the switch, such as 299, give an empty view, which StatusLine treats as having no
// reason phrase.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string StatusLine(unsigned version, int status) {
  char line[64];
  const std::string_view text = StatusText(status);
  const char* proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  // 404 gives "HTTP/1.1 404 Not Found" and 299 gives "HTTP/1.1 299 status code 299". %03d pads
  // codes under 100, so 7 becomes 007, and %.*s bounds the phrase by the view's size rather than
  // by a terminator.
  const int n = text.empty() ? std::snprintf(line, sizeof line, "%s %03d status code %d", proto,
                                             status, status)
                             : std::snprintf(line, sizeof line, "%s %03d %.*s", proto, status,
                                             static_cast<int>(text.size()), text.data());
  return std::string(line, static_cast<std::size_t>(n));
}

std::string HttpDate(std::time_t t) {
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January) as std::tm defines them; tm_year
  // counts from 1900, hence the addition below.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm gmt{};
  platform::UtcTime(t, &gmt);
  char out[40];
  // Formatted by hand: strftime's names follow the locale.
  const int n = std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kDays[static_cast<std::size_t>(gmt.tm_wday)], gmt.tm_mday,
                              kMonths[static_cast<std::size_t>(gmt.tm_mon)], gmt.tm_year + 1900,
                              gmt.tm_hour, gmt.tm_min, gmt.tm_sec);
  return std::string(out, static_cast<std::size_t>(n));
}

namespace {

// DetectContentType cuts its input to this many leading bytes, so a binary byte after them does
// not change the answer.
constexpr std::size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A byte that plain text does not contain.
bool IsBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and 0x1B fall in the gaps between these ranges and
  // count as text, as does every byte from 0x20 up.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool StartsWith(std::string_view data, std::string_view prefix) {
  // substr clamps to the data's length, so data shorter than the prefix compares unequal instead
  // of throwing.
  return data.substr(0, prefix.size()) == prefix;
}

// An HTML signature: the pattern in any letter case after leading white space, then a blank
// or ">".
bool MatchesHtml(std::string_view data, std::string_view pattern) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // At least one byte must follow the pattern for the terminator check, so "<HTML" with nothing
  // after it does not match.
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    char c = data[k];
    // Only ASCII letters of the data are upper-cased, because every pattern is stored in capitals;
    // "<html>" thus matches "<HTML".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != pattern[k]) return false;
  }
  const char end = data[pattern.size()];
  // The terminator keeps a short pattern off a longer tag: for "<body>" the pattern "<B" fails on
  // 'o', and "<BODY" matches later.
  return end == ' ' || end == '>';
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // A body shorter than 512 bytes is used whole; an empty one falls through every check to plain
  // text.
  data = data.substr(0, kSniffLen);

  static constexpr std::array<std::string_view, 17> kHtml = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  // Leading white space is allowed before an HTML signature but a byte-order mark is not, so a
  // body starting with one is typed by the table below instead.
  for (const std::string_view pattern : kHtml) {
    if (MatchesHtml(data, pattern)) return "text/html; charset=utf-8";
  }
  {
    std::size_t i = 0;
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
    if (StartsWith(data.substr(i), "<?xml")) return "text/xml; charset=utf-8";
  }

  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  // First match wins. The sv literals keep embedded zero bytes that a C string would end at, and
  // the wasm prefix is split so the hex escape does not swallow the following "a".
  static constexpr std::array<Signature, 15> kExact = {{
      {"%PDF-"sv, "application/pdf"sv},
      {"%!PS-Adobe-"sv, "application/postscript"sv},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"BM"sv, "image/bmp"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"\x00"
       "asm"sv,
       "application/wasm"sv},
  }};
  for (const Signature& s : kExact) {
    if (StartsWith(data, s.prefix)) return s.type;
  }
  if (data.size() >= 14 && StartsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (StartsWith(data, "Rar!\x1A\x07\x00"sv) || StartsWith(data, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }

  // Reached only when no signature matched. One binary byte in the first 512 makes the body
  // octet-stream, while bytes from 0x80 up do not, so UTF-8 text stays text/plain.
  for (const char c : data) {
    if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace telemetry::http
