// The avx2 kernel, the markup kernel: 64 bytes a round, markup resolved by
// masks within the round; and the character converter's plain text, 32 bytes
// a round by its table.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "text/escape_grammar.h"
#include "text/kernels/implementations.h"
#include "text/kernels/shared.h"

#if KELSOR_X86

namespace kelsor::plain_text::avx2 {
namespace {

using shared::byte_table;
using shared::Carry;
using shared::cut_before_held;
using shared::end_run;
using shared::every_byte;
using shared::find_markup;
using shared::first_byte;
using shared::full_width_lead;
using shared::is_dropped;
using shared::length;
using shared::Markup;
using shared::pack;
using shared::passes_unchanged;
using shared::second_byte;
using shared::stops_sequence_scan;
using shared::take_code;

// The kernel classifies bytes by compares and nibble lookups instead of the
// byte table. Its tables are derived from that table, and markup_lane() says
// what the loop makes of one byte; the static_asserts hold that against the
// table for all 256 bytes, so an edit of the rules that the kernel cannot
// follow stops the build.

constexpr bool is_full_width(unsigned c) { return byte_table[c] == pack(full_width_lead, (c + 0x80) & 0xFF, 2); }
// Neither dropped, nor unchanged, nor full-width: the bar, the space, the
// dash and the dot. Their output comes from nibble tables.
constexpr bool is_special(unsigned c) { return !is_dropped(c) && !passes_unchanged(c) && !is_full_width(c); }
constexpr bool is_widened_special(unsigned c) { return is_special(c) && length(byte_table[c]) == 2; }

using BytePredicate = bool (*)(unsigned);

template <BytePredicate member>
constexpr auto bytes_where() {
  constexpr std::size_t n = [] {
    std::size_t k = 0;
    for (unsigned c = 0; c < 256; ++c) {
      if (member(c)) ++k;
    }
    return k;
  }();
  std::array<unsigned char, n> bytes{};
  std::size_t k = 0;
  for (unsigned c = 0; c < 256; ++c) {
    if (member(c)) bytes[k++] = static_cast<unsigned char>(c);
  }
  return bytes;
}

constexpr auto special_bytes = bytes_where<is_special>();
constexpr auto sequence_scan_bytes = bytes_where<stops_sequence_scan>();

// Membership in a set of bytes by nibbles: each high nibble with members gets
// a bit, which is set in the low-nibble entries of its members, so a byte is
// in the set when low[its low nibble] & high[its high nibble] is not zero.
struct NibbleSet {
  std::array<std::uint8_t, 16> low{}, high{};
};

template <BytePredicate member>
constexpr NibbleSet make_nibble_set() {
  NibbleSet s{};
  unsigned next_bit = 0;
  for (unsigned hi = 0; hi < 16; ++hi) {
    for (unsigned lo = 0; lo < 16; ++lo) {
      if (!member(hi << 4 | lo)) continue;
      // Past eight high nibbles members are lost, and the checks below fail.
      if (s.high[hi] == 0 && next_bit < 8) s.high[hi] = static_cast<std::uint8_t>(1u << next_bit++);
      s.low[lo] = static_cast<std::uint8_t>(s.low[lo] | s.high[hi]);
    }
  }
  return s;
}

// The output bytes of the special bytes, by their low nibbles.
constexpr std::array<std::uint8_t, 16> make_special_output(unsigned (*part)(std::uint32_t)) {
  std::array<std::uint8_t, 16> t{};
  for (const unsigned char c : special_bytes) t[c & 15] = static_cast<std::uint8_t>(part(byte_table[c]));
  return t;
}

constexpr auto special_first = make_special_output(first_byte);
constexpr auto special_second = make_special_output(second_byte);

// What the loop makes of one byte outside markup, as markup_lane() works it
// out step for step.
struct Lane {
  bool stops;
  bool two;
  unsigned first, second;
};

// For each 8-bit mask, a 16-byte shuffle and how many bytes of its result
// to write.
struct ShuffleTable {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
  std::array<std::uint8_t, 256> length{};
};

// For 8 bytes laid out as their first output bytes (lanes 0-7) and second
// output bytes (lanes 8-15), the shuffle that keeps a second byte only where
// bit i of the mask says the byte becomes two.
constexpr ShuffleTable make_expansion() {
  ShuffleTable x{};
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

constexpr ShuffleTable expansion = make_expansion();

#define KELSOR_VECTOR_TARGET __attribute__((target("avx2,bmi,popcnt")))

// The lanes of `v` equal to one of `bytes`: a compare each, unrolled.
template <const auto& bytes, std::size_t... i>
KELSOR_VECTOR_TARGET inline __m256i equal_to_any(__m256i v, std::index_sequence<i...> /*positions*/) {
  __m256i hit = _mm256_setzero_si256();
  ((hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(bytes[i]))))), ...);
  return hit;
}

template <const auto& bytes>
KELSOR_VECTOR_TARGET inline __m256i equal_to_any(__m256i v) {
  return equal_to_any<bytes>(v, std::make_index_sequence<bytes.size()>());
}

