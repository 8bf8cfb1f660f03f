/// What the kernels share: the one byte table plain text converts by, the
/// scan through a control sequence, the resolution of a character-code
/// escape, and for the vector kernels the bit masks of a round's markup.
/// Inline, so that each kernel's file compiles it for its own target.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text/code_table.h"
#include "text/escape_grammar.h"
#include "text/kernels/implementations.h"
#include "text/kernels/kernel.h"
#include "text/rules.h"

#if KELSOR_X86
#include <immintrin.h>
#endif

namespace kelsor::plain_text::shared {

// What one byte outside a control sequence becomes, packed as
// first byte | second byte << 8 | length << 16, so that the loop can store
// two bytes unconditionally and advance by the length.
constexpr std::uint32_t pack(unsigned b0, unsigned b1, unsigned len) { return b0 | (b1 << 8) | (len << 16); }
constexpr unsigned first_byte(std::uint32_t e) { return e & 0xFF; }
constexpr unsigned second_byte(std::uint32_t e) { return (e >> 8) & 0xFF; }
constexpr unsigned length(std::uint32_t e) { return e >> 16; }

inline constexpr unsigned full_width_lead = rules::full_width_pair('A') >> 8;

// The one table every kernel converts by, from the rules of plain text.
constexpr std::array<std::uint32_t, 256> make_byte_table() {
  std::array<std::uint32_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    const rules::PlainOutput r = rules::plain_output(c);
    if (r.pair != 0) {
      t[c] = pack(r.pair >> 8, r.pair & 0xFF, 2);
    } else {
      t[c] = pack(r.byte, r.count == 2 ? r.byte : 0, r.count);
    }
  }
  return t;
}

inline constexpr auto byte_table = make_byte_table();

constexpr bool is_line_end(unsigned c) { return c == '\r' || c == '\n'; }
// 1 for a line end, else 0, by arithmetic alone.
constexpr unsigned line_end_bit(unsigned c) { return static_cast<unsigned>(c < 16) & (0x2400U >> (c & 15)); }

// Whether any of the three bytes after `p[0]` is below 14, as the line ends
// are: one test of a word for the common case, which has none (the test
// that a word holds a byte below n tells whether, if not always which).
inline bool any_below_14(const unsigned char* p) {
  std::uint32_t word = 0;
  std::memcpy(&word, p, sizeof word);
  word |= std::endian::native == std::endian::little ? 0xFFU : 0xFF000000U;  // not p[0]
  return ((word - 0x0E0E0E0EU) & ~word & 0x80808080U) != 0;
}

// Inside a control sequence, the bytes a scan stops at: its end, an escape
// character, which starts over, and a line end, which the state machine
// counts (or, under keep_lines, ends the sequence on).
constexpr bool stops_sequence_scan(unsigned c) {
  return grammar::ends_sequence(c) || c == grammar::escape || is_line_end(c);
}

constexpr std::array<bool, 256> make_sequence_stop() {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = stops_sequence_scan(c);
  return t;
}

inline constexpr auto sequence_stop = make_sequence_stop();

inline const unsigned char* find_sequence_end_portable(const unsigned char* p, const unsigned char* end) {
  while (p != end && !sequence_stop[*p]) ++p;
  return p;
}

// At an escape character followed by the code lead: a character-code escape
// whose bytes are all given, through the byte looked at after its field, and
// whose code is 0 or one `codes` writes in GB2312 or as nothing is written;
// the result is where its control sequence goes on. A lead without the code
// trail starts a plain sequence that drops the byte after it. Null for the
// state machine: an escape cut short by the end of the input, a code the
// table misses, which it reports, and a line end among the bytes read, which
// it counts.
inline const unsigned char* take_code(const unsigned char* p, const unsigned char* end, unsigned char*& out,
                                      const CodeChart& codes) {
  if (end - p < 3) return nullptr;
  if (p[2] != grammar::code_trail) [[unlikely]] {
    if (is_line_end(p[2])) return nullptr;
    return p + 3;
  }
  // The escape character, the character, a separator, then the field of
  // two bytes and the byte after it. A field that a newline ends holds a
  // line end, and so goes to the state machine with the rest: the field
  // read here is always two bytes.
  constexpr std::ptrdiff_t field_at = 4, after_field = 6;
  if (end - p <= after_field) return nullptr;
  // The separator and the field hold no line end: one test of a word for
  // all three in the common case, then each.
  if (any_below_14(p + 2) && (line_end_bit(p[3]) | line_end_bit(p[4]) | line_end_bit(p[5])) != 0) [[unlikely]]
    return nullptr;
  const unsigned char* const field = p + field_at;
  const unsigned char* next = p + after_field;
  int code = rules::is_digit(field[0]) && rules::is_digit(field[1]) ? (field[0] - '0') * 10 + (field[1] - '0')
                                                                    : rules::code_field_value(field, 2);
  if (rules::is_digit(*next) && code > 0) code = code * 10 + (*next++ - '0');
  if (code == 0) return next;
  const CodeChart::Entry& entry = codes.read(code);
  if (entry.gb2312 != 0) {
    out = entry.put_gb2312(out);
  } else if (!entry.writes_nothing()) {
    return nullptr;
  }
  return next;
}

