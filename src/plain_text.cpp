#include "plain_text.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELSOR_X86 1
#endif

namespace kelsor::plain_text {
namespace {

// What one byte outside a control sequence becomes, packed as
// first byte | second byte << 8 | length << 16, so that the loop can store
// two bytes unconditionally and advance by the length.
constexpr std::uint32_t pack(unsigned b0, unsigned b1, unsigned len) { return b0 | (b1 << 8) | (len << 16); }

constexpr bool is_full_width_mapped(unsigned c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  constexpr std::string_view punctuation = "!#$%()+,/:;<=>?[]";
  return c < 0x80 && punctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::array<std::uint32_t, 256> make_byte_table() {
  std::array<std::uint32_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c == '}') {
      t[c] = pack(0, 0, 0);  // closing braces are always removed
    } else if (c == '|') {
      t[c] = pack('\t', 0, 1);
    } else if (c == ' ') {
      t[c] = pack(' ', ' ', 2);  // a space is half as wide as a full-width character
    } else if (c == '-') {
      t[c] = pack(0xA1, 0xAA, 2);
    } else if (c == '.') {
      t[c] = pack(0xA1, 0xA4, 2);
    } else if (is_full_width_mapped(c)) {
      t[c] = pack(0xA3, c + 0x80, 2);
    } else {
      t[c] = pack(c, 0, 1);
    }
  }
  return t;
}

constexpr auto byte_table = make_byte_table();

inline void convert_bytes(const unsigned char* p, const unsigned char* end, unsigned char*& out) {
  unsigned char* o = out;
  for (; p != end; ++p) {
    const std::uint32_t e = byte_table[*p];
    o[0] = static_cast<unsigned char>(e);
    o[1] = static_cast<unsigned char>(e >> 8);
    o += e >> 16;
  }
  out = o;
}

constexpr std::array<bool, 256> make_sequence_stop() {
  std::array<bool, 256> t{};
  t['.'] = t['{'] = t['\\'] = true;
  return t;
}

constexpr auto sequence_stop = make_sequence_stop();

enum class Escape { leave, literal, sequence };

// At `p` (the end, or an escape character): a literal escape is written and
// passed; the first byte of a control sequence is passed; anything else is
// left to the caller.
inline Escape take_escape(const unsigned char*& p, const unsigned char* end, unsigned char*& out) {
  if (end - p < 2 || p[1] == code_lead) return Escape::leave;
  const unsigned char c = p[1];
  p += 2;
  if (is_literal_escape(c)) {
    *out++ = c;
    return Escape::literal;
  }
  return Escape::sequence;
}

// At an escape character (or the end): passes literal escapes and whole
// control sequences, as many as follow each other. Returns where the run
// ends when it ends here; nothing when plain text follows at `p`.
inline std::optional<Stop> pass_escapes(const unsigned char*& p, const unsigned char* end, unsigned char*& out) {
  for (;;) {
    const Escape e = take_escape(p, end, out);
    if (e == Escape::leave) return Stop{p, false};
    if (e == Escape::literal) return std::nullopt;
    p = find_sequence_end(p, end);
    if (p == end) return Stop{p, true};
    if (*p != '\\') {
      ++p;  // the '.' or '{' that ends the sequence is dropped with it
      return std::nullopt;
    }
  }
}

#if KELSOR_X86

// For 8 bytes laid out as their first output bytes (lanes 0-7) and second
// output bytes (lanes 8-15), the shuffle that keeps a second byte only where
// bit i of the mask says the byte becomes two.
struct Expansion {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
  std::array<std::uint8_t, 256> length{};
};

constexpr Expansion make_expansion() {
  Expansion x{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i) {
      x.shuffle[m][n++] = static_cast<std::uint8_t>(i);
      if (m & (1u << i)) x.shuffle[m][n++] = static_cast<std::uint8_t>(8 + i);
    }
    x.length[m] = static_cast<std::uint8_t>(n);
    for (; n < 16; ++n) x.shuffle[m][n] = 0x80;
  }
  return x;
}

constexpr Expansion expansion = make_expansion();

// Membership in the full-width map by nibbles: bit (high nibble - 2) of the
// low-nibble table entry is set when that character is mapped.
constexpr std::array<std::uint8_t, 16> make_mapped_low() {
  std::array<std::uint8_t, 16> t{};
  for (unsigned hi = 2; hi <= 7; ++hi) {
    for (unsigned lo = 0; lo < 16; ++lo) {
      if (is_full_width_mapped(hi << 4 | lo)) t[lo] = static_cast<std::uint8_t>(t[lo] | 1u << (hi - 2));
    }
  }
  return t;
}

constexpr auto mapped_low = make_mapped_low();

// Tables indexed by the low nibble, for the few characters whose output is
// not the byte itself or the full-width 0xA3 form.
constexpr std::array<std::uint8_t, 16> make_special_first() {
  std::array<std::uint8_t, 16> t{};
  t['-' & 15] = 0xA1;
  t['.' & 15] = 0xA1;
  t['|' & 15] = '\t';
  return t;
}

constexpr std::array<std::uint8_t, 16> make_special_second() {
  std::array<std::uint8_t, 16> t{};
  t['-' & 15] = 0xAA;
  t['.' & 15] = 0xA4;
  t[' ' & 15] = ' ';
  return t;
}

constexpr auto special_first = make_special_first();
constexpr auto special_second = make_special_second();

#define KELSOR_VECTOR_TARGET __attribute__((target("avx2,bmi,popcnt")))

