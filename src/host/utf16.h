/// Text at the Windows API: the program speaks UTF-8 inside, the system's
/// wide interface UTF-16. The one converter between the two, for the entry,
/// the host layer and the tests.
#pragma once

#include <string>
#include <string_view>

namespace kelsor::utf16 {

/// `s` (UTF-8) as UTF-16.
std::wstring from_utf8(std::string_view s);

/// `w` (UTF-16) as UTF-8.
std::string to_utf8(std::wstring_view w);

}  // namespace kelsor::utf16