KELSOR_VECTOR_TARGET inline unsigned char* expand8(unsigned char* o, __m128i half, unsigned mask) {
  const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(expansion.shuffle[mask].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(half, control));
  // cppcheck-suppress CastIntegerToAddressAtReturn ; pointer arithmetic, misread beside the intrinsics
  return o + expansion.length[mask];
}

// The markup kernel: 64 bytes a round, markup resolved by masks within the
// round. Each byte is sorted into classes by two nibble lookups; the
// escapes, control sequences and dropped braces of the round become bit masks
// by carries across the 64 bits; the bytes kept are then written by one
// shuffle per four input bytes. Only a character-code escape leaves the
// masks, for take_code(), after which the round starts over at the byte
// where its sequence goes on.

// The classes, one bit each. Each must be a rectangle of nibbles (a set of
// high nibbles times a set of low nibbles) to get its own bit from the
// lookups; the checks below hold that.
// The escape character, the closing brace and the code lead are recognised by
// compares instead, which need no shift to be read.
constexpr unsigned widened_class = 7;  // the special bytes that become two
constexpr unsigned single_special_class = 6;
constexpr unsigned open_class = 5;
constexpr unsigned dot_class = 4;  // next to open_class: one mask gives both
constexpr unsigned escape_class = 3;
constexpr unsigned closing_class = 2;
constexpr unsigned other_literal_class = 1;
constexpr unsigned line_end_class = 0;  // CR and LF: high nibble 0, low nibbles A and D

constexpr bool in_class(unsigned bit, unsigned c) {
  switch (bit) {
    case widened_class:
      return is_widened_special(c);
    case single_special_class:
      return is_special(c) && !is_widened_special(c);
    case escape_class:
      return c == grammar::escape;
    case closing_class:
      return c == grammar::closing_brace;
    case open_class:
      return c == grammar::open_brace;
    case other_literal_class:
      return grammar::is_literal_escape(c) && c != grammar::escape && c != grammar::closing_brace &&
             c != grammar::open_brace && !is_special(c);
    case dot_class:
      return c == grammar::sequence_dot;
    case line_end_class:
      return shared::is_line_end(c);
    default:
      return false;
  }
}

constexpr NibbleSet make_classes() {
  NibbleSet s{};
  for (unsigned bit = 0; bit < 8; ++bit) {
    for (unsigned c = 0; c < 256; ++c) {
      if (!in_class(bit, c)) continue;
      s.high[c >> 4] = static_cast<std::uint8_t>(s.high[c >> 4] | 1u << bit);
      s.low[c & 15] = static_cast<std::uint8_t>(s.low[c & 15] | 1u << bit);
    }
  }
  return s;
}

constexpr NibbleSet classes = make_classes();

// The bytes the markup kernel widens, so that one lookup tells them.
constexpr bool becomes_two(unsigned c) { return length(byte_table[c]) == 2; }
constexpr NibbleSet two_set = make_nibble_set<becomes_two>();

// The classes whose union is the literal escapes.
constexpr unsigned literal_classes = 1u << single_special_class | 1u << escape_class | 1u << closing_class |
                                     1u << open_class | 1u << other_literal_class;

constexpr unsigned classes_of(unsigned c) { return classes.low[c & 15] & classes.high[c >> 4]; }
constexpr bool has_class(unsigned c, unsigned bit) { return (classes_of(c) >> bit & 1) != 0; }

static_assert(every_byte([](unsigned c) {
                for (unsigned bit = 0; bit < 8; ++bit) {
                  if (has_class(c, bit) != in_class(bit, c)) return false;
                }
                return true;
              }),
              "every class of the markup kernel is a rectangle of nibbles");
static_assert(every_byte([](unsigned c) {
                const bool literal = has_class(c, single_special_class) || has_class(c, escape_class) ||
                                     has_class(c, closing_class) || has_class(c, open_class) ||
                                     has_class(c, other_literal_class);
                return literal == grammar::is_literal_escape(c);
              }),
              "the literal escapes are the union of their classes");
static_assert(every_byte([](unsigned c) {
                return (has_class(c, open_class) || has_class(c, dot_class)) == grammar::ends_sequence(c);
              }),
              "the bytes that end a sequence are the union of their classes");
static_assert(every_byte([](unsigned c) { return has_class(c, line_end_class) == shared::is_line_end(c); }),
              "the line ends are their class");
static_assert(every_byte([](unsigned c) { return is_dropped(c) == (c == grammar::closing_brace); }),
              "the markup kernel drops the closing brace and no other byte of the table");

// One byte's lane in convert_markup outside markup, step for step.
constexpr Lane markup_lane(unsigned c) {
  const unsigned lo = c & 15, hi = c >> 4;
  const bool single = (two_set.low[lo] & two_set.high[hi]) == 0;
  const bool special = has_class(c, widened_class) || has_class(c, single_special_class);
  return {
      .stops = has_class(c, escape_class) || has_class(c, closing_class),
      .two = !single,
      .first = special ? special_first[lo] : (single ? c : full_width_lead),
      .second = special ? special_second[lo] : (c + 0x80) & 0xFF,
  };
}

