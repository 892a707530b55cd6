// Pieces of the compact JSON that the range query replies with, appended to a growing buffer.
//
// Strings are HTML-safe and always valid UTF-8; numbers are never quoted; object members go in
// byte order of their names. No SQLite and no Beast here: the unit builds on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry::json {

// Appends `text` as a JSON string, quotes included. `&`, `<`, `>`, U+2028 and U+2029 are
// escaped; each byte that does not begin a well-formed UTF-8 sequence becomes one `\ufffd`.
void AppendString(std::string& out, std::string_view text);

// Appends `value` in decimal, exactly, over the whole signed 64-bit range.
void AppendInteger(std::string& out, std::int64_t value);

// Appends `value` as the shortest digits that read back to the same bits: plain notation for
// zero and magnitudes in [1e-6, 1e21), exponent notation ("1.5e-7", "1e+21") otherwise.
// Returns false and appends nothing when `value` is infinite or NaN, which JSON cannot hold.
bool AppendReal(std::string& out, double value);

// The order in which to write the members of objects whose columns are named `names`: indices
// into `names`, sorted by the names' bytes taken as unsigned. Where a name occurs more than once,
// only its last index is kept, so a later column replaces an earlier one of the same name.
std::vector<std::size_t> MemberOrder(std::span<const std::string> names);

}  // namespace telemetry::json
