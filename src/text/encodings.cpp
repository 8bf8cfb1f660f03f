/*
 * Turns the names of encodings and line ends into enum values, and input encodings back into the
 * spelling messages use. The parsers take the main spellings from the header's arrays by position
 * and add aliases beside them, so reordering an array would silently change what a name means.
 */
#include "text/encodings.h"

#include <algorithm>
#include <initializer_list>

#include "base/ascii.h"

namespace kelsor {
namespace {

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> spellings) {
  return std::any_of(spellings.begin(), spellings.end(),
                     [&](std::string_view s) { return same_without_ascii_case(s, name); });
}

}  // namespace

std::string_view name_of(InputEncoding encoding) {
  switch (encoding) {
    case InputEncoding::gb2312:
      return "GB2312";
    case InputEncoding::gbk:
      return "GBK";
    case InputEncoding::utf8:
      // Leaves the switch for the return below it, so the function returns a name on every path.
      break;
  }
  return "UTF-8";
}

std::optional<InputEncoding> input_encoding_named(std::string_view name) {
  if (is_one_of(name, {input_encoding_names[0], "euc-cn"})) return InputEncoding::gb2312;
  if (is_one_of(name, {input_encoding_names[1], "cp936"})) return InputEncoding::gbk;
  if (is_one_of(name, {input_encoding_names[2], "utf8"})) return InputEncoding::utf8;
  // An unknown name gives no value instead of falling back to the default encoding.
  return std::nullopt;
}

std::optional<OutputEncoding> output_encoding_named(std::string_view name) {
  if (is_one_of(name, {output_encoding_names[0], "euc-cn"})) return OutputEncoding::gb2312;
  if (is_one_of(name, {output_encoding_names[1], "utf8"})) return OutputEncoding::utf8;
  return std::nullopt;
}

std::optional<LineEnds> line_ends_named(std::string_view name) {
  if (is_one_of(name, {line_ends_names[0]})) return LineEnds::keep;
  if (is_one_of(name, {line_ends_names[1], "unix"})) return LineEnds::lf;
  if (is_one_of(name, {line_ends_names[2], "dos"})) return LineEnds::crlf;
  return std::nullopt;
}

}  // namespace kelsor
