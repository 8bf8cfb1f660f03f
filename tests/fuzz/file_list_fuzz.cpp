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
#include "host/paths.h"

namespace {

// The list reader under test, fed the text in two blocks cut at `cut`, as a
// list read a block at a time comes; false when it gave the list up, which
// it may do only for a name longer than any path.
bool listed_names(std::string_view text, std::size_t cut, bool null_separated, std::vector<std::string>& names) {
  kelsor::ListNames list(null_separated);
  const kelsor::ListNames::Take take = [&names](std::string_view name) { names.emplace_back(name); };
  return list.feed(text.substr(0, cut), take) && list.feed(text.substr(cut), take) && list.finish(take);
}

// The longest run of bytes that no separator ends.
std::size_t longest_run(std::string_view text, char separator) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == separator ? 0 : run + 1;
    longest = run > longest ? run : longest;
  }
  return longest;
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

void check(std::string_view text, std::size_t cut, bool null_separated) {
  const char separator = null_separated ? '\0' : '\n';
  std::vector<std::string> names;
  if (!listed_names(text, cut, null_separated, names)) {
    if (longest_run(text, separator) <= kelsor::host::longest_path) std::abort();  // given up for no reason
    return;
  }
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
  // The first byte picks where the blocks are cut.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  check(text, cut, false);
  check(text, cut, true);
  return 0;
}
