/// Plain text of the character converter: runs of ASCII and of GBK or
/// checked GB2312 pairs, written as UTF-8 or as the pairs they are, up to what
/// needs its state machine. The tables every kernel converts them by, and the
/// table loop, which the portable kernel is and the vector kernels fall back
/// on for what their rounds leave. Inline, so that each kernel's file compiles
/// the loop for its own target.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "text/escape_grammar.h"

namespace kelsor::plain_text {

/// What a character of plain text becomes, packed as up to three output
/// bytes and their count in the top byte, so that a loop stores four bytes
/// unconditionally and moves on by the count.
constexpr std::uint32_t packed_length(std::uint32_t e) { return e >> 24; }
/// A code point's UTF-8, packed.
constexpr std::uint32_t pack_utf8(char32_t cp) {
  if (cp < 0x80) return cp | 1U << 24;
  if (cp < 0x800) return (0xC0 | cp >> 6) | (0x80 | (cp & 0x3F)) << 8 | 2U << 24;
  if (cp < 0x10000) {
    return (0xE0 | cp >> 12) | (0x80 | (cp >> 6 & 0x3F)) << 8 | (0x80 | (cp & 0x3F)) << 16 | 3U << 24;
  }
  return 0;  // four bytes do not fit; no pair of the tables is beyond U+FFFF
}
/// A GB pair (lead << 8 | trail), packed.
constexpr std::uint32_t pack_pair(std::uint32_t pair) { return (pair >> 8) | (pair & 0xFF) << 8 | 2U << 24; }
/// An ASCII character left to the state machine: stops_plain_run().
inline constexpr std::uint32_t packed_stop = 0xFF000000U;

/// The ASCII characters a plain run stops at: the escape character, and
/// the line ends when they are rewritten.
constexpr bool stops_plain_run(unsigned c, bool keep_line_ends) {
  return c == grammar::escape || (!keep_line_ends && (c == '\r' || c == '\n'));
}

/// The packed output of ASCII and of every pair, in one array, so that a
/// vector kernel gathers both from one base.
struct CharacterTables {
  // Rows of lead bytes from 0x81 (GBK) or 0xA1 (GB2312), cells of trail
  // bytes from 0x40 or 0xA1.
  static constexpr unsigned gbk_first_lead = 0x81, gbk_first_trail = 0x40, gbk_rows = 126, gbk_cells = 192;
  static constexpr unsigned gb2312_first = 0xA1, gb2312_rows = 87, gb2312_cells = 94;

  /// The ASCII table for an output encoding and whether line ends are kept
  /// (packed_stop for the escape character and line ends otherwise).
  static constexpr std::size_t ascii_at(bool utf8, bool keep_line_ends) {
    return (std::size_t{utf8} * 2 + std::size_t{keep_line_ends}) * 128;
  }
  /// The UTF-8 of each GBK pair, 0 for a pair that is no character; and of
  /// each GB2312 pair, 0 for one GB2312 lacks.
  static constexpr std::size_t gbk_at = std::size_t{4} * 128;
  static constexpr std::size_t gb2312_at = gbk_at + std::size_t{gbk_rows} * gbk_cells;
  static constexpr std::size_t size = gb2312_at + std::size_t{gb2312_rows} * gb2312_cells;

