/// The encodings a conversion reads and writes, and the line ends it
/// writes. The classic command line knows only the defaults: GB2312 read
/// byte by byte, GB2312 written, line ends kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelsor {

class CodeChart;

enum class InputEncoding : std::uint8_t {
  gb2312,  // bytes one by one, as the classic program reads them
  gbk,     // a lead byte takes its trail: no trail byte is ever markup
  utf8,    // the markup read as characters
};

enum class OutputEncoding : std::uint8_t { gb2312, utf8 };

enum class LineEnds : std::uint8_t { keep, lf, crlf };

struct Encodings {
  InputEncoding from = InputEncoding::gb2312;
  OutputEncoding to = OutputEncoding::gb2312;
  LineEnds eol = LineEnds::keep;
  /// Check GB2312 input also when it is written as GB2312, where it is
  /// otherwise carried byte for byte unchecked.
  bool check_gb2312 = false;
  /// The table character-code escapes are written by; null for the
  /// built-in one. The converters keep the pointer: the table must outlive
  /// every conversion that uses it. A table leaves the conversion classic:
  /// the byte converter writes by it too.
  const CodeChart* codes = nullptr;
  /// A line end (CR or LF) also ends a control sequence and is written, so
  /// that a stray escape character costs at most the rest of its line; a
  /// character-code escape's field and lookahead read as always.
  bool keep_lines = false;
  /// The input encoding is chosen for each input from its first bytes
  /// (text/encoding_guess.h), which the caller looks at: a converter is
  /// given the encodings with `from` the one chosen, and this unset.
  bool detect_from = false;

  /// The classic conversion: nothing decoded, nothing checked.
  [[nodiscard]] bool classic() const {
    return !detect_from && from == InputEncoding::gb2312 && to == OutputEncoding::gb2312 && eol == LineEnds::keep &&
           !check_gb2312;
  }
  /// Whether bytes that are not valid in the input encoding are counted.
  [[nodiscard]] bool checks_input() const {
    return from != InputEncoding::gb2312 || to != OutputEncoding::gb2312 || check_gb2312;
  }
};

/// The names the options take for each value, in the order of its enum: what
/// the bash completion offers. The parsers also take the usual other
/// spellings, and all without regard to case.
inline constexpr std::string_view input_encoding_names[] = {"gb2312", "gbk", "utf-8"};
inline constexpr std::string_view output_encoding_names[] = {"gb2312", "utf-8"};
inline constexpr std::string_view line_ends_names[] = {"keep", "lf", "crlf"};
/// What -f takes besides input_encoding_names: Encodings::detect_from.
inline constexpr std::string_view detect_from_name = "auto";

/// Names as messages spell them ("GB2312", "GBK", "UTF-8").
std::string_view name_of(InputEncoding encoding);
std::optional<InputEncoding> input_encoding_named(std::string_view name);
std::optional<OutputEncoding> output_encoding_named(std::string_view name);
std::optional<LineEnds> line_ends_named(std::string_view name);

}  // namespace kelsor
