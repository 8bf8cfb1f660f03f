#include "cli/option_table.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelsor {
namespace {

// Where the text of each option starts in --help.
constexpr std::size_t help_column = 25;

// "-d, --directory=DIR" or "    --eol=EOL".
constexpr std::size_t forms_width(const OptionRow& row) {
  return 4 + 2 + row.name.size() + (row.value.empty() ? 0 : 1 + row.value.size());
}

// A short letter is what getopt_long returns for it, and the forms of each
// option leave two blanks before its text.
constexpr bool consistent(const OptionRow& row) {
  const int code = static_cast<int>(row.option);
  return (row.letter != '\0' ? code == row.letter : code > 255) && 2 + forms_width(row) + 2 <= help_column;
}
static_assert(std::ranges::all_of(option_table, consistent),
              "a letter differs from its code, or an option's forms are too wide for --help");

}  // namespace

std::string option_help() {
  std::string text;
  for (const OptionRow& row : option_table) {
    const std::size_t start = text.size();
    text += row.letter != '\0' ? std::string{' ', ' ', '-', row.letter, ',', ' '} : std::string(6, ' ');
    text += "--";
    text += row.name;
    if (!row.value.empty()) {
      text += '=';
      text += row.value;
    }
    text.append(help_column - (text.size() - start), ' ');
    std::string_view help = row.help;
    for (std::size_t cut = help.find('\n'); cut != std::string_view::npos; cut = help.find('\n')) {
      text += help.substr(0, cut + 1);
      text.append(help_column, ' ');
      help.remove_prefix(cut + 1);
    }
    text += help;
    text += '\n';
  }
  return text;
}

}  // namespace kelsor
