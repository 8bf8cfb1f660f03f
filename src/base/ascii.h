/// ASCII case, the one rule both the host (DOS names, which came back upper
/// case there) and the text layer (encoding names) compare by. Bytes outside
/// ASCII are compared as they are.
#pragma once

#include <algorithm>
#include <string_view>

namespace kelsor {

constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

/// True when `a` and `b` are the same without regard to ASCII case.
constexpr bool same_without_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

}  // namespace kelsor
