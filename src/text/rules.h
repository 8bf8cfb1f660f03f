/// What the markup makes of plain text and of character-code escapes, in
/// GB2312 terms: the bar, the space, the closing brace and the full-width map
/// of ASCII, the built-in codes and the reading of a code field. Every converter
/// and kernel takes these from here, so that the encodings cannot come to
/// disagree.
#pragma once

#include <cstdint>
#include <string_view>

#include "text/escape_grammar.h"

namespace kelsor::rules {

/// The ASCII characters written as their full-width GB2312 forms.
constexpr bool is_full_width_mapped(unsigned c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  constexpr std::string_view punctuation = "!#$%()+,/:;<=>?[]-.";
  return c < 0x80 && punctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

/// The GB2312 pair (lead << 8 | trail) a mapped ASCII character becomes:
/// row 3 holds the full-width forms, and the dash and the dot take row 1's.
constexpr std::uint16_t full_width_pair(unsigned c) {
  if (c == '-') return 0xA1AA;
  if (c == '.') return 0xA1A4;
  return static_cast<std::uint16_t>(0xA300 | (c + 0x80));
}

/// The Unicode character written for a mapped ASCII character in UTF-8:
/// the full-width form, which GB2312's row 3 stands for (its '$' is the yuan
/// sign); 0 for the dash and the dot, whose row 1 pairs are written as the
/// characters those pairs are.
constexpr char32_t full_width_code_point(unsigned c) { return (full_width_pair(c) >> 8) == 0xA3 ? c + 0xFEE0 : 0; }

/// What a character of plain text, outside any markup, is written as:
/// `count` times `byte` (never for a dropped one), or the GB2312 pair `pair`
/// when it is not 0.
struct PlainOutput {
  unsigned char byte;
  std::uint8_t count;
  std::uint16_t pair;
};

/// The rules of plain text, for any byte but the escape character: the bar
/// becomes a tab, a space two spaces (half as wide as a full-width
/// character), the closing brace is dropped, the mapped ASCII characters
/// are written full-width, and every other byte stands for itself.
constexpr PlainOutput plain_output(unsigned c) {
  if (c == grammar::closing_brace) return {0, 0, 0};
  if (c == '|') return {'\t', 1, 0};
  if (c == ' ') return {' ', 2, 0};
  if (is_full_width_mapped(c)) return {0, 0, full_width_pair(c)};
  return {static_cast<unsigned char>(c), 1, 0};
}

/// Written for a character code the table lacks: the white square.
inline constexpr std::uint16_t white_square = 0xA1F5;

struct CodeEntry {
  int code;
  std::uint16_t pair;
};

/// The built-in codes, from which CodeChart() builds the table every
/// converter looks codes up in. Code 0 writes nothing and is not looked up.
inline constexpr CodeEntry code_table[] = {
    {15, 0xB7A2}, {20, 0xB8C9}, {27, 0xBBD8}, {35, 0xBEED}, {40, 0xC0EF}, {58, 0xCBC9}, {66, 0xCFB5},
    {77, 0xB4EB}, {78, 0xD4E0}, {94, 0xB2C9}, {95, 0xC9ED}, {97, 0xD7BC}, {98, 0xD3E0},
};

constexpr bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }

constexpr bool is_c_space(unsigned c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// The value of a code field of up to two characters, read as a C string
/// (a NUL ends it): leading white space, one sign, then decimal digits.
/// A character that is not ASCII stands in the field as a byte >= 0x80.
constexpr int code_field_value(const unsigned char* field, int length) {
  int i = 0;
  while (i < length && is_c_space(field[i])) ++i;
  bool negative = false;
  if (i < length && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  int value = 0;
  for (; i < length && is_digit(field[i]); ++i) value = value * 10 + (field[i] - '0');
  return negative ? -value : value;
}

}  // namespace kelsor::rules
