#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "text/escape_grammar.h"
#include "text/kernels/kernel.h"
#include "text/rules.h"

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
constexpr unsigned first_byte(std::uint32_t e) { return e & 0xFF; }
constexpr unsigned second_byte(std::uint32_t e) { return (e >> 8) & 0xFF; }
constexpr unsigned length(std::uint32_t e) { return e >> 16; }

constexpr unsigned full_width_lead = rules::full_width_pair('A') >> 8;

// The one table every kernel converts by.
constexpr std::array<std::uint32_t, 256> make_byte_table() {
  std::array<std::uint32_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c == grammar::closing_brace) {
      t[c] = pack(0, 0, 0);
    } else if (c == '|') {
      t[c] = pack('\t', 0, 1);
    } else if (c == ' ') {
      t[c] = pack(' ', ' ', 2);  // a space is half as wide as a full-width character
    } else if (rules::is_full_width_mapped(c)) {
      t[c] = pack(rules::full_width_pair(c) >> 8, rules::full_width_pair(c) & 0xFF, 2);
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
    o[0] = static_cast<unsigned char>(first_byte(e));
    o[1] = static_cast<unsigned char>(second_byte(e));
    o += length(e);
  }
  out = o;
}

// Inside a control sequence, the bytes a scan stops at: its end, or an
// escape character, which starts over.
constexpr bool stops_sequence_scan(unsigned c) { return grammar::ends_sequence(c) || c == grammar::escape; }

constexpr std::array<bool, 256> make_sequence_stop() {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = stops_sequence_scan(c);
  return t;
}

constexpr auto sequence_stop = make_sequence_stop();

const unsigned char* find_sequence_end_portable(const unsigned char* p, const unsigned char* end) {
  while (p != end && !sequence_stop[*p]) ++p;
  return p;
}

using SequenceScan = const unsigned char* (*)(const unsigned char*, const unsigned char*);

// At an escape character followed by the code lead: a character-code escape
// whose bytes are all given, through the byte looked at after its field, and
// whose code is 0 or in the table is written; the result is where its control
// sequence goes on. A lead without the code trail starts a plain sequence
// that drops the byte after it. Null for the state machine: an escape cut
// short by the end of the input, or a code the table lacks, which it reports.
inline const unsigned char* take_code(const unsigned char* p, const unsigned char* end, unsigned char*& out) {
  if (end - p < 3) return nullptr;
  if (p[2] != grammar::code_trail) return p + 3;
  // The escape character, the character, a separator, then the field.
  constexpr std::ptrdiff_t field_at = 4;
  if (end - p <= field_at) return nullptr;
  const unsigned char* const field = p + field_at;
  const int n = field[0] == '\n' ? 1 : 2;  // a newline ends the field and stays in it
  if (end - field <= n) return nullptr;
  const unsigned char* next = field + n;
  int code = rules::code_field_value(field, n);
  if (rules::is_digit(*next) && code > 0) code = code * 10 + (*next++ - '0');
  if (code != 0) {
    const std::uint16_t pair = rules::code_pair(code);
    if (pair == 0) return nullptr;
    out[0] = static_cast<unsigned char>(pair >> 8);
    out[1] = static_cast<unsigned char>(pair & 0xFF);
    out += 2;
  }
  return next;
}

enum class Escape { leave, literal, sequence };

// At `p` (the end, or an escape character): a literal escape is written and
// passed; the first byte of a control sequence, or a whole character-code
// escape that take_code() resolves, is passed; anything else is left to the
// caller.
inline Escape take_escape(const unsigned char*& p, const unsigned char* end, unsigned char*& out) {
  if (end - p < 2) return Escape::leave;
  const unsigned char c = p[1];
  if (c == grammar::code_lead) {
    const unsigned char* const next = take_code(p, end, out);
    if (next == nullptr) return Escape::leave;
    p = next;
    return Escape::sequence;
  }
  p += 2;
  if (grammar::is_literal_escape(c)) {
    *out++ = c;
    return Escape::literal;
  }
  return Escape::sequence;
}

