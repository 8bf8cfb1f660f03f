#include "cli/option_table.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelsor {
namespace {

// Where the text of each option starts in --help.
constexpr std::size_t help_column = 23;

// "-d, --directory=DIR" or "    --eol=EOL".
constexpr std::size_t forms_width(const OptionSpec& spec) {
  return 4 + 2 + spec.name.size() + (spec.value.empty() ? 0 : 1 + spec.value.size());
}

// A short letter is what getopt_long returns for it, and the forms of each
// option leave two blanks before its text.
constexpr bool consistent(const OptionSpec& spec) {
  const int code = static_cast<int>(spec.option);
  return (spec.letter != '\0' ? code == spec.letter : code > 255) && 2 + forms_width(spec) + 2 <= help_column;
}
static_assert(std::ranges::all_of(option_table, consistent),
              "a letter differs from its code, or an option's forms are too wide for --help");

}  // namespace

std::string option_help() {
  std::string text;
  for (const OptionSpec& spec : option_table) {
    const std::size_t start = text.size();
    text += spec.letter != '\0' ? std::string{' ', ' ', '-', spec.letter, ',', ' '} : std::string(6, ' ');
    text += "--";
    text += spec.name;
    if (!spec.value.empty()) {
      text += '=';
      text += spec.value;
    }
    text.append(help_column - (text.size() - start), ' ');
    std::string_view help = spec.help;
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
