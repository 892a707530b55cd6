#include "handlers/requests/query_string.hpp"

#include <cstddef>
#include <vector>

namespace telemetry {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces `out` with `in` decoded; false when `in` holds a broken "%" escape.
bool Decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (in.size() - i < 3) return false;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

void ReadQueryParams(std::string_view query, std::span<const std::string_view> names,
                     std::span<std::string> values) {
  std::vector<bool> found(names.size(), false);
  std::size_t missing = names.size();
  for (std::string& value : values) value.clear();

  std::string name;
  std::string value;
  // Once every parameter has its first value, later pieces cannot change anything.
  while (missing != 0 && !query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

    const std::size_t eq = piece.find('=');
    if (!Decode(piece.substr(0, eq), name)) continue;
    std::size_t index = 0;
    while (index < names.size() && (found[index] || names[index] != name)) ++index;
    if (index == names.size()) continue;
    if (eq != std::string_view::npos) {
      if (!Decode(piece.substr(eq + 1), value)) continue;
    } else {
      value.clear();
    }
    values[index].swap(value);
    found[index] = true;
    --missing;
    // A name listed twice gets the same first value at each place.
    for (std::size_t other = index + 1; other < names.size(); ++other) {
      if (found[other] || names[other] != name) continue;
      values[other] = values[index];
      found[other] = true;
      --missing;
    }
  }
}

}  // namespace telemetry
