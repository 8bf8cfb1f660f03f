/// A user's code table for the tests, read over the built-in one: a code
/// added, a built-in one overridden, one that writes nothing, the codes at
/// both ends of the range, and two characters GB2312 lacks (written only in
/// UTF-8). Codes 16 and 998 stay unknown.
#pragma once

#include <cstdlib>

#include "text/code_table.h"

namespace kelsor::testing_codes {

inline const CodeChart& user_code_table() {
  static const CodeChart table = [] {
    CodeChart t;
    if (read_code_table("99 鑫\n15 中\n7 -\n-9 一\n999 丁\n6 €\n8 U+1F600\n", OutputEncoding::utf8, t)) std::abort();
    return t;
  }();
  return table;
}

/// A table read for GB2312 outputs with ASCII characters in it, each
/// written as its byte: a letter, the escape character itself, a newline.
inline const CodeChart& ascii_code_table() {
  static const CodeChart table = [] {
    CodeChart t;
    if (read_code_table("42 A\r\n43 U+005C\r\n44 U+000A\r\n45 中\r\n", OutputEncoding::gb2312, t)) std::abort();
    return t;
  }();
  return table;
}

}  // namespace kelsor::testing_codes