// At an escape character (or the end): passes literal escapes and whole
// control sequences, as many as follow each other, with the kernel's own
// scan. Returns where the run ends when it ends here; nothing when plain
// text follows at `p`.
template <SequenceScan find_end>
inline std::optional<Stop> pass_escapes(const unsigned char*& p, const unsigned char* end, unsigned char*& out) {
  for (;;) {
    const Escape e = take_escape(p, end, out);
    if (e == Escape::leave) return Stop{p, false};
    if (e == Escape::literal) return std::nullopt;
    p = find_end(p, end);
    if (p == end) return Stop{p, true};
    if (*p != grammar::escape) {
      ++p;  // the byte that ends the sequence is dropped with it
      return std::nullopt;
    }
  }
}

// The table loop between escape characters.
template <SequenceScan find_end>
Stop convert_by_table(const unsigned char* p, const unsigned char* end, unsigned char*& out) {
  for (;;) {
    const auto* esc =
        static_cast<const unsigned char*>(std::memchr(p, grammar::escape, static_cast<std::size_t>(end - p)));
    const unsigned char* stop = esc ? esc : end;
    convert_bytes(p, stop, out);
    p = stop;
    if (const auto stop = pass_escapes<find_end>(p, end, out)) return *stop;
  }
}

Stop convert_portable(const unsigned char* p, const unsigned char* end, unsigned char*& out) {
  return convert_by_table<find_sequence_end_portable>(p, end, out);
}

bool runs_anywhere() { return true; }

#if KELSOR_X86

// The vector kernel classifies bytes by compares and nibble lookups instead
// of the table. Its tables are derived from byte_table below, and
// vector_lane() says what the loop makes of one byte; the static_asserts hold
// that against the table for all 256 bytes, so an edit of the table that the
// kernel cannot follow stops the build.

constexpr bool is_dropped(unsigned c) { return length(byte_table[c]) == 0; }
constexpr bool passes_unchanged(unsigned c) { return byte_table[c] == pack(c, 0, 1); }
constexpr bool is_full_width(unsigned c) { return byte_table[c] == pack(full_width_lead, (c + 0x80) & 0xFF, 2); }
// Neither dropped, nor unchanged, nor full-width: the bar, the space, the
// dash and the dot. Their output comes from nibble tables.
constexpr bool is_special(unsigned c) { return !is_dropped(c) && !passes_unchanged(c) && !is_full_width(c); }
constexpr bool is_widened_special(unsigned c) { return is_special(c) && length(byte_table[c]) == 2; }
// The vector loop leaves to the scalar code the escape character and the
// bytes that write nothing, which its expansion cannot drop.
constexpr bool stops_vector_loop(unsigned c) { return c == grammar::escape || is_dropped(c); }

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
constexpr auto widened_special_bytes = bytes_where<is_widened_special>();
constexpr auto vector_stop_bytes = bytes_where<stops_vector_loop>();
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

constexpr NibbleSet full_width_set = make_nibble_set<is_full_width>();

// The output bytes of the special bytes, by their low nibbles.
constexpr std::array<std::uint8_t, 16> make_special_output(unsigned (*part)(std::uint32_t)) {
  std::array<std::uint8_t, 16> t{};
  for (const unsigned char c : special_bytes) t[c & 15] = static_cast<std::uint8_t>(part(byte_table[c]));
  return t;
}

constexpr auto special_first = make_special_output(first_byte);
constexpr auto special_second = make_special_output(second_byte);

template <std::size_t n>
constexpr bool contains(const std::array<unsigned char, n>& bytes, unsigned c) {
  return std::ranges::find(bytes, c) != bytes.end();
}

// One byte's lane in convert_vector, step for step; keep the two alike.
struct Lane {
  bool stops;
  bool two;
  unsigned first, second;
};

constexpr Lane vector_lane(unsigned c) {
  const unsigned lo = c & 15, hi = c >> 4;
  const bool unmapped = (full_width_set.low[lo] & full_width_set.high[hi]) == 0;
  const bool special = contains(special_bytes, c);
  return {
      .stops = contains(vector_stop_bytes, c),
      .two = !unmapped || contains(widened_special_bytes, c),
      .first = special ? special_first[lo] : (unmapped ? c : full_width_lead),
      .second = special ? special_second[lo] : (c + 0x80) & 0xFF,
  };
}

