/*
 * Gives each parameter in `names` the decoded value of the first query piece naming it, in one
 * pass over the query. `found` marks settled slots and `missing` counts the rest, so the loop can
 * stop early.
 */
#include "handlers/requests/query_string.hpp"

#include <cstddef>
#include <vector>

#include "http/path.hpp"

namespace telemetry {

void ReadQueryParams(std::string_view query, std::span<const std::string_view> names,
                     std::span<std::string> values) {
  std::vector<bool> found(names.size(), false);
  std::size_t missing = names.size();
  // Cleared up front, so a parameter that no piece names reads as empty.
  for (std::string& value : values) value.clear();

  std::string name;
  std::string value;
  // Once every parameter has its first value, later pieces cannot change anything.
  while (missing != 0 && !query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // With no further "&", the rest becomes empty and the loop ends after this piece.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

    const std::size_t eq = piece.find('=');
    if (!http::PercentDecode(piece.substr(0, eq), &name, /*plus_is_space=*/true)) continue;
    std::size_t index = 0;
    while (index < names.size() && (found[index] || names[index] != name)) ++index;
    // Reached when no unsettled name matches, including a repeat of an already-found name, which
    // leaves the first value standing.
    if (index == names.size()) continue;
    if (eq != std::string_view::npos) {
      if (!http::PercentDecode(piece.substr(eq + 1), &value, /*plus_is_space=*/true)) continue;
    } else {
      value.clear();
    }
    // Swapped rather than copied; the slot was cleared, so `value` comes back empty for reuse.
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
