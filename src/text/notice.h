/// What a conversion reports to its user about the text, besides the text: a
/// character code the table lacks, a character the output encoding lacks,
/// bytes that are not valid in the input encoding.
#pragma once

#include <cstdint>
#include <functional>

namespace kelsor {

struct TextNotice {
  enum class Kind : std::uint8_t {
    missed_code,        // value: the code, written as the white square
    missing_character,  // value: the code point, written as the white square
    invalid_input,      // the first invalid byte since the converter's count was last taken (value 0);
                        // the bytes are counted apart, and a file's first such notice gives its line
  };
  Kind kind = Kind::missed_code;
  std::int32_t value = 0;
};

/// A notice with the line of the input it concerns (1 for the first; 0 when
/// lines are not counted).
using NoticeAt = std::function<void(TextNotice notice, std::uint64_t line)>;

}  // namespace kelsor