template <typename Check>
constexpr bool every_byte(Check check) {
  for (unsigned c = 0; c < 256; ++c) {
    if (!check(c)) return false;
  }
  return true;
}

static_assert(every_byte([](unsigned c) { return vector_lane(c).stops == (c == grammar::escape || is_dropped(c)); }),
              "the vector loop stops at the escape character and at every byte the table drops");
static_assert(every_byte([](unsigned c) {
                const Lane lane = vector_lane(c);
                return lane.stops || (lane.two ? 2u : 1u) == length(byte_table[c]);
              }),
              "the vector kernel widens exactly the bytes the table widens");
static_assert(every_byte([](unsigned c) {
                const Lane lane = vector_lane(c);
                return lane.stops || (lane.first == first_byte(byte_table[c]) &&
                                      (!lane.two || lane.second == second_byte(byte_table[c])));
              }),
              "the vector kernel writes the bytes of the table");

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

#define KELSOR_VECTOR_TARGET __attribute__((target("avx2,bmi,popcnt")))

KELSOR_VECTOR_TARGET inline __m256i broadcast16(const std::array<std::uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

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

KELSOR_VECTOR_TARGET const unsigned char* find_sequence_end_vector(const unsigned char* p, const unsigned char* end) {
  for (; end - p >= 32; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const auto hit = static_cast<unsigned>(_mm256_movemask_epi8(equal_to_any<sequence_scan_bytes>(v)));
    if (hit != 0) return p + __builtin_ctz(hit);
  }
  return find_sequence_end_portable(p, end);
}

KELSOR_VECTOR_TARGET inline unsigned char* expand8(unsigned char* o, __m128i half, unsigned mask) {
  const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(expansion.shuffle[mask].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(half, control));
  // cppcheck-suppress CastIntegerToAddressAtReturn ; pointer arithmetic, misread beside the intrinsics
  return o + expansion.length[mask];
}

// The earlier vector kernel ("avx2-run"), kept for processors where its runs
// of plain text pay: 32 bytes a round; each byte's first and second output
// bytes are computed side by side, then every 8 bytes are expanded by one
// shuffle that drops the second bytes of the bytes that stay single. It leaves
// its loop for pass_escapes() at every escape character and closing brace.
KELSOR_VECTOR_TARGET Stop convert_vector(const unsigned char* p, const unsigned char* end, unsigned char*& out) {
  const __m256i full_width_low = broadcast16(full_width_set.low);
  const __m256i full_width_high = broadcast16(full_width_set.high);
  const __m256i first_table = broadcast16(special_first);
  const __m256i second_table = broadcast16(special_second);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i full_width = _mm256_set1_epi8(static_cast<char>(full_width_lead));
  const __m256i high_bit = _mm256_set1_epi8(static_cast<char>(0x80));
  unsigned char* o = out;
  while (end - p >= 32) {
    if (*p != grammar::escape) {  // escapes in a row need no block work
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      const __m256i lo = _mm256_and_si256(v, nibble);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
      const __m256i unmapped = _mm256_cmpeq_epi8(
          _mm256_and_si256(_mm256_shuffle_epi8(full_width_low, lo), _mm256_shuffle_epi8(full_width_high, hi)), zero);
      const __m256i special = equal_to_any<special_bytes>(v);
      const __m256i widened = equal_to_any<widened_special_bytes>(v);
      const __m256i stop = equal_to_any<vector_stop_bytes>(v);

      const __m256i first = _mm256_blendv_epi8(_mm256_blendv_epi8(full_width, v, unmapped),
                                               _mm256_shuffle_epi8(first_table, lo), special);
      const __m256i second =
          _mm256_blendv_epi8(_mm256_add_epi8(v, high_bit), _mm256_shuffle_epi8(second_table, lo), special);
      const auto two =
          ~static_cast<unsigned>(_mm256_movemask_epi8(unmapped)) | static_cast<unsigned>(_mm256_movemask_epi8(widened));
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
      // Keep the output of the bytes before the first stop: it is a prefix
      // of what was stored.
      const auto k = static_cast<unsigned>(__builtin_ctz(stop_mask));
      o += k + static_cast<unsigned>(__builtin_popcount(two & ((1u << k) - 1)));
      p += k;
      if (*p != grammar::escape) {
        ++p;  // a byte that writes nothing
        continue;
      }
    }
    if (const auto stop = pass_escapes<find_sequence_end_vector>(p, end, o)) {
      out = o;
      return *stop;
    }
  }
  out = o;
  return convert_by_table<find_sequence_end_vector>(p, end, out);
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
// The escape character, the closing brace and the code lead are told by
// compares instead, which need no shift to be read.
constexpr unsigned widened_class = 7;  // the special bytes that become two
constexpr unsigned single_special_class = 6;
constexpr unsigned open_class = 5;
constexpr unsigned dot_class = 4;  // next to open_class: one mask gives both
constexpr unsigned escape_class = 3;
constexpr unsigned closing_class = 2;
constexpr unsigned other_literal_class = 1;
constexpr unsigned unused_class = 0;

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
    default:
      static_assert(unused_class == 0);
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
  std::uint64_t escape, closing, literal, ends, code_lead, two;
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
      .two = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(single)),
      .first =
          _mm256_blendv_epi8(_mm256_blendv_epi8(k.lead, v, single), _mm256_shuffle_epi8(k.special_first, lo), pairs),
      .second = _mm256_blendv_epi8(_mm256_add_epi8(v, k.high_bit), _mm256_shuffle_epi8(k.special_second, lo), pairs),
  };
}