KELSOR_VECTOR_TARGET inline __m256i broadcast16(const std::array<std::uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

KELSOR_VECTOR_TARGET inline unsigned char* expand8(unsigned char* o, __m128i half, unsigned mask) {
  const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(expansion.shuffle[mask].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(half, control));
  // cppcheck-suppress CastIntegerToAddressAtReturn ; pointer arithmetic, misread beside the intrinsics
  return o + expansion.length[mask];
}

// 32 bytes a round: each byte's first and second output bytes are computed
// side by side, then every 8 bytes are expanded by one shuffle that drops the
// second bytes of the bytes that stay single.
KELSOR_VECTOR_TARGET Stop convert_vector(const unsigned char* p, const unsigned char* end, unsigned char*& out) {
  const __m256i low_table = broadcast16(mapped_low);
  const __m256i high_table = _mm256_setr_epi8(0, 0, 1, 2, 4, 8, 16, 32, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                              0, 0, 1, 2, 4, 8, 16, 32, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i first_table = broadcast16(special_first);
  const __m256i second_table = broadcast16(special_second);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i full_width = _mm256_set1_epi8(static_cast<char>(0xA3));
  const __m256i high_bit = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i dash = _mm256_set1_epi8('-'), dot = _mm256_set1_epi8('.'), space = _mm256_set1_epi8(' ');
  const __m256i bar = _mm256_set1_epi8('|'), escape = _mm256_set1_epi8('\\'), brace = _mm256_set1_epi8('}');
  unsigned char* o = out;
  while (end - p >= 32) {
    if (*p != '\\') {  // escapes in a row need no block work
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i lo = _mm256_and_si256(v, nibble);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
      const __m256i unmapped = _mm256_cmpeq_epi8(
          _mm256_and_si256(_mm256_shuffle_epi8(low_table, lo), _mm256_shuffle_epi8(high_table, hi)), zero);
      const __m256i is_space = _mm256_cmpeq_epi8(v, space);
      const __m256i dash_dot = _mm256_or_si256(_mm256_cmpeq_epi8(v, dash), _mm256_cmpeq_epi8(v, dot));
      const __m256i is_bar = _mm256_cmpeq_epi8(v, bar);
      const __m256i stop = _mm256_or_si256(_mm256_cmpeq_epi8(v, escape), _mm256_cmpeq_epi8(v, brace));

      const __m256i first = _mm256_blendv_epi8(_mm256_blendv_epi8(full_width, v, unmapped),
                                               _mm256_shuffle_epi8(first_table, lo), _mm256_or_si256(dash_dot, is_bar));
      const __m256i second = _mm256_blendv_epi8(_mm256_add_epi8(v, high_bit), _mm256_shuffle_epi8(second_table, lo),
                                                _mm256_or_si256(dash_dot, is_space));
      const auto two = ~static_cast<unsigned>(_mm256_movemask_epi8(unmapped)) |
                       static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(dash_dot, is_space)));
      const auto stop_mask = static_cast<unsigned>(_mm256_movemask_epi8(stop));

      const __m256i a = _mm256_unpacklo_epi64(first, second);  // bytes 0-7 and 16-23
      const __m256i b = _mm256_unpackhi_epi64(first, second);  // bytes 8-15 and 24-31
      unsigned char* w = expand8(o, _mm256_castsi256_si128(a), two & 0xFF);
      w = expand8(w, _mm256_castsi256_si128(b), (two >> 8) & 0xFF);
      w = expand8(w, _mm256_extracti128_si256(a, 1), (two >> 16) & 0xFF);
      w = expand8(w, _mm256_extracti128_si256(b, 1), two >> 24);
      if (stop_mask == 0) {
        o = w;
        p += 32;
        continue;
      }
      // Keep the output of the bytes before the first '\' or '}': it is a
      // prefix of what was stored.
      const auto k = static_cast<unsigned>(__builtin_ctz(stop_mask));
      o += k + static_cast<unsigned>(__builtin_popcount(two & ((1u << k) - 1)));
      p += k;
      if (*p == '}') {
        ++p;  // a closing brace is dropped
        continue;
      }
    }
    if (const auto stop = pass_escapes(p, end, o)) {
      out = o;
      return *stop;
    }
  }
  out = o;
  return convert_portable(p, end, out);
}

bool detect_vector_kernel() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
}

const bool use_vector = detect_vector_kernel();

#endif

}  // namespace

Stop convert_portable(const unsigned char* p, const unsigned char* end, unsigned char*& out) {
  for (;;) {
    const auto* esc = static_cast<const unsigned char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    const unsigned char* stop = esc ? esc : end;
    convert_bytes(p, stop, out);
    p = stop;
    if (const auto stop = pass_escapes(p, end, out)) return *stop;
  }
}

Stop convert(const unsigned char* p, const unsigned char* end, unsigned char*& out) {
#if KELSOR_X86
  if (use_vector) return convert_vector(p, end, out);
#endif
  return convert_portable(p, end, out);
}

bool vector_kernel_in_use() {
#if KELSOR_X86
  return use_vector;
#else
  return false;
#endif
}

const unsigned char* find_sequence_end(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i dot = _mm_set1_epi8('.'), brace = _mm_set1_epi8('{'), esc = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dot), _mm_cmpeq_epi8(v, brace)), _mm_cmpeq_epi8(v, esc));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p != end && !sequence_stop[*p]) ++p;
  return p;
}

}  // namespace kelsor::plain_text
