#include "plain_text.h"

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

#include "escape_grammar.h"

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

constexpr unsigned full_width_lead = 0xA3;

constexpr bool is_full_width_mapped(unsigned c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  constexpr std::string_view punctuation = "!#$%()+,/:;<=>?[]";
  return c < 0x80 && punctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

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
    } else if (c == '-') {
      t[c] = pack(0xA1, 0xAA, 2);
    } else if (c == '.') {
      t[c] = pack(0xA1, 0xA4, 2);
    } else if (is_full_width_mapped(c)) {
      t[c] = pack(full_width_lead, c + 0x80, 2);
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

enum class Escape { leave, literal, sequence };

// At `p` (the end, or an escape character): a literal escape is written and
// passed; the first byte of a control sequence is passed; anything else is
// left to the caller.
inline Escape take_escape(const unsigned char*& p, const unsigned char* end, unsigned char*& out) {
  if (end - p < 2 || p[1] == grammar::code_lead) return Escape::leave;
  const unsigned char c = p[1];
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

// 32 bytes a round: each byte's first and second output bytes are computed
// side by side, then every 8 bytes are expanded by one shuffle that drops the
// second bytes of the bytes that stay single.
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

bool vector_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
}

#endif

constexpr Kernel kernel_list[] = {
#if KELSOR_X86
    {"avx2", vector_supported, convert_vector, find_sequence_end_vector},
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