// The state between rounds, as bit 0 of the next round: whether its first
// byte follows an escape character, and whether it is inside a sequence.
struct Carry {
  std::uint64_t escaped = 0, in_sequence = 0;
};

// The markup of one round, as masks.
struct Markup {
  std::uint64_t escapes;   // escape characters that start an escape (all dropped)
  std::uint64_t literals;  // bytes a literal escape writes as they are
  std::uint64_t codes;     // code leads after an escape character
  std::uint64_t dropped;
  std::uint64_t in_run;  // bytes after which a sequence is still open
  Carry next;
};

constexpr std::uint64_t even_bits = 0x5555555555555555;

// The bytes of a round by kind, a bit each.
struct RoundBytes {
  std::uint64_t escape, literal, code_lead, ends, closing;
};

inline Markup find_markup(const RoundBytes& r, Carry in) {
  const std::uint64_t backslash = r.escape;
  const std::uint64_t literal_byte = r.literal;
  const std::uint64_t code_lead = r.code_lead;
  // In a run of escape characters, every other one starts an escape and the
  // next stands for itself: those at the run's parity start. A carry through
  // the runs that start on odd bits tells the two parities apart.
  const std::uint64_t bs = backslash & ~in.escaped;
  const std::uint64_t starts = bs & ~(bs << 1);
  const std::uint64_t odd_cleared = bs + (starts & ~even_bits);
  const std::uint64_t escapes = (bs & odd_cleared & even_bits) | (bs & ~odd_cleared & ~even_bits);
  const std::uint64_t escaped = escapes << 1 | in.escaped;
  const std::uint64_t codes = escaped & code_lead;
  const std::uint64_t opens = escaped & ~literal_byte & ~code_lead;
  // A sequence runs from the byte after its escape character up to its end
  // or the next escape character: a carry from each open bit ripples through
  // the bits that reset nothing and is absorbed by the first that does, which
  // the sum then marks (the end byte, dropped with the sequence).
  const std::uint64_t passes = ~(r.ends & ~escaped) & ~escapes;
  unsigned long long sum = 0;
  const unsigned char open_after = _addcarry_u64(static_cast<unsigned char>(in.in_sequence), passes, opens, &sum);
  const std::uint64_t closing = r.closing & ~escaped;
  return {
      .escapes = escapes,
      .literals = escaped & literal_byte,
      .codes = codes,
      .dropped = escapes | (passes ^ sum) | closing,
      .in_run = passes & ~sum,
      .next = {.escaped = escapes >> 63, .in_sequence = open_after},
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

KELSOR_VECTOR_TARGET Stop convert_markup(const unsigned char* p, const unsigned char* const end, unsigned char*& out) {
  MarkupConstants k = {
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
    const std::uint64_t keep = ~m.dropped & valid;
    const std::uint64_t two = (a.two | b.two << 32) & keep & ~m.literals;
    __m256i first_a = a.first, first_b = b.first;
    // A literal escape writes its byte as it is; blended without a branch,
    // which mispredicts on text with markup.
    first_a = _mm256_blendv_epi8(first_a, va, mask_bytes(static_cast<std::uint32_t>(m.literals)));
    first_b = _mm256_blendv_epi8(first_b, vb, mask_bytes(static_cast<std::uint32_t>(m.literals >> 32)));
    // Compaction indices: the keep and two bits of each group of four.
    constexpr std::uint64_t low_nibbles = 0x0F0F0F0F0F0F0F0F;
    const std::uint64_t even_groups = (keep & low_nibbles) | (two & low_nibbles) << 4;
    const std::uint64_t odd_groups = (keep >> 4 & low_nibbles) | (two & ~low_nibbles);
    unsigned char* const dst = whole ? o : tail_out;
    unsigned char* w = dst;
    if (keep == ~std::uint64_t{0}) {  // nothing dropped: one expansion per 8 bytes
      w = expand32(w, first_a, a.second, static_cast<std::uint32_t>(two));
      w = expand32(w, first_b, b.second, static_cast<std::uint32_t>(two >> 32));
    } else {
      w = emit32(w, first_a, a.second, static_cast<std::uint32_t>(even_groups), static_cast<std::uint32_t>(odd_groups));
      w = emit32(w, first_b, b.second, static_cast<std::uint32_t>(even_groups >> 32),
                 static_cast<std::uint32_t>(odd_groups >> 32));
    }
    if (!whole) std::memcpy(o, tail_out, static_cast<std::size_t>(w - tail_out));
    o += w - dst;
    if (codes != 0) {
      // The escape character stood just before the lead, maybe in the last round.
      const unsigned char* const escape = p + static_cast<std::ptrdiff_t>(code_at) - 1;
      const unsigned char* const next = take_code(escape, end, o);
      if (next == nullptr) {
        out = o;
        return {escape, false};
      }
      p = next;
      carry = {.escaped = 0, .in_sequence = 1};
      continue;
    }
    if (!whole) {
      const std::uint64_t last = std::uint64_t{1} << (left - 1);
      out = o;
      if (m.escapes & last) return {end - 1, false};  // its next byte is not yet given
      return {end, (m.in_run & last) != 0};
    }
    p += round;
    carry = m.next;
  }
  out = o;
  if (carry.escaped) return {end - 1, false};
  return {end, carry.in_sequence != 0};
}

// The same rounds with AVX-512: the bytes by compares into masks, their
// output by lookups in 128-byte tables, and the kept bytes written by two
// compressions. Only where the processor has VBMI2, without which the
// compression costs more than the wider vectors gain.

// What bytes below 0x80 become, by table; those from 0x80 up pass unchanged.
struct alignas(64) LowTable {
  std::array<std::uint8_t, 128> bytes{};
};

constexpr LowTable make_low_table(unsigned (*part)(std::uint32_t)) {
  LowTable t{};
  for (unsigned c = 0; c < 128; ++c) t.bytes[c] = static_cast<std::uint8_t>(part(byte_table[c]));
  return t;
}

constexpr LowTable low_first = make_low_table(first_byte), low_second = make_low_table(second_byte);

static_assert(every_byte([](unsigned c) { return c < 0x80 || passes_unchanged(c); }),
              "the wide kernel passes every byte from 0x80 up unchanged");
static_assert(every_byte([](unsigned c) {
                return c >= 0x80 || (length(byte_table[c]) == 2) == (second_byte(byte_table[c]) != 0);
              }),
              "the wide kernel tells the bytes that become two by their second byte");
static_assert(every_byte([](unsigned c) {
                return grammar::is_literal_escape(c) == (c == grammar::escape || c == grammar::open_brace ||
                                                         c == grammar::closing_brace || c == '%' || c == '|');
              }),
              "the wide kernel compares with each literal escape");

// Pairs of (first, second) output byte for 32 input bytes, in order.
struct alignas(64) PairOrder {
  std::array<std::uint8_t, 64> lower{}, upper{};
};

constexpr PairOrder make_pair_order() {
  PairOrder x{};
  for (std::size_t j = 0; j < 32; ++j) {
    x.lower[2 * j] = static_cast<std::uint8_t>(j);
    x.lower[2 * j + 1] = static_cast<std::uint8_t>(64 + j);
    x.upper[2 * j] = static_cast<std::uint8_t>(32 + j);
    x.upper[2 * j + 1] = static_cast<std::uint8_t>(96 + j);
  }
  return x;
}

constexpr PairOrder pair_order = make_pair_order();

#define KELSOR_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

KELSOR_WIDE_TARGET inline __m512i load64(const std::uint8_t* p) {
  return _mm512_load_si512(reinterpret_cast<const void*>(p));
}

KELSOR_WIDE_TARGET inline std::uint64_t equal(__m512i v, unsigned char c) {
  return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(c))));
}

