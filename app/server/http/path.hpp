// Request-target pieces and the path helpers the router needs: percent decoding and escaping,
// and the lexical clean-up that gives a path its canonical form. No I/O, no Beast.
#pragma once

#include <string>
#include <string_view>

namespace telemetry::http {

// A request target cut into its parts; every view points into the target.
struct TargetParts {
  std::string_view prefix;     // "scheme://authority" of an absolute-form target, else empty
  std::string_view raw_path;   // the path as sent, percent escapes unresolved
  std::string_view raw_query;  // the text after the first "?", without it
  bool has_query = false;      // the target had a "?", even with nothing after it
};

// Cuts an origin-form ("/p?q"), absolute-form ("http://h/p?q") or asterisk ("*") target.
// Returns false for anything else (an empty target, a relative path, an opaque URI).
bool SplitTarget(std::string_view target, TargetParts* out);

// Resolves "%XX" escapes; "+" stays "+" in a path and becomes a blank in a query string
// (`plus_is_space`). Returns false, leaving `out` unspecified, when a "%" is not followed by two
// hex digits.
bool PercentDecode(std::string_view in, std::string* out, bool plus_is_space = false);

// Escapes a decoded path for use in a URL: letters, digits, "-_.~" and "$&+,/:;=@" stay, every
// other byte becomes "%XX" with upper-case hex digits.
std::string EscapePath(std::string_view path);

// The canonical form of a decoded path: "/" for an empty path, a leading "/" added, runs of "/"
// made one, "." segments dropped, ".." segments dropped with the segment before them (at the root
// simply dropped), and a trailing "/" kept only when the input had one and the result is not "/".
std::string CleanPath(std::string_view path);

}  // namespace telemetry::http
