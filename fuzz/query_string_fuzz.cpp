// ReadQueryParams against a slow reference written straight from the query-string rules: split
// every piece, decode name and value separately with copies, then look each parameter up on its
// own. The input's first line is the list of parameter names, separated by tabs; the rest is the
// query string.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "handlers/requests/query_string.hpp"

namespace {

struct Piece {
  std::string name;
  std::string value;
};

// Keeps empty parts, so n separators give n+1 parts: "" gives one empty part and "a&&b" gives "a",
// "", "b".
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : text) {
    if (c == sep) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(current);
  return parts;
}

// Folds upper-case A-F to lower case and returns the digit's position, so 'C' gives 12; any other
// character gives -1.
int Hex(char c) {
  const std::string_view digits = "0123456789abcdef";
  const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::size_t at = digits.find(lower);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// "+" becomes a space while "%2B" gives a literal "+", and a "%" without two following hex digits
// fails the whole string.
std::optional<std::string> Decode(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '+') {
      out += ' ';
      i += 1;
    } else if (in[i] != '%') {
      out += in[i];
      i += 1;
    } else if (i + 2 < in.size() && Hex(in[i + 1]) >= 0 && Hex(in[i + 2]) >= 0) {
      out += static_cast<char>(Hex(in[i + 1]) * 16 + Hex(in[i + 2]));
      i += 3;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A piece is dropped when it is empty, holds ";", or its name or value fails to decode. Only the
// first "=" splits, so "a=b=c" names a with value "b=c", and "a" alone has an empty value.
std::vector<Piece> Pieces(std::string_view query) {
  std::vector<Piece> pieces;
  for (const std::string& raw : Split(query, '&')) {
    if (raw.empty() || raw.find(';') != std::string::npos) continue;
    const std::size_t eq = raw.find('=');
    const std::string raw_name = raw.substr(0, eq);
    const std::string raw_value = eq == std::string::npos ? "" : raw.substr(eq + 1);
    const std::optional<std::string> name = Decode(raw_name);
    const std::optional<std::string> value = Decode(raw_value);
    if (!name || !value) continue;
    pieces.push_back({*name, *value});
  }
  return pieces;
}

// The first piece with the name wins, and a missing name reads as empty, the same as an empty
// value.
std::string Lookup(const std::vector<Piece>& pieces, const std::string& name) {
  for (const Piece& p : pieces) {
    if (p.name == name) return p.value;
  }
  return "";
}

using fuzz::Quote;

void Fail(std::string_view query, const std::string& name, const std::string& got,
          const std::string& want) {
  std::fprintf(stderr,
               "ReadQueryParams disagrees with the reference\n  query: %s\n  name:  %s\n"
               "  got:   %s\n  want:  %s\n",
               Quote(query).c_str(), Quote(name).c_str(), Quote(got).c_str(), Quote(want).c_str());
  std::abort();
}

}  // namespace

// Inputs with no newline are skipped. Example: "a\tb\nb=1&a=%zz&a=2" asks for a and b; the middle
// piece fails to decode and is dropped, so the reference wants "2" for a and "1" for b.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = input.find('\n');
  if (lf == std::string::npos) return 0;
  const std::vector<std::string> names = Split(std::string_view(input).substr(0, lf), '\t');
  const std::string query = input.substr(lf + 1);

  // The views point into names, which outlives the call.
  const std::vector<std::string_view> name_views(names.begin(), names.end());
  // Stale values must be overwritten, also for parameters that no piece names.
  std::vector<std::string> got(names.size(), "stale");
  telemetry::ReadQueryParams(query, name_views, got);

  const std::vector<Piece> pieces = Pieces(query);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string want = Lookup(pieces, names[i]);
    if (got[i] != want) Fail(query, names[i], got[i], want);
  }
  return 0;
}
