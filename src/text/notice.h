/// What a conversion reports to its user about the text, besides the text: a
/// character code the table lacks, a character the output encoding lacks,
/// bytes that are not valid in the input encoding, text a control sequence
/// swallowed.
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
    swallowed,          // a control sequence that dropped a line end, or that the input's end ended
                        // after it dropped text (escape_machine.h says when exactly): value 1 when
                        // the input's end ended it, else 0; `bytes` from its escape character on,
                        // `lines` the line ends it dropped, `lines_in_code` those of them in a
                        // code's separator or field; reported where it ended
  };
  Kind kind = Kind::missed_code;
  std::int32_t value = 0;
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::uint64_t lines_in_code = 0;  // keep_lines ends no sequence at these
};

/// A notice with the line of the input it concerns (1 for the first; 0 when
/// lines are not counted); for text swallowed, the line of the sequence's
/// escape character.
using NoticeAt = std::function<void(TextNotice notice, std::uint64_t line)>;

}  // namespace kelsor
