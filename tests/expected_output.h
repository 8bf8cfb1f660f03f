/// What the program prints and writes, spelled out independently of its
/// code, for the command-line scenarios on every host.
#pragma once

#include <string>

namespace kelsor::test {

inline const std::string banner =
    "\nKELSOR Version 2.1  05/17/1993\n"
    "If you have any problem or find any bugs, please send E-Mail to:\n"
    "  " KELSOR_CONTACT " \n\n\n";

inline const std::string usage = banner +
                                 "Usage: kelsor in_file_name [out_file_name] \n"
                                 "File_name: 1. File Names or Wild Cards (*) \n"
                                 "           2. Exact Path Names and Files \n";

/// The full-width GB2312 form of ASCII letters and digits.
inline std::string wide(const std::string& ascii) {
  std::string s;
  for (char c : ascii) {
    s += '\xA3';
    s += static_cast<char>(static_cast<unsigned char>(c) + 0x80);
  }
  return s;
}

}  // namespace kelsor::test
