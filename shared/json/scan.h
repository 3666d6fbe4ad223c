// Fast skips over the bytes of a JSON string that need no second look. Long
// strings are the bulk of a large tool result, so these run 16 bytes at a time
// with SSE2 on x86-64, then 8 at a time, and finish byte by byte.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VEXA_JSON_SSE2 1
#endif

namespace vexa::json::scan {

namespace detail {
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
inline std::uint64_t Load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Non-zero when some byte of `w` is zero (a borrow only starts at a zero byte).
constexpr std::uint64_t AnyZero(std::uint64_t w) { return (w - kOnes) & ~w & kHigh; }
constexpr std::uint64_t AnyEqual(std::uint64_t w, unsigned char c) { return AnyZero(w ^ (kOnes * c)); }
// Non-zero when some byte of `w` is below `n` (n <= 128).
constexpr std::uint64_t AnyBelow(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHigh; }
}  // namespace detail

// The first byte at or after `p` that is not plain string content: plain is
// printable ASCII and DEL other than '"', '\\', '<', '>' and '&' (bytes that
// end a string, start an escape or are written escaped). `end` if none.
inline const unsigned char* SkipPlain(const unsigned char* p, const unsigned char* end) {
#ifdef VEXA_JSON_SSE2
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, everything from 0x80 up is negative: one compare finds
    // both control characters and the start of any multi-byte character.
    __m128i odd = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    odd = _mm_or_si128(odd, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(odd)); mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  // Whole words where SSE2 is missing, and the last 8 to 15 bytes where it is not.
  using namespace detail;
  while (end - p >= 8) {
    const std::uint64_t w = Load8(p);
    if ((w & kHigh) | AnyBelow(w, 0x20) | AnyEqual(w, '"') | AnyEqual(w, '\\') | AnyEqual(w, '<') |
        AnyEqual(w, '>') | AnyEqual(w, '&')) {
      break;
    }
    p += 8;
  }
  for (; p != end; ++p) {
    const unsigned char b = *p;
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
  }
  return p;
}

// The first '"' or '\\' at or after `p`; `end` if none.
inline const unsigned char* FindQuoteOrBackslash(const unsigned char* p, const unsigned char* end) {
#ifdef VEXA_JSON_SSE2
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  using namespace detail;
  while (end - p >= 8) {
    const std::uint64_t w = Load8(p);
    if (AnyEqual(w, '"') | AnyEqual(w, '\\')) break;
    p += 8;
  }
  while (p != end && *p != '"' && *p != '\\') ++p;
  return p;
}

}  // namespace vexa::json::scan
