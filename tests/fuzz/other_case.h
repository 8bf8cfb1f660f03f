/// Every ASCII letter of a text in the other case, for the fuzz targets that
/// hold matching to be blind to case.
#pragma once

#include <string>
#include <string_view>

inline std::string other_case(std::string_view s) {
  std::string t(s);
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return t;
}