static_assert(every_byte([](unsigned c) {
                const bool literal = (classes_of(c) & literal_classes) != 0;
                return literal == grammar::is_literal_escape(c);
              }),
              "the literal escapes are the classes the markup kernel tests them by");

static_assert(every_byte([](unsigned c) {
                const Lane lane = markup_lane(c);
                return lane.stops ||
                       ((lane.two ? 2u : 1u) == length(byte_table[c]) && lane.first == first_byte(byte_table[c]) &&
                        (!lane.two || lane.second == second_byte(byte_table[c])));
              }),
              "the markup kernel writes the bytes of the table");

// Four input bytes laid out as their first and second output bytes (eight
// lanes), indexed by which are kept (low nibble) and which of those become
// two (high nibble): the lanes to write, in order. `upper` is the same for
// the next four bytes, in lanes 8-15.
struct Compaction {
  std::array<std::array<std::uint8_t, 8>, 256> lower{}, upper{};
};

constexpr Compaction make_compaction() {
  Compaction x{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned n = 0;
    for (unsigned j = 0; j < 4; ++j) {
      if (m & (1u << j)) {
        x.lower[m][n++] = static_cast<std::uint8_t>(2 * j);
        if (m & (16u << j)) x.lower[m][n++] = static_cast<std::uint8_t>(2 * j + 1);
      }
    }
    for (; n < 8; ++n) x.lower[m][n] = 0x80;
    for (unsigned i = 0; i < 8; ++i) x.upper[m][i] = static_cast<std::uint8_t>(x.lower[m][i] | 8);
  }
  return x;
}

constexpr Compaction compaction = make_compaction();

// A 16-byte table twice, for the two lanes of a 256-bit shuffle.
struct alignas(32) Wide {
  std::array<std::uint8_t, 32> bytes{};
};

constexpr Wide wide(const std::array<std::uint8_t, 16>& t) {
  Wide w{};
  for (unsigned i = 0; i < 32; ++i) w.bytes[i] = t[i & 15];
  return w;
}

constexpr Wide wide(std::uint8_t b) {
  Wide w{};
  for (auto& x : w.bytes) x = b;
  return w;
}

constexpr Wide classes_low = wide(classes.low), classes_high = wide(classes.high);
constexpr Wide two_low = wide(two_set.low), two_high = wide(two_set.high);
constexpr Wide literal_wide = wide(static_cast<std::uint8_t>(literal_classes));
constexpr Wide special_first_wide = wide(special_first), special_second_wide = wide(special_second);
constexpr Wide nibble_wide = wide(0x0F), lead_wide = wide(full_width_lead), high_bit_wide = wide(0x80);
constexpr Wide escape_wide = wide(grammar::escape), closing_wide = wide(grammar::closing_brace),
               code_lead_wide = wide(grammar::code_lead);

// The loop's constants, loaded once as whole vectors.
struct MarkupConstants {
  __m256i nibble, classes_low, classes_high, two_low, two_high, special_first, special_second, lead, high_bit, literal,
      escape, closing, code_lead;
};

KELSOR_VECTOR_TARGET inline __m256i load(const Wide& w) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(w.bytes.data()));
}

KELSOR_VECTOR_TARGET inline std::uint64_t lane_bits(__m256i m) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
}

// What 32 bytes are, as bits, and what they become outside markup.
struct Half {
  std::uint64_t escape, closing, literal, ends, code_lead, line_end, two;
  __m256i first, second;
};

KELSOR_VECTOR_TARGET inline Half classify(__m256i v, const MarkupConstants& k) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_and_si256(v, k.nibble);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), k.nibble);
  const __m256i cls = _mm256_and_si256(_mm256_shuffle_epi8(k.classes_low, lo), _mm256_shuffle_epi8(k.classes_high, hi));
  const __m256i single = _mm256_cmpeq_epi8(
      _mm256_and_si256(_mm256_shuffle_epi8(k.two_low, lo), _mm256_shuffle_epi8(k.two_high, hi)), zero);
  static_assert(widened_class == 7 && single_special_class == 6, "the blend reads both special classes from bit 7");
  static_assert(open_class == 5 && dot_class == 4, "the sequence ends are read from bit 5 of the or of neighbours");
  // Bit b + 1 of each byte: class b + 1 or class b.
  const __m256i pairs = _mm256_or_si256(cls, _mm256_add_epi8(cls, cls));
  // Doubling shifts left without a shift instruction.
  const __m256i pairs_4 = _mm256_add_epi8(pairs, pairs);
  const __m256i not_literal = _mm256_cmpeq_epi8(_mm256_and_si256(cls, k.literal), zero);
  return {
      .escape = lane_bits(_mm256_cmpeq_epi8(v, k.escape)),
      .closing = lane_bits(_mm256_cmpeq_epi8(v, k.closing)),
      .literal = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(not_literal)),
      .ends = lane_bits(_mm256_add_epi8(pairs_4, pairs_4)),
      .code_lead = lane_bits(_mm256_cmpeq_epi8(v, k.code_lead)),
      // Bit 0 of each byte moved to its bit 7.
      .line_end = lane_bits(_mm256_slli_epi16(cls, 7)),
      .two = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(single)),
      .first =
          _mm256_blendv_epi8(_mm256_blendv_epi8(k.lead, v, single), _mm256_shuffle_epi8(k.special_first, lo), pairs),
      .second = _mm256_blendv_epi8(_mm256_add_epi8(v, k.high_bit), _mm256_shuffle_epi8(k.special_second, lo), pairs),
  };
}

