/*
 * Each conversion asks the system twice, first for the length and then to fill a string of that
 * size; failed measuring gives an empty string.
 */
#include <windows.h>

#include "host/utf16.h"

namespace kelsor::utf16 {

std::wstring from_utf8(std::string_view s) {
  if (s.empty()) return {};
  // With an explicit length no terminator is counted: the two bytes of ä give 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string to_utf8(std::wstring_view w) {
  if (w.empty()) return {};
  // With flags 0 an unpaired surrogate becomes U+FFFD rather than an error.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace kelsor::utf16