// Writes the kept lanes of 64 (output bytes of 32 input bytes, in order).
KELSOR_WIDE_TARGET inline unsigned char* emit64(unsigned char* o, __m512i pairs, std::uint64_t lanes) {
  const auto n = static_cast<unsigned>(__builtin_popcountll(lanes));
  _mm512_mask_storeu_epi8(o, _cvtu64_mask64(_bzhi_u64(~std::uint64_t{0}, n)),
                          _mm512_maskz_compress_epi8(_cvtu64_mask64(lanes), pairs));
  return o + n;
}

KELSOR_WIDE_TARGET Stop convert_wide(const unsigned char* p, const unsigned char* const end, unsigned char*& out) {
  const __m512i first0 = load64(low_first.bytes.data()), first1 = load64(low_first.bytes.data() + 64);
  const __m512i second0 = load64(low_second.bytes.data()), second1 = load64(low_second.bytes.data() + 64);
  const __m512i lower_pairs = load64(pair_order.lower.data()), upper_pairs = load64(pair_order.upper.data());
  constexpr std::ptrdiff_t round = 64;
  unsigned char* o = out;
  Carry carry;
  // A round is read before the last one is written: the output lies at a
  // fixed distance behind the input in the common case, and a read after a
  // write to the same address modulo the page waits for it.
  __m512i ahead = _mm512_setzero_si512();
  bool read_ahead = false;
  while (p != end) {
    const std::ptrdiff_t left = end - p;
    std::uint64_t valid = left >= round ? ~std::uint64_t{0} : (std::uint64_t{1} << left) - 1;
    // Lanes past the end are neither read nor converted.
    const __m512i v = read_ahead ? ahead : _mm512_maskz_loadu_epi8(_cvtu64_mask64(valid), p);
    read_ahead = left >= 2 * round;
    if (read_ahead) ahead = _mm512_loadu_si512(p + round);
    const std::uint64_t backslash = equal(v, grammar::escape), closing = equal(v, grammar::closing_brace);
    const std::uint64_t open = equal(v, grammar::open_brace);
    const Markup m = find_markup({.escape = backslash,
                                  .literal = backslash | closing | open | equal(v, '%') | equal(v, '|'),
                                  .code_lead = equal(v, grammar::code_lead),
                                  .ends = open | equal(v, grammar::sequence_dot),
                                  .closing = closing},
                                 carry);
    const std::uint64_t codes = m.codes & valid;
    const auto code_at = static_cast<unsigned>(__builtin_ctzll(codes | std::uint64_t{1} << 63));
    if (codes != 0) valid &= (std::uint64_t{1} << code_at) - 1;
    const std::uint64_t keep = ~m.dropped & valid;
    const __mmask64 high = _mm512_movepi8_mask(v);
    // A literal escape writes its byte as it is.
    const __m512i first = _mm512_mask_mov_epi8(_mm512_permutex2var_epi8(first0, v, first1),
                                               _kor_mask64(high, _cvtu64_mask64(m.literals)), v);
    const __m512i second = _mm512_permutex2var_epi8(second0, v, second1);
    const std::uint64_t two =
        _cvtmask64_u64(_mm512_mask_test_epi8_mask(_knot_mask64(high), second, second)) & keep & ~m.literals;
    constexpr std::uint64_t first_lanes = 0x5555555555555555;
    const std::uint64_t lower = _pdep_u64(keep, first_lanes) | _pdep_u64(two, ~first_lanes);
    const std::uint64_t upper = _pdep_u64(keep >> 32, first_lanes) | _pdep_u64(two >> 32, ~first_lanes);
    o = emit64(o, _mm512_permutex2var_epi8(first, lower_pairs, second), lower);
    o = emit64(o, _mm512_permutex2var_epi8(first, upper_pairs, second), upper);
    if (codes != 0) {
      const unsigned char* const escape = p + static_cast<std::ptrdiff_t>(code_at) - 1;
      const unsigned char* const next = take_code(escape, end, o);
      if (next == nullptr) {
        out = o;
        return {escape, false};
      }
      p = next;
      carry = {.escaped = 0, .in_sequence = 1};
      read_ahead = false;
      continue;
    }
    if (left < round) {
      const std::uint64_t last = std::uint64_t{1} << (left - 1);
      out = o;
      if (m.escapes & last) return {end - 1, false};
      return {end, (m.in_run & last) != 0};
    }
    p += round;
    carry = m.next;
  }
  out = o;
  if (carry.escaped) return {end - 1, false};
  return {end, carry.in_sequence != 0};
}