// Writes the kept bytes of 8 input bytes, laid out as pairs of output bytes.
KELSOR_VECTOR_TARGET inline unsigned char* emit8(unsigned char* o, __m128i pairs, unsigned lower, unsigned upper) {
  std::uint64_t upper_lanes = 0;
  std::memcpy(&upper_lanes, compaction.upper[upper].data(), sizeof upper_lanes);
  const __m128i control =
      _mm_insert_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(compaction.lower[lower].data())),
                       static_cast<long long>(upper_lanes), 1);
  const __m128i bytes = _mm_shuffle_epi8(pairs, control);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), bytes);
  o += __builtin_popcount(lower);
  // cppcheck-suppress invalidPointerCast ; the store of the upper half takes a double pointer, not a double
  _mm_storeh_pd(reinterpret_cast<double*>(o), _mm_castsi128_pd(bytes));
  // cppcheck-suppress CastIntegerToAddressAtReturn ; pointer arithmetic, misread beside the intrinsics
  return o + __builtin_popcount(upper);
}

// The lanes of `m` (a 0/1 bit each) as bytes of all ones or zeros.
KELSOR_VECTOR_TARGET inline __m256i mask_bytes(std::uint32_t m) {
  alignas(32) static constexpr std::array<std::uint8_t, 32> spread = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                                                      2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3};
  alignas(32) static constexpr std::array<std::uint8_t, 32> bit = {1,  2,   4,  8,  16,  32, 64, 128, 1,  2,  4,
                                                                   8,  16,  32, 64, 128, 1,  2,  4,   8,  16, 32,
                                                                   64, 128, 1,  2,  4,   8,  16, 32,  64, 128};
  const __m256i bits = _mm256_load_si256(reinterpret_cast<const __m256i*>(bit.data()));
  const __m256i b = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(m)),
                                        _mm256_load_si256(reinterpret_cast<const __m256i*>(spread.data())));
  return _mm256_cmpeq_epi8(_mm256_and_si256(b, bits), bits);
}

// Writes the kept bytes of 32 input bytes; `index_a` and `index_b` hold the
// compaction indices of their four groups of eight, a byte each.
KELSOR_VECTOR_TARGET inline unsigned char* emit32(unsigned char* o, __m256i first, __m256i second,
                                                  std::uint32_t index_a, std::uint32_t index_b) {
  const __m256i lo = _mm256_unpacklo_epi8(first, second);  // bytes 0-7 and 16-23
  const __m256i hi = _mm256_unpackhi_epi8(first, second);  // bytes 8-15 and 24-31
  o = emit8(o, _mm256_castsi256_si128(lo), index_a & 0xFF, index_b & 0xFF);
  o = emit8(o, _mm256_castsi256_si128(hi), (index_a >> 8) & 0xFF, (index_b >> 8) & 0xFF);
  o = emit8(o, _mm256_extracti128_si256(lo, 1), (index_a >> 16) & 0xFF, (index_b >> 16) & 0xFF);
  return emit8(o, _mm256_extracti128_si256(hi, 1), index_a >> 24, index_b >> 24);
}

// Writes 32 input bytes none of which is dropped; bit i of `two` says byte i
// becomes two.
KELSOR_VECTOR_TARGET inline unsigned char* expand32(unsigned char* o, __m256i first, __m256i second,
                                                    std::uint32_t two) {
  const __m256i a = _mm256_unpacklo_epi64(first, second);  // bytes 0-7 and 16-23
  const __m256i b = _mm256_unpackhi_epi64(first, second);  // bytes 8-15 and 24-31
  o = expand8(o, _mm256_castsi256_si128(a), two & 0xFF);
  o = expand8(o, _mm256_castsi256_si128(b), (two >> 8) & 0xFF);
  o = expand8(o, _mm256_extracti128_si256(a, 1), (two >> 16) & 0xFF);
  return expand8(o, _mm256_extracti128_si256(b, 1), two >> 24);
}

KELSOR_VECTOR_TARGET const unsigned char* find_sequence_end_vector(const unsigned char* p, const unsigned char* end) {
  for (; end - p >= 32; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const auto hit = static_cast<unsigned>(_mm256_movemask_epi8(equal_to_any<sequence_scan_bytes>(v)));
    if (hit != 0) return p + __builtin_ctz(hit);
  }
  return shared::find_sequence_end_portable(p, end);
}

