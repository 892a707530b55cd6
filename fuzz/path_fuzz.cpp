// The path helpers against slow references written straight from their rules, on the same input:
//  - CleanPath against a segment stack, and its result is canonical and a fixed point;
//  - PercentDecode against a plain decoding loop, and it undoes EscapePath;
//  - EscapePath keeps exactly the path bytes and writes every other byte as upper-case "%XX";
//  - SplitTarget accepts exactly the three target forms, and its parts put back together give
//    the target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "http/path.hpp"

namespace {

using fuzz::Quote;

// Prints which check failed, with the quoted input, result and expected value, to stderr, then
// aborts so the fuzzer keeps the input as a crash.
void Fail(const char* what, std::string_view input, std::string_view got, std::string_view want) {
  std::fprintf(stderr, "%s\n  input: %s\n  got:   %s\n  want:  %s\n", what, Quote(input).c_str(),
               Quote(got).c_str(), Quote(want).c_str());
  std::abort();
}

// Splits at each "/": empty and "." segments are dropped, and ".." drops the segment before it if
// there is one, so the result never climbs above the root. Example: "a/./b/../c/" becomes
// "/a/./b/../c/", leaves the stack [a, c] and returns "/a/c/".
std::string ReferenceClean(const std::string& path) {
  std::string p = path.empty() ? "/" : path;
  if (p[0] != '/') p = "/" + p;
  std::vector<std::string> stack;
  std::string segment;
  // A "/" appended so that the last segment is handled like the others.
  for (const char c : p + "/") {
    if (c != '/') {
      segment += c;
      continue;
    }
    if (segment == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!segment.empty() && segment != ".") {
      stack.push_back(segment);
    }
    segment.clear();
  }
  std::string out;
  for (const std::string& s : stack) out += "/" + s;
  if (out.empty()) out = "/";
  // A trailing slash is kept only when the input ends in "/", so "/a/b/.." gives "/a", and an
  // input that reduces to nothing gives plain "/".
  if (p.back() == '/' && out != "/") out += "/";
  return out;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every "%" needs two hex digits inside the string, or the whole decode fails. "+" stays as it is,
// and decoded bytes are not decoded again, so "%2541" gives "%41" while "%4" and "%zz" fail.
std::optional<std::string> ReferenceDecode(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '%') {
      out += in[i];
      i += 1;
    } else if (i + 2 < in.size() && IsHex(in[i + 1]) && IsHex(in[i + 2])) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Only ASCII letters, digits and the listed marks stay. "%" is not among them, which is what lets
// decoding undo escaping: "%41" escapes to "%2541".
bool KeptInPath(char c) {
  const std::string_view kept =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~$&+,/:;=@";
  return kept.find(c) != std::string_view::npos;
}

std::string ReferenceEscape(const std::string& in) {
  std::string out;
  for (const char c : in) {
    if (KeptInPath(c)) {
      out += c;
    } else {
      char buf[4];
      // The cast keeps bytes above 0x7F from sign-extending, so 0xE2 prints as "%E2"; four bytes
      // hold the three characters and the terminator.
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

// Whether `target` (before any "?") is "*", starts with "/", or starts with a scheme
// (a letter, then letters, digits, "+", "-" or ".") followed by "://".
bool ReferenceTargetForm(const std::string& target) {
  // With no "?", find gives npos and the whole target is kept; a query never changes the verdict,
  // so "*?x" counts as "*".
  const std::string before_query = target.substr(0, target.find('?'));
  if (before_query == "*") return true;
  if (!before_query.empty() && before_query[0] == '/') return true;
  const std::size_t colon = before_query.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const std::string scheme = before_query.substr(0, colon);
  const std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (letters.find(scheme[0]) == std::string_view::npos) return false;
  for (const char c : scheme) {
    if (letters.find(c) == std::string_view::npos && !(c >= '0' && c <= '9') && c != '+' &&
        c != '-' && c != '.') {
      return false;
    }
  }
  return before_query.substr(colon + 1, 2) == "//";
}

void CheckClean(const std::string& input) {
  const std::string got = telemetry::http::CleanPath(input);
  const std::string want = ReferenceClean(input);
  if (got != want) Fail("CleanPath disagrees with the reference", input, got, want);
  if (telemetry::http::CleanPath(got) != got) {
    Fail("CleanPath is not idempotent", input, telemetry::http::CleanPath(got), got);
  }
  const std::string framed = got + "/";
  // Once the reference check has passed, the result cannot be empty, so front() is valid; the
  // appended "/" lets a final "." or ".." segment match like an inner one.
  if (got.front() != '/' || got.find("//") != std::string::npos ||
      framed.find("/./") != std::string::npos || framed.find("/../") != std::string::npos) {
    Fail("CleanPath result is not canonical", input, got, want);
  }
}

// Decoding must succeed and fail on the same inputs as the reference and agree on its bytes.
// Escaping must also match the reference, and decoding its output must give back the input, even
// an input that does not itself decode.
void CheckPercent(const std::string& input) {
  std::string got;
  const bool ok = telemetry::http::PercentDecode(input, &got);
  const std::optional<std::string> want = ReferenceDecode(input);
  if (ok != want.has_value() || (ok && got != *want)) {
    Fail("PercentDecode disagrees with the reference", input, ok ? got : "(failure)",
         want ? *want : "(failure)");
  }

  const std::string escaped = telemetry::http::EscapePath(input);
  const std::string want_escaped = ReferenceEscape(input);
  if (escaped != want_escaped) {
    Fail("EscapePath disagrees with the reference", input, escaped, want_escaped);
  }
  std::string back;
  // Escaped output holds only kept bytes and well-formed "%XX", so a decode failure here is a
  // disagreement too.
  if (!telemetry::http::PercentDecode(escaped, &back) || back != input) {
    Fail("PercentDecode does not undo EscapePath", input, back, input);
  }
}

// Besides accepting exactly the reference's targets, an accepted target's parts must rebuild it
// exactly and the query must begin at the first "?". The path must be empty, "*" or start with
// "/", with "*" only when there is no prefix.
void CheckSplit(const std::string& input) {
  telemetry::http::TargetParts parts;
  const bool ok = telemetry::http::SplitTarget(input, &parts);
  const bool want = ReferenceTargetForm(input);
  if (ok != want) {
    Fail("SplitTarget accepts a different set of targets", input, ok ? "accepted" : "rejected",
         want ? "accepted" : "rejected");
  }
  if (!ok) return;
  std::string whole = std::string(parts.prefix) + std::string(parts.raw_path);
  if (parts.has_query) whole += "?" + std::string(parts.raw_query);
  if (whole != input) Fail("SplitTarget parts do not make up the target", input, whole, input);
  const std::size_t question = input.find('?');
  if (parts.has_query != (question != std::string::npos) ||
      parts.raw_path.find('?') != std::string_view::npos ||
      !(parts.raw_path.empty() || parts.raw_path == "*" || parts.raw_path.front() == '/') ||
      (!parts.prefix.empty() && parts.raw_path == "*")) {
    Fail("SplitTarget parts are misplaced", input, whole, input);
  }
}

}  // namespace

// The raw bytes, NUL included, go through all three checks; any mismatch aborts inside them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckClean(input);
  CheckPercent(input);
  CheckSplit(input);
  return 0;
}
