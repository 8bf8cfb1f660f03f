// libFuzzer target: the option interface's command line, the input split at
// its NUL bytes into the arguments after the program's name. Reading it
// prints, opens and converts nothing; it gives help, the version, a usage
// error with its words, or settings that go together, with the operands in
// the order typed; and reading it again gives the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace {

using kelsor::CommandLine;

bool same(const CommandLine& a, const CommandLine& b) {
  const kelsor::Settings& s = a.settings;
  const kelsor::Settings& t = b.settings;
  return a.asks == b.asks && a.usage_error == b.usage_error && a.operands == b.operands && s.directory == t.directory &&
         s.output == t.output && s.to_stdout == t.to_stdout && s.suffix == t.suffix && s.recursive == t.recursive &&
         s.quiet == t.quiet && s.verbose == t.verbose && s.check == t.check && s.code_files == t.code_files &&
         s.files_from == t.files_from && s.max_notices == t.max_notices && s.encodings.from == t.encodings.from &&
         s.encodings.to == t.encodings.to && s.encodings.eol == t.encodings.eol && s.null_separated == t.null_separated;
}

// What settings the run is handed must hold.
void check_settings(const CommandLine& line, const std::vector<std::string>& args) {
  const kelsor::Settings& s = line.settings;
  if (!line.usage_error.empty()) std::abort();
  if (s.quiet && s.verbose) std::abort();
  const int places = static_cast<int>(s.output.has_value()) + static_cast<int>(s.to_stdout) +
                     static_cast<int>(s.directory.has_value());
  if (places > 1 || (s.check && (places > 0 || s.dry_run || s.strict))) std::abort();
  if ((s.directory && s.directory->empty()) || (s.output && s.output->empty()) || s.suffix.empty()) std::abort();
  const auto empty = [](const std::string& name) { return name.empty(); };
  if (std::ranges::any_of(s.files_from, empty) || std::ranges::any_of(s.code_files, empty)) std::abort();
  const auto stdin_uses = std::ranges::count(s.files_from, "-") + std::ranges::count(s.code_files, "-") +
                          static_cast<long>(std::ranges::find(line.operands, "-") != line.operands.end());
  if (stdin_uses > 1) std::abort();
  // The operands are arguments, in the order typed.
  auto next = args.begin() + 1;
  for (const std::string& operand : line.operands) {
    next = std::find(next, args.end(), operand);
    if (next == args.end()) std::abort();
    ++next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"kelsor"};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t cut = std::min(input.find('\0', at), input.size());
    args.emplace_back(input.substr(at, cut - at));
    at = cut + 1;
  }
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());

  const CommandLine line = kelsor::parse_command_line(argc, argv.data());
  switch (line.asks) {
    case CommandLine::Asks::usage_error:
      if (line.usage_error.empty()) std::abort();
      break;
    case CommandLine::Asks::help:
    case CommandLine::Asks::version:
      break;
    case CommandLine::Asks::run:
      check_settings(line, args);
      break;
  }
  if (!same(kelsor::parse_command_line(argc, argv.data()), line)) std::abort();
  return 0;
}