// The loop's constants, as whole vectors.
[[gnu::always_inline]] KELSOR_VECTOR_TARGET inline MarkupConstants markup_constants() {
  return {
      .nibble = load(nibble_wide),
      .classes_low = load(classes_low),
      .classes_high = load(classes_high),
      .two_low = load(two_low),
      .two_high = load(two_high),
      .special_first = load(special_first_wide),
      .special_second = load(special_second_wide),
      .lead = load(lead_wide),
      .high_bit = load(high_bit_wide),
      .literal = load(literal_wide),
      .escape = load(escape_wide),
      .closing = load(closing_wide),
      .code_lead = load(code_lead_wide),
  };
}

// Writes what the 64 bytes of a round become: `keep` the bytes that are
// written, `two` those written as two, `literals` those written as they are.
// Inlined into the loop, so that nothing leaves the registers for it.
[[gnu::always_inline]] KELSOR_VECTOR_TARGET inline unsigned char* emit_round(unsigned char* w, __m256i va, __m256i vb,
                                                                             const Half& a, const Half& b,
                                                                             std::uint64_t literals, std::uint64_t keep,
                                                                             std::uint64_t two) {
  // A literal escape writes its byte as it is; blended without a branch,
  // which mispredicts on text with markup.
  const __m256i first_a = _mm256_blendv_epi8(a.first, va, mask_bytes(static_cast<std::uint32_t>(literals)));
  const __m256i first_b = _mm256_blendv_epi8(b.first, vb, mask_bytes(static_cast<std::uint32_t>(literals >> 32)));
  if (keep == ~std::uint64_t{0}) {  // nothing dropped: one expansion per 8 bytes
    w = expand32(w, first_a, a.second, static_cast<std::uint32_t>(two));
    return expand32(w, first_b, b.second, static_cast<std::uint32_t>(two >> 32));
  }
  // Compaction indices: the keep and two bits of each group of four.
  constexpr std::uint64_t low_nibbles = 0x0F0F0F0F0F0F0F0F;
  const std::uint64_t even_groups = (keep & low_nibbles) | (two & low_nibbles) << 4;
  const std::uint64_t odd_groups = (keep >> 4 & low_nibbles) | (two & ~low_nibbles);
  w = emit32(w, first_a, a.second, static_cast<std::uint32_t>(even_groups), static_cast<std::uint32_t>(odd_groups));
  return emit32(w, first_b, b.second, static_cast<std::uint32_t>(even_groups >> 32),
                static_cast<std::uint32_t>(odd_groups >> 32));
}

KELSOR_VECTOR_TARGET Stop convert_markup(const unsigned char* p, const unsigned char* const end, unsigned char*& out,
                                         const CodeChart& table) {
  // Where the rounds cannot place a sequence, the run is made again from here.
  const unsigned char* const start = p;
  MarkupConstants k = markup_constants();
  // Hidden from the optimiser, which would otherwise build the byte-wide
  // constants anew in every round by broadcasts: they stay in registers or on
  // the stack and are read from there.
  for (__m256i* c : {&k.nibble, &k.lead, &k.high_bit, &k.literal, &k.escape, &k.closing, &k.code_lead}) {
    __asm__("" : "+x"(*c));
  }
  constexpr std::ptrdiff_t round = 64;
  // The last round reads and writes here, so that nothing past the input is
  // read and nothing past the bound written.
  alignas(32) unsigned char tail_in[round];
  alignas(32) unsigned char tail_out[2 * round] = {};
  unsigned char* o = out;
  Carry carry;
  // Each round is read where it stands: holding the next one in registers
  // as well spilled vectors to the stack and measured no faster.
  while (p != end) {
    const std::ptrdiff_t left = end - p;
    const bool whole = left >= round;
    if (!whole) {
      std::memset(tail_in, 0, sizeof tail_in);
      std::memcpy(tail_in, p, static_cast<std::size_t>(left));
    }
    const unsigned char* const in = whole ? p : tail_in;
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
    const Half a = classify(va, k);
    const Half b = classify(vb, k);
    const Markup m = find_markup({.escape = a.escape | b.escape << 32,
                                  .literal = a.literal | b.literal << 32,
                                  .code_lead = a.code_lead | b.code_lead << 32,
                                  .ends = a.ends | b.ends << 32,
                                  .closing = a.closing | b.closing << 32},
                                 carry);
    std::uint64_t valid = whole ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1;
    const std::uint64_t codes = m.codes & valid;
    // A character-code escape ends the round before its code lead.
    const auto code_at = static_cast<unsigned>(__builtin_ctzll(codes | std::uint64_t{1} << 63));
    if (codes != 0) valid &= (std::uint64_t{1} << code_at) - 1;
    // A line end a sequence drops ends the round at that sequence.
    const unsigned char* held_at = nullptr;
    if (const std::uint64_t held = (a.line_end | b.line_end << 32) & m.in_run & valid; held != 0) [[unlikely]] {
      if ((held_at = cut_before_held(m, held, p, valid)) == nullptr) return portable::convert(start, end, out, table);
    }
    const std::uint64_t keep = ~m.dropped & valid;
    const std::uint64_t two = (a.two | b.two << 32) & keep & ~m.literals;
    unsigned char* const dst = whole ? o : tail_out;
    unsigned char* const w = emit_round(dst, va, vb, a, b, m.literals, keep, two);
    if (!whole) std::memcpy(o, tail_out, static_cast<std::size_t>(w - tail_out));
    o += w - dst;
    if (held_at != nullptr) [[unlikely]] {
      out = o;
      return {held_at, false};
    }
    if (codes != 0) {
      // The escape character stood just before the lead, maybe in the last round.
      const unsigned char* const escape = p + static_cast<std::ptrdiff_t>(code_at) - 1;
      const unsigned char* const next = take_code(escape, end, o, table);
      if (next == nullptr) {
        out = o;
        return {escape, false};
      }
      p = next;
      carry = {.escaped = 0, .in_sequence = 1};
      continue;
    }
    // The last round, which ends where the input does.
    if (left <= round) return end_run(m, valid, left, p, start, end, o, out, table);
    p += round;
    carry = m.next;
  }
  // Here only at once or after a code, whose sequence goes on to the end.
  if (carry.in_sequence != 0) return portable::convert(start, end, out, table);
  out = o;
  return {end, false};
}

