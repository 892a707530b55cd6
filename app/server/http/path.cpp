/*
 * Cuts request targets into path and query views, resolves and writes percent escapes, and reduces
 * a decoded path to its canonical form. SplitTarget only slices the target, so each view it fills
 * points into the caller's string. PercentDecode turns a raw piece into bytes, and CleanPath and
 * EscapePath work on such decoded text. No state is kept between calls.
 */
#include "http/path.hpp"

namespace telemetry::http {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex char, which PercentDecode checks on both digits before combining them.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool KeptInPath(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool SplitTarget(std::string_view target, TargetParts* out) {
  *out = TargetParts{};
  if (target.empty()) return false;
  std::string_view rest = target;
  // Only the first "?" splits, so "/a?b?c" gives the query "b?c".
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    out->has_query = true;
    out->raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // "?q" alone leaves no path, and no form allows that.
  if (rest.empty()) return false;
  if (rest == "*") {
    out->raw_path = rest;
    return true;
  }
  if (rest.front() == '/') {
    out->raw_path = rest;
    return true;
  }
  // Absolute form: scheme ":" "//" authority [path].
  std::size_t i = 0;
  if (!IsAlpha(rest[0])) return false;
  while (i < rest.size() && (IsAlpha(rest[i]) || IsDigit(rest[i]) || rest[i] == '+' ||
                             rest[i] == '-' || rest[i] == '.')) {
    ++i;
  }
  if (i == rest.size() || rest[i] != ':' || rest.substr(i + 1, 2) != "//") return false;
  const std::size_t path_start = rest.find('/', i + 3);
  out->prefix = rest.substr(0, path_start);
  out->raw_path =
      path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  return true;
}

bool PercentDecode(std::string_view in, std::string* out, bool plus_is_space) {
  out->clear();
  out->reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(plus_is_space && in[i] == '+' ? ' ' : in[i]);
      continue;
    }
    // Fewer than two bytes after the "%" (e.g. a trailing "%4") fails rather than reading past the
    // end.
    if (in.size() - i < 3) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a "/".
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (KeptInPath(c)) {
      out.push_back(c);
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailing_slash = path.back() == '/';
  // Segments are appended to `out` after a "/"; a ".." pops back to the previous "/".
  std::string out;
  out.reserve(path.size() + 1);
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      const auto slash = out.rfind('/');
      // With no "/" in `out`, as at the root, this empties it: "/a/../.." gives "/a", then "",
      // then "" again.
      out.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    out.push_back('/');
    out.append(segment);
  }
  // Checked before the trailing slash, so an input of "/" or "/a/.." yields "/" rather than "//".
  if (out.empty()) return "/";
  if (trailing_slash) out.push_back('/');
  return out;
}

}  // namespace telemetry::http