constexpr bool is_dropped(unsigned c) { return length(byte_table[c]) == 0; }
constexpr bool passes_unchanged(unsigned c) { return byte_table[c] == pack(c, 0, 1); }

template <typename Check>
constexpr bool every_byte(Check check) {
  for (unsigned c = 0; c < 256; ++c) {
    if (!check(c)) return false;
  }
  return true;
}

#if KELSOR_X86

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
  std::uint64_t opens;     // the first byte of each control sequence, after its escape character
  std::uint64_t dropped;
  std::uint64_t in_run;  // bytes after which a sequence is still open
  Carry next;
};

inline constexpr std::uint64_t even_bits = 0x5555555555555555;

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
      .opens = opens,
      .dropped = escapes | (passes ^ sum) | closing,
      .in_run = passes & ~sum,
      .next = {.escaped = escapes >> 63, .in_sequence = open_after},
  };
}

// A control sequence of the round at `round` drops the first of `held`
// (line ends within sequences): the round's `valid` bytes are cut before it,
// and the result is its escape character, where the state machine takes it.
// Null when it began before the round (or its code was written), which a
// vector kernel leaves to the portable one to find.
inline const unsigned char* cut_before_held(const Markup& m, std::uint64_t held, const unsigned char* round,
                                            std::uint64_t& valid) {
  const auto line_at = static_cast<unsigned>(__builtin_ctzll(held));
  // The sequence was opened by the last opening up to the line end.
  const std::uint64_t opened = m.opens & ((std::uint64_t{2} << line_at) - 1);
  if (opened == 0) return nullptr;
  const auto first = static_cast<unsigned>(63 - __builtin_clzll(opened));
  valid &= (std::uint64_t{1} << first) - 1;
  return round + static_cast<std::ptrdiff_t>(first) - 1;
}

// Where the last round, the `left` bytes at `round`, ends the run: at an
// escape character whose next byte is not yet given, at the end, or at the
// escape character of a sequence still open, which the state machine takes
// from there when the round opened it. Null when the sequence began before
// the round, which the kernel then leaves to the portable one to find.
inline Stop at_the_end(const Markup& m, std::uint64_t valid, std::ptrdiff_t left, const unsigned char* round,
                       const unsigned char* end) {
  const std::uint64_t last = std::uint64_t{1} << (left - 1);
  if (m.escapes & last) return {end - 1, false};
  if ((m.in_run & last) == 0) return {end, false};
  const std::uint64_t opens = m.opens & valid;
  if (opens == 0) return {nullptr, false};
  return {round + static_cast<std::ptrdiff_t>(63 - __builtin_clzll(opens)) - 1, false};
}

// The run's end at its last round: at_the_end()'s stop, with the output
// `o` given to `out`; or, where that cannot tell, the run from `start` made
// again by the portable kernel, which finds the sequence and writes the same
// bytes. Rare: such a sequence costs its text already.
inline Stop end_run(const Markup& m, std::uint64_t valid, std::ptrdiff_t left, const unsigned char* round,
                    const unsigned char* start, const unsigned char* end, unsigned char* o, unsigned char*& out,
                    const CodeChart& codes) {
  const Stop stop = at_the_end(m, valid, left, round, end);
  if (stop.p == nullptr) return portable::convert(start, end, out, codes);
  out = o;
  return stop;
}

#endif

}  // namespace kelsor::plain_text::shared
