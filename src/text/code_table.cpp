/*
 * Turns the text of a code table into a chart from numeric codes to the characters they write, and
 * builds the default chart from the compiled-in rules. read_code_table() cuts the text into lines
 * and skips blanks and comments; read_entry() makes a code of a line's first field and a character
 * of its second, held as both code point and GB2312 bytes. Reading stops at the first error, which
 * is returned with its line number.
 */
#include "text/code_table.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <vector>

#include "text/gb_tables.h"
#include "text/rules.h"

namespace kelsor {
namespace {

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The length of the UTF-8 character `s` begins with, 0 when it is not a
// valid one (overlong forms, surrogates and code points past U+10FFFF are
// not); its code point in `cp`.
std::size_t utf8_character(std::string_view s, char32_t& cp) {
  // Reads the first byte unconditionally, so `s` must not be empty.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t n = 0;
  // The smallest code point this length may encode; anything below it is an overlong form.
  char32_t low = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, cp = lead & 0x1FU, low = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, cp = lead & 0x0FU, low = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, cp = lead & 0x07U, low = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    // Each continuation byte adds six bits: E5 AD 97 gives 5, then 0x16D, then 0x5B57.
    if ((byte(i) & 0xC0U) != 0x80) return 0;
    cp = cp << 6 | (byte(i) & 0x3FU);
  }
  // The lead byte alone can't rule these out: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80
  // to 0x110000.
  if (cp < low || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (char32_t cp = 0; !s.empty();) {
    const std::size_t n = utf8_character(s, cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// The line's fields, split at blanks.
std::vector<std::string_view> fields_of(std::string_view line) {
  // The fields are views into `line`, valid only as long as its text is.
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at < line.size();) {
    while (at < line.size() && is_blank(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !is_blank(line[end])) ++end;
    // Trailing blanks leave `end` equal to `at`, so they add no empty field.
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

std::string code_point_name(char32_t cp) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(cp));
  return name;
}

// The character a field names: itself, U+XXXX, or '-' for none (0); empty
// when it names no character.
std::optional<char32_t> character_named(std::string_view field) {
  // A hyphen that is to be written must therefore be given as U+002D, just as a space, which
  // separates fields, needs U+0020.
  if (field == "-") return char32_t{0};
  if (field.size() > 2 && (field[0] == 'U' || field[0] == 'u') && field[1] == '+') {
    const std::string_view hex = field.substr(2);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    // The whole field must be four to six hex digits; from_chars stops quietly at the first other
    // character, so the end is compared too.
    if (error != std::errc{} || end != hex.data() + hex.size() || hex.size() < 4 || hex.size() > 6) return {};
    const auto cp = static_cast<char32_t>(value);
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return cp;
  }
  char32_t cp = 0;
  // The character must fill the field, so two characters in a row are refused.
  if (utf8_character(field, cp) != field.size() || cp == 0) return {};
  return cp;
}

// One entry line; the error's text, or empty.
// `given` holds the line each code was given on, in this table.
std::string read_entry(std::string_view line, std::uint64_t line_number, std::map<int, std::uint64_t>& given,
                       OutputEncoding to, int& code, CodeChart::Entry& entry) {
  const std::vector<std::string_view> fields = fields_of(line);
  // Fields after the second are ignored, which leaves room for a remark.
  if (fields.size() < 2) return "not a code and a character";
  const std::string_view number = fields[0];
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), code);
  if (error != std::errc{} || end != number.data() + number.size()) {
    return "not a code and a character (the code is a number)";
  }
  if (code < CodeChart::first_code || code > CodeChart::last_code) {
    return "code " + std::string(number) + " is out of range (-9 to 999)";
  }
  if (code == 0) return "code 0 always writes nothing";
  // Codes are compared as numbers, so 7 and 07 count as the same one. Only this text is checked:
  // replacing an entry the chart already held is no error.
  if (const auto [first, fresh] = given.emplace(code, line_number); !fresh) {
    return "code " + std::to_string(code) + " is given twice (first on line " + std::to_string(first->second) + ")";
  }
  const std::optional<char32_t> cp = character_named(fields[1]);
  if (!cp) return "not a character: " + std::string(fields[1]) + " (give one character, U+XXXX or -)";
  // ASCII is written as its byte: EUC-CN holds it as itself.
  const std::uint16_t bytes = *cp == 0     ? std::uint16_t{0}
                              : *cp < 0x80 ? static_cast<std::uint16_t>(*cp)
                                           : gb::unicode_to_gb2312(*cp);
  entry = {.code_point = *cp, .gb2312 = bytes, .known = true};
  // For UTF-8 output such a character is accepted with `gb2312` left 0, since only its code point
  // is written.
  if (*cp != 0 && to == OutputEncoding::gb2312 && entry.gb2312 == 0) {
    return code_point_name(*cp) + " is not in GB2312, which the outputs are written in (-t utf-8 writes any)";
  }
  return {};
}

}  // namespace

const CodeChart::Entry CodeChart::missed_{};

CodeChart::CodeChart() {
  // The rules hold only GB pairs, so the code point UTF-8 output needs is derived from each.
  for (const rules::CodeEntry& e : rules::code_table) {
    const auto lead = static_cast<unsigned char>(e.pair >> 8);
    const auto trail = static_cast<unsigned char>(e.pair & 0xFF);
    set(e.code, {.code_point = gb::gbk_to_unicode(lead, trail), .gb2312 = e.pair, .known = true});
  }
}

const CodeChart& CodeChart::built_in() {
  // Built on the first call and kept until the program ends, so converters may hold a pointer to
  // it.
  static const CodeChart table;
  return table;
}

std::size_t CodeChart::known() const {
  return static_cast<std::size_t>(std::ranges::count_if(entries_, &Entry::known));
}

std::optional<CodeChartError> read_code_table(std::string_view text, OutputEncoding to, CodeChart& table) {
  // Work goes on in a copy, so an error leaves `table` untouched and codes the text doesn't
  // mention keep their entries.
  CodeChart read = table;
  std::map<int, std::uint64_t> given;  // the line each code was given on
  std::uint64_t number = 0;
  // A byte-order mark, as some editors begin UTF-8 with, says nothing here.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t cut = text.find('\n', at);
    if (cut == std::string_view::npos) cut = text.size();
    std::string_view line = text.substr(at, cut - at);
    at = cut + 1;
    // Counted before anything is skipped, so blank and comment lines keep reported numbers in step
    // with the text.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Checked before comments are skipped, so a bad byte in a comment is an error too.
    if (!valid_utf8(line)) return CodeChartError{number, "not valid UTF-8"};
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    int code = 0;
    CodeChart::Entry entry;
    if (std::string what = read_entry(line, number, given, to, code, entry); !what.empty()) {
      return CodeChartError{number, std::move(what)};
    }
    read.set(code, entry);
  }
  table = read;
  return std::nullopt;
}

}  // namespace kelsor
