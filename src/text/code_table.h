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

class CodeTable {
 public:
  /// The codes an escape can write: a sign and one digit, or up to three
  /// digits.
  static constexpr int first_code = -9;
  static constexpr int last_code = 999;

  struct Entry {
    bool known = false;        // false: the code is missed, and written as the white square
    char32_t code_point = 0;   // 0 for a code that writes nothing
    std::uint16_t gb2312 = 0;  // its GB2312 pair, 0 when GB2312 lacks it (or it writes nothing)
  };

  /// The built-in table.
  CodeTable();

  /// The entry of `code`; a code out of range is missed.
  [[nodiscard]] const Entry& operator[](int code) const {
    static constexpr Entry missed{};
    return code < first_code || code > last_code ? missed : entries_[static_cast<std::size_t>(code - first_code)];
  }

  void set(int code, Entry entry) { entries_[static_cast<std::size_t>(code - first_code)] = entry; }

  /// How many codes are known.
  [[nodiscard]] std::size_t known() const;

 private:
  std::array<Entry, last_code - first_code + 1> entries_{};
};

/// What is wrong with a line of a user's table.
struct CodeTableError {
  std::uint64_t line = 0;
  std::string what;
};

/// Reads a user's table, UTF-8 text, over `table`: one entry a line, a code
/// then its character (itself, `U+XXXX`, or `-` for nothing), anything after
/// them a note; blank lines and lines beginning with `#` are passed over.
/// Each character must be one the outputs (`to`) can hold. The first error
/// is given back and `table` is then as it was.
std::optional<CodeTableError> read_code_table(std::string_view text, OutputEncoding to, CodeTable& table);

}  // namespace kelsor
