// libFuzzer target: the input read as a user's code table through the
// library's CodeTable::read, for GB2312 and for UTF-8 outputs. Either it is
// refused with kelsor::Error of kind table, naming a line the text has and
// the first at fault (the lines before it read), and the table stays as it
// was; or every code of the text's entry lines is
// known, every character is a code point a conversion can write (and in
// GB2312 when the outputs are), nothing the built-in table knew is lost, and
// the table written back out as text reads back to the same table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelsor/kelsor.h"

namespace {

using kelsor::CodeTable;

bool same(const CodeTable& a, const CodeTable& b) {
  for (int code = CodeTable::first_code; code <= CodeTable::last_code; ++code) {
    if (a.knows(code) != b.knows(code) || a.character(code) != b.character(code)) return false;
  }
  return a.size() == b.size() && a.fits_gb2312() == b.fits_gb2312();
}

// Every code the table knows, one line each, as a user would write it.
std::string written_out(const CodeTable& table) {
  std::string text = "# written back\n";
  for (int code = CodeTable::first_code; code <= CodeTable::last_code; ++code) {
    if (code == 0 || !table.knows(code)) continue;
    char line[32];
    const char32_t cp = table.character(code);
    if (cp == 0) {
      std::snprintf(line, sizeof line, "%d -\n", code);
    } else {
      std::snprintf(line, sizeof line, "%d U+%04X\n", code, static_cast<unsigned>(cp));
    }
    text += line;
  }
  return text;
}

// The code an entry line begins with, when the line is one (not blank, not
// a note): what a table that took the text must know.
bool entry_code(std::string_view line, int& code) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty() || line.front() == '#' || line == "\r") return false;
  const std::string field(line.substr(0, line.find_first_of(" \t")));
  code = static_cast<int>(std::strtol(field.c_str(), nullptr, 10));
  return true;
}

void check(std::string_view text, kelsor::Encoding to) {
  const CodeTable built_in;
  CodeTable table;
  try {
    table.read(text, to, "fuzzed");
  } catch (const kelsor::Error& error) {
    std::size_t lines = 1;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
    if (error.kind() != kelsor::Error::Kind::table || error.line() == 0 || error.line() > lines ||
        error.path() != "fuzzed" || error.reason().empty() || !same(table, built_in)) {
      std::abort();
    }
    // It is the first line at fault: the lines before it read.
    std::size_t cut = 0;
    for (std::uint64_t line = 1; line < error.line(); ++line) cut = text.find('\n', cut) + 1;
    try {
      CodeTable before;
      before.read(text.substr(0, cut), to);
    } catch (const kelsor::Error&) {
      std::abort();
    }
    return;
  }
  if (!table.knows(0) || table.character(0) != 0) std::abort();
  if (to == kelsor::Encoding::gb2312 && !table.fits_gb2312()) std::abort();
  for (int code = CodeTable::first_code; code <= CodeTable::last_code; ++code) {
    const char32_t cp = table.character(code);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) std::abort();
    if (built_in.knows(code) && !table.knows(code)) std::abort();
  }
  std::string_view rest = text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\n');
    int code = 0;
    if (entry_code(rest.substr(0, cut), code) && !table.knows(code)) std::abort();
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
  }
  CodeTable again;
  again.read(written_out(table), kelsor::Encoding::utf8);
  if (!same(again, table)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, kelsor::Encoding::gb2312);
  check(text, kelsor::Encoding::utf8);
  return 0;
}
