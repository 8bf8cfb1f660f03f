/// The characters that character-code escapes name: the built-in table, with
/// the user's tables read over it. A lookup is one index by code, however
/// many entries there are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/encodings.h"

namespace kelsor {

class CodeChart {
 public:
  /// The codes an escape can write: a sign and one digit, or up to three
  /// digits.
  static constexpr int first_code = -9;
  static constexpr int last_code = 999;

  /// Eight bytes, so that the whole table stays small in the cache.
  struct Entry {
    char32_t code_point = 0;  // 0 for a code that writes nothing
    // Its GB2312 bytes: a pair (lead << 8 | trail), or an ASCII character's
    // byte (below 0x80, which EUC-CN holds as itself); 0 when GB2312 lacks
    // it (or it writes nothing).
    std::uint16_t gb2312 = 0;
    bool known = false;  // false: the code is missed, and written as the white square

    /// A known code that writes nothing, as code 0 always does.
    [[nodiscard]] constexpr bool writes_nothing() const { return known && code_point == 0; }

    /// Writes its GB2312 bytes (gb2312 != 0) at `out`; past them.
    unsigned char* put_gb2312(unsigned char* out) const {
      if (gb2312 < 0x80) {
        *out = static_cast<unsigned char>(gb2312);
        return out + 1;
      }
      out[0] = static_cast<unsigned char>(gb2312 >> 8);
      out[1] = static_cast<unsigned char>(gb2312 & 0xFF);
      return out + 2;
    }
  };
  static_assert(sizeof(Entry) == 8);

  /// The built-in table.
  CodeChart();

  /// The built-in table, one for the whole program: what a conversion
  /// without a table of its own writes codes by.
  static const CodeChart& built_in();

  /// The entry of `code`; a code out of range is missed.
  [[nodiscard]] const Entry& operator[](int code) const {
    if (code < first_code || code > last_code) return missed_;
    return entries_[static_cast<std::size_t>(code - first_code)];
  }

  /// The entry of a code an escape read, which is always in range (its
  /// field holds a sign and a digit, or at most three digits): one indexed
  /// load, for the converters' hot loops.
  [[nodiscard]] const Entry& read(int code) const { return entries_[static_cast<std::size_t>(code - first_code)]; }

  void set(int code, Entry entry) { entries_[static_cast<std::size_t>(code - first_code)] = entry; }

  /// How many codes are known.
  [[nodiscard]] std::size_t known() const;

 private:
  static const Entry missed_;  // what a code out of range is
  std::array<Entry, last_code - first_code + 1> entries_{};
};

/// The table a conversion in `encodings` writes codes by.
inline const CodeChart& codes_of(const Encodings& encodings) {
  return encodings.codes != nullptr ? *encodings.codes : CodeChart::built_in();
}

/// What is wrong with a line of a user's table.
struct CodeChartError {
  std::uint64_t line = 0;
  std::string what;
};

/// Reads a user's table, UTF-8 text, over `table`: one entry a line, a code
/// then its character (itself, `U+XXXX`, or `-` for nothing), anything after
/// them a note; blank lines and lines beginning with `#` are passed over.
/// Each character must be one the outputs (`to`) can hold: for GB2312 an
/// ASCII character or one of its pairs. A CR before a line's LF is no part
/// of it. The first error
/// is given back and `table` is then as it was.
std::optional<CodeChartError> read_code_table(std::string_view text, OutputEncoding to, CodeChart& table);

}  // namespace kelsor