// The character converter's plain text, 32 bytes a round. Compares find
// the round's characters (ASCII bytes, and pairs: a run of high bytes is
// pairs from its start, as the round starts at a character) and where the
// round must end: before anything the table loop would stop at or read
// otherwise (a GBK trail below 0x80), which the table loop is then left to
// take or to stop at. Written as UTF-8, each byte's packed output is
// gathered from the one table (a trail's is written as nothing) and the
// outputs are written four at a time by a shuffle; written as GB2312, the
// ASCII bytes are written as the markup kernel writes them and the pairs as
// they are, with no look at the table: the round then takes only the pairs
// in_dense_rows() vouches for. A round of pairs alone written as UTF-8 goes
// to the table loop's run of pairs instead, to the run's end: on Zen 3 its
// loads one by one outrun the gathers.

// Four packed outputs in a vector, indexed by the low bits of their lengths
// (low nibble) and the high bits (high nibble): the bytes to write, in order,
// and how many.
constexpr ShuffleTable make_packed_write() {
  ShuffleTable x{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned n = 0;
    for (unsigned j = 0; j < 4; ++j) {
      const unsigned len = (m >> j & 1) | (m >> (4 + j) & 1) << 1;
      for (unsigned k = 0; k < len; ++k) x.shuffle[m][n++] = static_cast<std::uint8_t>(4 * j + k);
    }
    x.length[m] = static_cast<std::uint8_t>(n);
    for (; n < 16; ++n) x.shuffle[m][n] = 0x80;
  }
  return x;
}

constexpr ShuffleTable packed_write = make_packed_write();

static_assert(every_byte([](unsigned c) {
                return stops_plain_run(c, true) == (c == grammar::escape) &&
                       stops_plain_run(c, false) == (c == grammar::escape || c == '\r' || c == '\n');
              }),
              "the rounds of characters stop at the escape character and the line ends they compare with");
// Where a round of characters ended: the bytes it took, and whether the
// byte after them is one the round does not take (else the round was whole,
// or ended before a lead byte whose trail is in the next one).
struct CharacterRound {
  unsigned taken;
  bool stopped;
};

// The lanes of a vector of bytes, widened: the low 16 or the high 16.
KELSOR_VECTOR_TARGET inline __m256i low_words(__m256i v) { return _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)); }
KELSOR_VECTOR_TARGET inline __m256i high_words(__m256i v) {
  return _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1));
}

KELSOR_VECTOR_TARGET inline std::uint32_t dword_bits(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(v)));
}

KELSOR_VECTOR_TARGET inline std::uint32_t byte_bits(__m256i v) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
}

// Lanes where `x` - `first` is below `count`, unsigned.
KELSOR_VECTOR_TARGET inline __m256i in_range(__m256i x, unsigned first, unsigned count) {
  const __m256i d = _mm256_sub_epi8(x, _mm256_set1_epi8(static_cast<char>(first)));
  return _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(static_cast<char>(count - 1))), d);
}

// in_dense_rows() of each byte and the next, as in_range() tests it.
template <PairInput from>
KELSOR_VECTOR_TARGET inline std::uint32_t dense_pairs(__m256i v, __m256i next) {
  using Dense = DenseRows<from>;
  __m256i leads = in_range(v, Dense::hanzi_first, Dense::hanzi_last - Dense::hanzi_first + 1);
  if constexpr (Dense::low_first != 0) {
    leads = _mm256_or_si256(leads, in_range(v, Dense::low_first, Dense::low_last - Dense::low_first + 1));
  }
  const __m256i trails = in_range(next, Dense::trail_first, Dense::trail_last - Dense::trail_first + 1);
  const __m256i hole = _mm256_and_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(Dense::hole_lead))),
                                        in_range(next, Dense::hole_first, 0x100 - Dense::hole_first));
  return byte_bits(_mm256_andnot_si256(hole, _mm256_and_si256(leads, trails)));
}