  std::array<std::uint32_t, size> entries;
};

/// Built at first use from the rules of plain text and the GB tables.
const CharacterTables& character_tables();

/// The pairs a plain run reads.
enum class PairInput : std::uint8_t { gb2312, gbk };

/// What a plain run converts: its pairs, its output, and whether line ends
/// are kept (else each stops the run).
struct CharacterRun {
  PairInput from;
  bool utf8;
  bool keep_line_ends;
};

namespace tables {

template <PairInput from>
struct Pairs;

template <>
struct Pairs<PairInput::gb2312> {
  static constexpr unsigned first_lead = CharacterTables::gb2312_first, first_trail = CharacterTables::gb2312_first;
  static constexpr unsigned rows = CharacterTables::gb2312_rows, cells = CharacterTables::gb2312_cells;
  static constexpr std::size_t at = CharacterTables::gb2312_at;
};

template <>
struct Pairs<PairInput::gbk> {
  static constexpr unsigned first_lead = CharacterTables::gbk_first_lead,
                            first_trail = CharacterTables::gbk_first_trail;
  static constexpr unsigned rows = CharacterTables::gbk_rows, cells = CharacterTables::gbk_cells;
  static constexpr std::size_t at = CharacterTables::gbk_at;
};

}  // namespace tables

/// The rows of GB2312's and GBK's hanzi, where every pair of a lead and a
/// trail from 0x80 up is a character (and in UTF-8 three bytes) but the five
/// after the last of row 0xD7; GBK's rows before GB2312's as well. A vector
/// kernel that writes pairs as they are takes these without a look at the
/// table; a test holds them against it.
template <PairInput from>
struct DenseRows;

template <>
struct DenseRows<PairInput::gb2312> {
  static constexpr unsigned hanzi_first = 0xB0, hanzi_last = 0xF7, low_first = 0, low_last = 0;
  static constexpr unsigned trail_first = 0xA1, trail_last = 0xFE, hole_lead = 0xD7, hole_first = 0xFA;
};

template <>
struct DenseRows<PairInput::gbk> {
  static constexpr unsigned hanzi_first = 0xB0, hanzi_last = 0xF7, low_first = 0x81, low_last = 0xA0;
  static constexpr unsigned trail_first = 0x80, trail_last = 0xFE, hole_lead = 0xD7, hole_first = 0xFA;
};

template <PairInput from>
constexpr bool in_dense_rows(unsigned lead, unsigned trail) {
  using D = DenseRows<from>;
  const bool row = (lead >= D::hanzi_first && lead <= D::hanzi_last) ||
                   (D::low_first != 0 && lead >= D::low_first && lead <= D::low_last);
  return row && trail >= D::trail_first && trail <= D::trail_last && !(lead == D::hole_lead && trail >= D::hole_first);
}

/// Whole pairs from `p` that are characters of the input, written as UTF-8
/// or as they are, up to anything else; returns where it stopped.
template <PairInput from, bool utf8>
inline const unsigned char* pairs_by_table(const unsigned char* p, const unsigned char* const end, unsigned char*& out,
                                           const CharacterTables& t) {
  using Pairs = tables::Pairs<from>;
  const std::uint32_t* const pairs = t.entries.data() + Pairs::at;
  unsigned char* o = out;
  while (end - p >= 2) {
    const unsigned row = p[0] - Pairs::first_lead;
    const unsigned cell = p[1] - Pairs::first_trail;
    if (row >= Pairs::rows || cell >= Pairs::cells) break;
    const std::uint32_t e = pairs[row * Pairs::cells + cell];
    if (e == 0) break;
    if constexpr (utf8) {
      std::memcpy(o, &e, 4);
      o += packed_length(e);
    } else {
      std::memcpy(o, p, 2);
      o += 2;
    }
    p += 2;
  }
  out = o;
  return p;
}

/// From `p`, outside any markup and with no line end or lead byte pending:
/// ASCII by its table and whole pairs that are characters of the input,
/// written as UTF-8 or as they are, up to anything else or the end. Returns
/// where it stopped; `out` may be written four bytes past what it advances by.
template <PairInput from, bool utf8>
inline const unsigned char* characters_by_table(const unsigned char* p, const unsigned char* const end,
                                                unsigned char*& out, const CharacterTables& t, bool keep_line_ends) {
  const std::uint32_t* const ascii = t.entries.data() + CharacterTables::ascii_at(utf8, keep_line_ends);
  unsigned char* o = out;
  while (p != end) {
    if (*p < 0x80) {
      // A run of ASCII, in a loop of its own.
      do {
        const std::uint32_t e = ascii[*p];
        if (e == packed_stop) {
          out = o;
          return p;
        }
        std::memcpy(o, &e, 4);
        o += packed_length(e);
        ++p;
      } while (p != end && *p < 0x80);
      continue;
    }
    // A run of pairs, likewise: Chinese text is mostly that.
    const unsigned char* const run_start = p;
    p = pairs_by_table<from, utf8>(p, end, o, t);
    if (p == run_start) break;
  }
  out = o;
  return p;
}

/// Calls `f` with the run's pairs and output as constants, so that each
/// kernel picks its loop compiled for them in one place.
template <typename F>
inline auto with_run_kind(CharacterRun run, F&& f) {
  using Gbk = std::integral_constant<PairInput, PairInput::gbk>;
  using Gb2312 = std::integral_constant<PairInput, PairInput::gb2312>;
  if (run.from == PairInput::gbk) return run.utf8 ? f(Gbk{}, std::true_type{}) : f(Gbk{}, std::false_type{});
  return run.utf8 ? f(Gb2312{}, std::true_type{}) : f(Gb2312{}, std::false_type{});
}

/// characters_by_table() for the run's pairs and output.
inline const unsigned char* characters_by_table(const unsigned char* p, const unsigned char* end, unsigned char*& out,
                                                CharacterRun run) {
  const CharacterTables& t = character_tables();
  return with_run_kind(run, [&](auto from, auto utf8) {
    return characters_by_table<from.value, utf8.value>(p, end, out, t, run.keep_line_ends);
  });
}

}  // namespace kelsor::plain_text
