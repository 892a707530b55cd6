// Reading named parameters out of a URL query string.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace telemetry {

// Reads the parameters `names` from `query` (the text after the target's first "?") in one pass
// and stores each one's decoded value in `values` at the same index; `values` must be as long as
// `names`. The query is split at "&"; empty pieces and pieces holding ";" are skipped; a piece is
// name "=" value, or a name alone with an empty value; "+" is a blank and "%XX" (hex digits of
// either case) a byte, in names and values alike; a piece with a "%" not followed by two hex
// digits is skipped. Names compare exactly, and the first piece that names a parameter gives its
// value. A parameter that no piece names reads as empty.
void ReadQueryParams(std::string_view query, std::span<const std::string_view> names,
                     std::span<std::string> values);

}  // namespace telemetry