// What compares tell of a round.
struct CharacterBits {
  std::uint64_t leads, trails;
  std::uint64_t stops;  // bytes the table loop would stop at, but pairs
};

KELSOR_VECTOR_TARGET inline CharacterBits find_characters(__m256i v, bool keep_line_ends) {
  const std::uint64_t high = byte_bits(v);
  // The leads of a run of high bytes are at its start's parity, as the
  // escapes of a run of escape characters in shared::find_markup().
  const std::uint64_t starts = high & ~(high << 1);
  const std::uint64_t odd_cleared = high + (starts & ~shared::even_bits);
  const std::uint64_t leads =
      ((high & odd_cleared & shared::even_bits) | (high & ~odd_cleared & ~shared::even_bits)) & 0xFFFFFFFF;
  __m256i stops = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(grammar::escape));
  if (!keep_line_ends) {
    stops = _mm256_or_si256(stops, _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')),
                                                   _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))));
  }
  return {.leads = leads, .trails = high & ~leads, .stops = byte_bits(stops)};
}

// Where a round ends: at the first of `stop_at`, or before a lead at its
// last byte, whose trail is in the next round.
inline CharacterRound round_end(const CharacterBits& c, std::uint64_t accepted) {
  constexpr std::uint64_t last = std::uint64_t{1} << 31;
  // A lead is taken when its pair is accepted and its trail a high byte of
  // this round.
  const std::uint64_t stop_at = c.stops | (c.leads & ~(accepted & c.trails >> 1) & ~last);
  const auto taken = static_cast<unsigned>(__builtin_ctzll(stop_at | (c.leads & last) | std::uint64_t{1} << 32));
  return {taken, taken < 32 && (stop_at >> taken & 1) != 0};
}

// A round written as UTF-8. Where it ends comes from compares alone, not
// from what it gathers (but for a pair in the table that is no character,
// which is rare), so that the next round need not wait for the gathers.
template <PairInput from>
[[gnu::always_inline]] KELSOR_VECTOR_TARGET inline CharacterRound utf8_round(
    const unsigned char* p, const unsigned char* input_end, unsigned char*& out, const CharacterTables* t,
    std::uint32_t ascii_at, bool keep_line_ends) {
  using Pairs = tables::Pairs<from>;
  const std::uint32_t* const entries = t->entries.data();
  static_assert(Pairs::at + Pairs::rows * Pairs::cells <= 0x10000, "a pair's index fits in 16 bits");
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  const CharacterBits c = find_characters(v, keep_line_ends);
  if ((c.leads | c.trails) == 0xFFFFFFFF) {
    // Pairs alone: the table loop's run of pairs, which outruns gathers on
    // Zen 3, to the end of the run. Rounds go on after it; a pair it stops
    // at is the next round's to take or stop at.
    const unsigned char* const after = pairs_by_table<from, true>(p, input_end, out, *t);
    return {static_cast<unsigned>(after - p), after == p};
  }
  // The row and cell each byte and the next would make, clamped into the
  // table so that every lane may be gathered; whether they were in it.
  const __m256i row = _mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(Pairs::first_lead)));
  const __m256i cell = _mm256_sub_epi8(next, _mm256_set1_epi8(static_cast<char>(Pairs::first_trail)));
  const __m256i row_in = _mm256_min_epu8(row, _mm256_set1_epi8(static_cast<char>(Pairs::rows - 1)));
  const __m256i cell_in = _mm256_min_epu8(cell, _mm256_set1_epi8(static_cast<char>(Pairs::cells - 1)));
  const std::uint32_t in_table =
      byte_bits(_mm256_and_si256(_mm256_cmpeq_epi8(row, row_in), _mm256_cmpeq_epi8(cell, cell_in)));
  CharacterRound end = round_end(c, in_table);

  __m256i packed[4];
  std::uint32_t empty = 0, length_low = 0, length_high = 0;
  for (int half = 0; half < 2; ++half) {
    const __m256i bytes = half == 0 ? low_words(v) : high_words(v);
    const __m256i rows = half == 0 ? low_words(row_in) : high_words(row_in);
    const __m256i cells = half == 0 ? low_words(cell_in) : high_words(cell_in);
    const __m256i pair_index =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(rows, _mm256_set1_epi16(Pairs::cells)), cells),
                         _mm256_set1_epi16(static_cast<short>(Pairs::at)));
    const __m256i ascii_index = _mm256_add_epi16(bytes, _mm256_set1_epi16(static_cast<short>(ascii_at)));
    const __m256i index =
        _mm256_blendv_epi8(ascii_index, pair_index, _mm256_cmpgt_epi16(bytes, _mm256_set1_epi16(0x7F)));
    for (int quarter = 0; quarter < 2; ++quarter) {
      const int q = 2 * half + quarter;
      const __m128i quarter_index = quarter == 0 ? _mm256_castsi256_si128(index) : _mm256_extracti128_si256(index, 1);
      const __m256i e =
          _mm256_i32gather_epi32(reinterpret_cast<const int*>(entries), _mm256_cvtepu16_epi32(quarter_index), 4);
      empty |= dword_bits(_mm256_cmpeq_epi32(e, _mm256_setzero_si256())) << 8 * q;
      length_low |= dword_bits(_mm256_slli_epi32(e, 7)) << 8 * q;
      length_high |= dword_bits(_mm256_slli_epi32(e, 6)) << 8 * q;
      packed[q] = e;
    }
  }
  // A pair in the table that is no character ends the round before it.
  if (const std::uint64_t no_character = c.leads & empty & ((std::uint64_t{1} << end.taken) - 1); no_character != 0)
      [[unlikely]] {
    end = {static_cast<unsigned>(__builtin_ctzll(no_character)), true};
  }
  const std::uint64_t written = ~c.trails & ((std::uint64_t{1} << end.taken) - 1);
  const auto low = static_cast<std::uint32_t>(length_low & written);
  const auto high = static_cast<std::uint32_t>(length_high & written);
  unsigned char* o = out;
  for (int g = 0; g < 8; ++g) {
    const unsigned m = (low >> 4 * g & 15) | (high >> 4 * g & 15) << 4;
    const __m128i four =
        g % 2 == 0 ? _mm256_castsi256_si128(packed[g / 2]) : _mm256_extracti128_si256(packed[g / 2], 1);
    const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(packed_write.shuffle[m].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(four, control));
    o += packed_write.length[m];
  }
  out = o;
  return end;
}

