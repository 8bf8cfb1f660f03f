/*
 * Writes messages to stderr, escaping only the path in the middle, so control bytes in a file name
 * cannot break the line.
 */
#include "messages.h"

#include <cstdio>

namespace kelsor::message {

std::string shown(std::string_view path) {
  std::string s;
  s.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, keeping UTF-8 names readable; as a signed char they would
    // compare below 0x20.
    if (c >= 0x20 && c != 0x7F) {
      s += ch;
    } else if (c == '\n') {
      s += "\\n";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c == '\t') {
      s += "\\t";
    } else {
      constexpr char hex[] = "0123456789ABCDEF";
      s += "\\x";
      // Byte 0x1B, for example, gives 1 and then B.
      s += hex[c >> 4];
      s += hex[c & 15];
    }
  }
  return s;
}

void line(std::string_view before, std::string_view path, std::string_view after) {
  std::string text(before);
  text += shown(path);
  // Appended unescaped, so a newline here really ends the line.
  text += after;
  // One write, so that lines of the threads' time never interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace kelsor::message
