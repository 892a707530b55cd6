// Well-formed UTF-8, as the Unicode Standard defines it, for the JSON writer and the header
// match. Header-only, so that both stay free of other units.
#pragma once

#include <cstddef>

namespace telemetry::utf8 {

// Length of the well-formed UTF-8 sequence that begins at p[0] (1 for an ASCII byte), or 0 when
// none does there: a stray continuation byte, an incomplete sequence, an overlong form, a
// surrogate or a code point above U+10FFFF. `left` is the number of bytes readable from `p`.
inline std::size_t SequenceLength(const unsigned char* p, std::size_t left) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return 1;
  auto continues = [&](std::size_t k, unsigned char lo, unsigned char hi) {
    return k < left && p[k] >= lo && p[k] <= hi;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return continues(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // E0 would be overlong below A0; ED would be a surrogate from A0.
    const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
    return continues(1, lo, hi) && continues(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    // F0 would be overlong below 90; F4 would pass U+10FFFF from 90.
    const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
    return continues(1, lo, hi) && continues(2, 0x80, 0xBF) && continues(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace telemetry::utf8
