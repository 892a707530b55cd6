// Helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace fuzz {

// Non-printing bytes as "\xHH", so that a failing case can be read off the log.
inline std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace fuzz
