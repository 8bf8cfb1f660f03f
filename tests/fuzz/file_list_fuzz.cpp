// libFuzzer target: the input read as a --files-from list, with names ended
// by line ends and, as -0 reads it, by NULs. No name is empty or holds its
// separator, and the names in order tile the text: between and around them
// stand only separators (and, in a list of lines, the CR a line end may
// have), so that nothing of the text is lost, moved or made up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option_files.h"

namespace {

// The list reader under test, in one place for when its interface changes.
std::vector<std::string> listed_names(std::string_view text, bool null_separated) {
  return kelsor::names_in_list(text, null_separated);
}

// Each piece of the text, from its start or a separator to the next
// separator or its end, is a name or carries none: it is empty or, in a
// list of lines, a lone CR. `at` stands at the start of a piece.
struct Pieces {
  std::string_view text;
  char separator;
  std::size_t at = 0;

  // Passes the separator or line end at `at`, if one stands there.
  bool pass_end() {
    if (at < text.size() && text[at] == separator) {
      ++at;
      return true;
    }
    if (separator == '\n' && at < text.size() && text[at] == '\r') {
      if (at + 1 == text.size()) {
        ++at;
        return true;
      }
      if (text[at + 1] == '\n') {
        at += 2;
        return true;
      }
    }
    return false;
  }

  void pass_empty() {
    while (at < text.size() && pass_end()) {
    }
  }
};

void check(std::string_view text, bool null_separated) {
  const char separator = null_separated ? '\0' : '\n';
  const std::vector<std::string> names = listed_names(text, null_separated);
  Pieces pieces{text, separator};
  for (const std::string& name : names) {
    if (name.empty() || name.find(separator) != std::string::npos) std::abort();
    pieces.pass_empty();
    if (text.compare(pieces.at, name.size(), name) != 0) std::abort();  // not the next piece
    pieces.at += name.size();
    if (pieces.at < text.size() && !pieces.pass_end()) std::abort();  // the piece goes on past the name
  }
  pieces.pass_empty();
  if (pieces.at != text.size()) std::abort();  // a piece that carries a name no name took
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, false);
  check(text, true);
  return 0;
}