// A round written as GB2312: pairs as they are, ASCII as the markup kernel
// writes plain text.
template <PairInput from>
[[gnu::always_inline]] KELSOR_VECTOR_TARGET inline CharacterRound gb2312_round(const unsigned char* p,
                                                                               unsigned char*& out,
                                                                               const MarkupConstants& k,
                                                                               bool keep_line_ends) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  const CharacterBits c = find_characters(v, keep_line_ends);
  const CharacterRound end = round_end(c, dense_pairs<from>(v, next));
  const Half h = classify(v, k);
  const std::uint64_t keep = ~h.closing & ((std::uint64_t{1} << end.taken) - 1);
  const std::uint64_t two = h.two & keep;
  if (keep == 0xFFFFFFFF) {
    out = expand32(out, h.first, h.second, static_cast<std::uint32_t>(two));
  } else {
    // Compaction indices: the keep and two bits of each group of four.
    constexpr std::uint64_t low_nibbles = 0x0F0F0F0F0F0F0F0F;
    const std::uint64_t even_groups = (keep & low_nibbles) | (two & low_nibbles) << 4;
    const std::uint64_t odd_groups = (keep >> 4 & low_nibbles) | (two & ~low_nibbles);
    out =
        emit32(out, h.first, h.second, static_cast<std::uint32_t>(even_groups), static_cast<std::uint32_t>(odd_groups));
  }
  return end;
}

template <PairInput from, bool utf8>
KELSOR_VECTOR_TARGET const unsigned char* characters_in_rounds(const unsigned char* p, const unsigned char* const end,
                                                               unsigned char*& out, const CharacterTables& t,
                                                               bool keep_line_ends) {
  const auto ascii_at = static_cast<std::uint32_t>(CharacterTables::ascii_at(utf8, keep_line_ends));
  // Only the rounds written as GB2312 use them.
  [[maybe_unused]] const MarkupConstants k = utf8 ? MarkupConstants{} : markup_constants();
  for (;;) {
    // A round reads the byte after it, the trail of a lead at its end.
    bool stopped = false;
    while (!stopped && end - p > 32) {
      const CharacterRound r = utf8 ? utf8_round<from>(p, end, out, &t, ascii_at, keep_line_ends)
                                    : gb2312_round<from>(p, out, k, keep_line_ends);
      p += r.taken;
      stopped = r.stopped;
    }
    if (!stopped) return characters_by_table<from, utf8>(p, end, out, t, keep_line_ends);
    // What the round left: the table loop takes its character, or stops.
    const unsigned char* const after = characters_by_table<from, utf8>(p, p + 2, out, t, keep_line_ends);
    if (after == p) return p;
    p = after;
  }
}

const unsigned char* characters_vector(const unsigned char* p, const unsigned char* end, unsigned char*& out,
                                       CharacterRun run) {
  const CharacterTables& t = character_tables();
  return with_run_kind(run, [&](auto from, auto utf8) {
    return characters_in_rounds<from.value, utf8.value>(p, end, out, t, run.keep_line_ends);
  });
}

}  // namespace

// Entry points without the target attribute, which the list takes; the
// attribute on a declaration would make another version of the function.
Stop convert(const unsigned char* p, const unsigned char* end, unsigned char*& out, const CodeChart& codes) {
  return convert_markup(p, end, out, codes);
}

const unsigned char* find_sequence_end(const unsigned char* p, const unsigned char* end) {
  return find_sequence_end_vector(p, end);
}

const unsigned char* characters(const unsigned char* p, const unsigned char* end, unsigned char*& out,
                                CharacterRun run) {
  return characters_vector(p, end, out, run);
}

bool supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
}

}  // namespace kelsor::plain_text::avx2

#endif