bool wide_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

bool vector_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
}

#endif

constexpr Kernel kernel_list[] = {
#if KELSOR_X86
    {"avx512", wide_supported, convert_wide, find_sequence_end_vector},
    {"avx2", vector_supported, convert_markup, find_sequence_end_vector},
    {"avx2-run", vector_supported, convert_vector, find_sequence_end_vector},
#endif
    {"portable", runs_anywhere, convert_portable, find_sequence_end_portable},
};

// Null until the first use picks a kernel.
std::atomic<const Kernel*> active{nullptr};

const Kernel& chosen_at_first_use() {
  // One thread reads the environment; others converting at the same time
  // wait for it.
  static const Kernel& chosen = choose_kernel(supported_kernels(), std::getenv("KELSOR_KERNEL"));
  return chosen;
}

}  // namespace

std::span<const Kernel> all_kernels() { return kernel_list; }

std::vector<const Kernel*> supported_kernels() {
  std::vector<const Kernel*> supported;
  for (const Kernel& k : kernel_list) {
    if (k.supported()) supported.push_back(&k);
  }
  return supported;
}

const Kernel& portable_kernel() { return all_kernels().back(); }

const Kernel& choose_kernel(std::span<const Kernel* const> supported, const char* requested) {
  if (requested != nullptr) {
    const std::string_view name = requested;
    for (const Kernel* k : supported) {
      if (k->name == name) return *k;
    }
  }
  return *supported.front();
}

const Kernel& active_kernel() {
  const Kernel* k = active.load(std::memory_order_acquire);
  if (k == nullptr) [[unlikely]] {
    const Kernel* chosen = &chosen_at_first_use();
    // A kernel that a test forced in the meantime stays.
    if (active.compare_exchange_strong(k, chosen, std::memory_order_acq_rel)) k = chosen;
  }
  return *k;
}

void use_kernel(const Kernel& kernel) { active.store(&kernel, std::memory_order_release); }

Stop convert(const unsigned char* p, const unsigned char* end, unsigned char*& out) {
  return active_kernel().convert(p, end, out);
}

const unsigned char* find_sequence_end(const unsigned char* p, const unsigned char* end) {
  return active_kernel().find_sequence_end(p, end);
}

}  // namespace kelsor::plain_text
