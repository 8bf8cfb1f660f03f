// The avx512 kernel: the markup kernel's rounds with AVX-512, where the
// processor has VBMI2.
#include <array>
#include <cstddef>
#include <cstdint>

#include "text/escape_grammar.h"
#include "text/kernels/implementations.h"
#include "text/kernels/shared.h"

#if KELSOR_X86

namespace kelsor::plain_text::avx512 {
namespace {

using shared::byte_table;
using shared::Carry;
using shared::cut_before_held;
using shared::end_run;
using shared::every_byte;
using shared::find_markup;
using shared::first_byte;
using shared::length;
using shared::Markup;
using shared::passes_unchanged;
using shared::second_byte;
using shared::take_code;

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

// A byte in every lane, read from memory: a load costs less than a
// broadcast from a general register when the kernel is entered.
struct alignas(64) Splat {
  std::array<std::uint8_t, 64> bytes{};
};

template <unsigned char c>
constexpr Splat make_splat() {
  Splat s{};
  s.bytes.fill(c);
  return s;
}

template <unsigned char c>
constexpr Splat splat = make_splat<c>();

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

KELSOR_WIDE_TARGET inline std::uint64_t equal(__m512i v, __m512i bytes) {
  return _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, bytes));
}

// Writes the kept lanes of 64 (output bytes of 32 input bytes, in order).
KELSOR_WIDE_TARGET inline unsigned char* emit64(unsigned char* o, __m512i pairs, std::uint64_t lanes) {
  const auto n = static_cast<unsigned>(__builtin_popcountll(lanes));
  _mm512_mask_storeu_epi8(o, _cvtu64_mask64(_bzhi_u64(~std::uint64_t{0}, n)),
                          _mm512_maskz_compress_epi8(_cvtu64_mask64(lanes), pairs));
  return o + n;
}

// The bytes compared with, each in a whole vector.
struct CompareBytes {
  __m512i escape, closing, open, percent, bar, code_lead, dot, below_line_ends, lf, cr;
};

// Read once per run and hidden from the optimiser, which would otherwise
// broadcast each anew in every round.
[[gnu::always_inline]] KELSOR_WIDE_TARGET inline CompareBytes compare_bytes() {
  CompareBytes b = {
      load64(splat<grammar::escape>.bytes.data()),
      load64(splat<grammar::closing_brace>.bytes.data()),
      load64(splat<grammar::open_brace>.bytes.data()),
      load64(splat<'%'>.bytes.data()),
      load64(splat<'|'>.bytes.data()),
      load64(splat<grammar::code_lead>.bytes.data()),
      load64(splat<grammar::sequence_dot>.bytes.data()),
      load64(splat<14>.bytes.data()),
      load64(splat<'\n'>.bytes.data()),
      load64(splat<'\r'>.bytes.data()),
  };
  __asm__(""
          : "+v"(b.escape), "+v"(b.closing), "+v"(b.open), "+v"(b.percent), "+v"(b.bar), "+v"(b.code_lead), "+v"(b.dot),
            "+v"(b.below_line_ends), "+v"(b.lf), "+v"(b.cr));
  return b;
}

KELSOR_WIDE_TARGET Stop convert_wide(const unsigned char* p, const unsigned char* const end, unsigned char*& out,
                                     const CodeChart& table) {
  // Where the rounds cannot place a sequence, the run is made again from here.
  const unsigned char* const start = p;
  const __m512i first0 = load64(low_first.bytes.data()), first1 = load64(low_first.bytes.data() + 64);
  const __m512i second0 = load64(low_second.bytes.data()), second1 = load64(low_second.bytes.data() + 64);
  const __m512i lower_pairs = load64(pair_order.lower.data()), upper_pairs = load64(pair_order.upper.data());
  const CompareBytes b = compare_bytes();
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
    const std::uint64_t backslash = equal(v, b.escape), closing = equal(v, b.closing);
    const std::uint64_t open = equal(v, b.open);
    const Markup m = find_markup({.escape = backslash,
                                  .literal = backslash | closing | open | equal(v, b.percent) | equal(v, b.bar),
                                  .code_lead = equal(v, b.code_lead),
                                  .ends = open | equal(v, b.dot),
                                  .closing = closing},
                                 carry);
    const std::uint64_t codes = m.codes & valid;
    const auto code_at = static_cast<unsigned>(__builtin_ctzll(codes | std::uint64_t{1} << 63));
    if (codes != 0) valid &= (std::uint64_t{1} << code_at) - 1;
    // A line end a sequence drops ends the round there; bytes below 14 first.
    const unsigned char* held_at = nullptr;
    if (std::uint64_t held = _cvtmask64_u64(_mm512_cmplt_epu8_mask(v, b.below_line_ends)) & m.in_run & valid; held != 0)
        [[unlikely]] {
      held &= equal(v, b.lf) | equal(v, b.cr);
      if (held != 0 && (held_at = cut_before_held(m, held, p, valid)) == nullptr)
        return portable::convert(start, end, out, table);
    }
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
    if (held_at != nullptr) [[unlikely]] {
      out = o;
      return {held_at, false};
    }
    if (codes != 0) {
      const unsigned char* const escape = p + static_cast<std::ptrdiff_t>(code_at) - 1;
      const unsigned char* const next = take_code(escape, end, o, table);
      if (next == nullptr) {
        out = o;
        return {escape, false};
      }
      p = next;
      carry = {.escaped = 0, .in_sequence = 1};
      read_ahead = false;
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

}  // namespace

// The entry point without the target attribute, which the list takes.
Stop convert(const unsigned char* p, const unsigned char* end, unsigned char*& out, const CodeChart& codes) {
  return convert_wide(p, end, out, codes);
}

bool supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

}  // namespace kelsor::plain_text::avx512

#endif
