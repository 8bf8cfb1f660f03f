#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/internal.h"
#include "base/ascii.h"
#include "cli/option_files.h"
#include "cli/option_report.h"
#include "cli/option_settings.h"
#include "cli/option_table.h"
#include "cli/progress.h"
#include "host/host.h"
#include "run/job.h"
#include "run/job_queue.h"
#include "run/messages.h"
#include "run/run.h"
#include "run/screening.h"
#include "run/workers.h"
#include "text/encodings.h"

namespace kelsor {
namespace {

// --help is these, with the option lines of the table between them.
constexpr std::string_view usage_head =
    "Usage: kelsor [OPTION]... [FILE]...\n"
    "  or:  kelsor in_file_name [out_file_name]   (the classic command line)\n"
    "Convert Chinese text files in backslash markup into plain text.\n"
    "\n"
    "Options are read when any argument begins with '-', a lone - too; name a\n"
    "file that begins with '-' as ./-x, or put it after --. A FILE that names a\n"
    "file is that file; one that names nothing is a pattern with * and ?, which\n"
    "kelsor matches itself. An output keeps its input's name, with only the last\n"
    "extension replaced. With no FILE, or when FILE is -, standard input is\n"
    "converted to standard output.\n"
    "\n";
constexpr std::string_view usage_tail =
    "\n"
    "Exit status: 0 when every input was converted, 1 when one was refused or\n"
    "could not be opened or nothing matched (or --check found something), 2 when\n"
    "a read or write failed or --strict found text lost, 64 for a usage error,\n"
    "141 when standard output is a pipe whose reader has gone.\n"
    "\n"
    "Examples:\n"
    "  kelsor -r -t utf-8 --eol=lf -s txt -p -d mirror archive\n"
    "  unzip -p docs.zip CHAPTER1.TXT | kelsor -t utf-8 - | less\n"
    "  find archive -name '*.TXT' -print0 | xargs -0 kelsor -d out\n";

// One input to convert, found from an operand.
struct Input {
  Path path;                               // as shown and as given to the host
  std::string name;                        // its file name, as stored
  Path relative_dir;                       // under a folder walked with -r, with its separator
  bool from_stdin = false;                 // standard input
  std::optional<WalkedInput> walked = {};  // found by a walk, opened from its tree
  std::uint64_t size = 0;                  // as the walk found it
  bool matched = false;                    // a pattern's match
};

void usage_error(std::string_view what) {
  message::line("kelsor: ", what, "\nTry 'kelsor --help' for more information.\n");
}

std::string with_separator(std::string dir) {
  if (!dir.empty() && !host::is_separator(dir.back())) dir += host::separator();
  return dir;
}

// Writes `text` to standard output, checked as every output is: a write
// error ends the run with status 2, as coreutils' --help does (a pipe whose
// reader has gone ends it quietly).
int print(std::string_view text) {
  host::StandardOutput out;
  if (out.write_all({reinterpret_cast<const unsigned char*>(text.data()), text.size()})) return exit_ok;
  const std::string reason = out.write_failure();
  message::line("", "", join({"kelsor: write error", reason.empty() ? "" : ": ", reason, "\n"}));
  return exit_io_error;
}

int print_version() {
  return print(join({"kelsor ", version(),
                     "\n"
                     "The classic command line is that of KELSOR Version 2.1  05/17/1993.\n"
                     "Contact: " KELSOR_CONTACT "\n"}));
}

int print_help() { return print(join({usage_head, option_help(), usage_tail})); }

// Reading the command line. Each step gives back what is wrong, empty when
// nothing is: the run prints it, so that reading prints nothing.

// getopt_long's short options, from the table; the leading ':' tells a
// missing value apart from an unknown option.
std::string short_options() {
  std::string letters = ":";
  for (const OptionRow& row : option_table) {
    if (row.letter == '\0') continue;
    letters += row.letter;
    if (!row.value.empty()) letters += ':';
  }
  return letters;
}

// getopt_long's long options, from the table.
std::vector<option> long_options() {
  std::vector<option> options;
  for (const OptionRow& row : option_table) {
    // The names are string literals, so each ends in a NUL.
    options.push_back(
        {row.name.data(), row.value.empty() ? no_argument : required_argument, nullptr, static_cast<int>(row.option)});
  }
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

std::string take_suffix(std::string_view typed, Settings& settings) {
  const std::string_view suffix = output_suffix(typed);
  if (suffix.empty())
    return "-s needs a suffix without separators, control characters or a final dot, such as NEW or txt";
  settings.suffix = suffix;
  return {};
}

// The name of a file an option reads, which may not be empty.
std::string take_name(std::string_view why_not, std::string_view value, std::vector<std::string>& names) {
  if (value.empty()) return std::string(why_not);
  names.emplace_back(value);
  return {};
}

// --include or --exclude: an empty glob would match nothing, silently.
std::string take_glob(Option option, std::string_view glob, PathFilter& filter) {
  if (glob.empty()) return option == Option::include ? "--include needs a pattern" : "--exclude needs a pattern";
  if (option == Option::include) {
    filter.add_include(glob);
  } else {
    filter.add_exclude(glob);
  }
  return {};
}

// A count such as --max-notices takes: decimal digits only.
std::string take_count(std::string_view value, std::optional<std::uint64_t>& count) {
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || error != std::errc{} || end != value.data() + value.size()) {
    return join({"--max-notices takes a number, not ", value});
  }
  count = n;
  return {};
}

// -f, -t or --eol.
std::string take_encoding(Option option, std::string_view value, Encodings& encodings) {
  if (option == Option::from) {
    encodings.detect_from = same_without_ascii_case(value, detect_from_name);
    if (encodings.detect_from) return {};
    const auto from = input_encoding_named(value);
    if (!from) return join({"-f reads gb2312, gbk, utf-8 or auto, not ", value});
    encodings.from = *from;
  } else if (option == Option::to) {
    const auto to = output_encoding_named(value);
    if (!to) return join({"-t writes gb2312 or utf-8, not ", value});
    encodings.to = *to;
  } else {
    const auto eol = line_ends_named(value);
    if (!eol) return join({"--eol is keep, lf or crlf, not ", value});
    encodings.eol = *eol;
  }
  return {};
}

// What an option that only turns something on turns on; null for the others.
bool* switch_of(Option option, Settings& settings) {
  switch (option) {
    case Option::to_stdout:
      return &settings.to_stdout;
    case Option::recursive:
      return &settings.recursive;
    case Option::dereference:
      return &settings.dereference;
    case Option::dry_run:
      return &settings.dry_run;
    case Option::preserve:
      return &settings.preserve;
    case Option::quiet:
      return &settings.quiet;
    case Option::verbose:
      return &settings.verbose;
    case Option::strict:
      return &settings.strict;
    case Option::null_separated:
      return &settings.null_separated;
    case Option::binary:
      return &settings.binary;
    case Option::check:
      return &settings.check;
    case Option::keep_lines:
      return &settings.encodings.keep_lines;
    default:
      return nullptr;
  }
}

// Takes one option other than --help and --version into `settings`.
std::string take_option(Option option, const char* value, Settings& settings) {
  if (bool* on = switch_of(option, settings)) {
    *on = true;
    return {};
  }
  switch (option) {
    case Option::no_progress:
      settings.progress = false;
      return {};
    case Option::directory:
      if (*value == '\0') return "-d needs a folder name (. for the current folder)";
      settings.directory = value;
      return {};
    case Option::output:
      settings.output = value;
      return {};
    case Option::files_from:
      return take_name("--files-from needs a list's name (- for standard input)", value, settings.files_from);
    case Option::codes:
      return take_name("--codes needs a table's name (- for standard input)", value, settings.code_files);
    case Option::include:
    case Option::exclude:
      return take_glob(option, value, settings.filter);
    case Option::suffix:
      return take_suffix(value, settings);
    case Option::max_notices:
      return take_count(value, settings.max_notices);
    default:
      return take_encoding(option, value, settings.encodings);
  }
}

// The option getopt_long returned, or null for an unknown one.
const OptionRow* row_of(int code) {
  for (const OptionRow& row : option_table) {
    if (static_cast<int>(row.option) == code) return &row;
  }
  return nullptr;
}

// The long options whose names begin with `typed`.
std::vector<std::string_view> long_names_beginning(std::string_view typed) {
  std::vector<std::string_view> names;
  for (const OptionRow& row : option_table) {
    if (row.name.starts_with(typed)) names.push_back(row.name);
  }
  return names;
}

// What is wrong with the option getopt_long stopped at, naming it as typed:
// a long one by its name (up to an '='), a short one by its character, a
// whole UTF-8 one too. `arg` is the argument it stood in, `code` getopt's
// optopt: the short letter, or the code of a long option given a value.
std::string option_error(bool lacks_value, std::string_view arg, int code) {
  if (arg.starts_with("--")) {
    const std::string_view name = arg.substr(0, arg.find('='));
    if (lacks_value) return join({"option needs a value: ", name});
    if (code != 0) return join({"option takes no value: ", name});
    const std::vector<std::string_view> alike = long_names_beginning(name.substr(2));
    if (alike.size() < 2) return join({"unknown option: ", name});
    std::string names;
    for (const std::string_view n : alike) names += join({names.empty() ? "" : ", ", "--", n});
    return join({"ambiguous option: ", name, " (", names, ")"});
  }
  // In a cluster the argument holds more than this option.
  const auto byte = static_cast<unsigned char>(code);  // a byte above 0x7F may come negative
  std::string letter{'-', static_cast<char>(byte)};
  if (const std::size_t at = arg.find(static_cast<char>(byte), 1); byte >= 0x80 && at != std::string_view::npos) {
    std::size_t end = at + 1;
    while (end < arg.size() && (static_cast<unsigned char>(arg[end]) & 0xC0U) == 0x80) ++end;
    letter = join({"-", arg.substr(at, end - at)});
  }
  return join({lacks_value ? "option needs a value: " : "unknown option: ", letter});
}

// The argument getopt_long stopped in. It leaves optind on a cluster of
// short options that goes on past the one at fault, where it stood before
// the call or, after operands it passed over, beyond them; otherwise the
// argument is behind optind.
std::string_view argument_at_fault(const std::vector<char*>& args, int before) {
  const std::string_view behind = args[optind - 1];
  const bool operand_behind = behind == "-" || !behind.starts_with('-');
  const bool in_cluster = args[optind] != nullptr && (optind == before || operand_behind);
  return in_cluster ? args[optind] : behind;
}

// The options and operands of `argc` and `argv`, or what else they ask for.
CommandLine read_options(int argc, const char* const* argv) {
  const std::vector<option> longs = long_options();
  const std::string shorts = short_options();
  // getopt_long may reorder its vector; the caller's stays as it was.
  std::vector<std::string> storage(argv, argv + argc);
  std::vector<char*> args;
  args.reserve(storage.size() + 1);
  for (auto& a : storage) args.push_back(a.data());
  args.push_back(nullptr);
  opterr = 0;  // our own words, naming kelsor rather than the path it was started by
  // 0, not 1: glibc then forgets where it stood in a cluster of an earlier
  // reading, whose strings are gone.
  optind = 0;
  CommandLine line;
  for (int c = 0, before = 1; (c = getopt_long(argc, args.data(), shorts.c_str(), longs.data(), nullptr)) != -1;
       before = optind) {
    const OptionRow* row = c == ':' ? nullptr : row_of(c);
    if (row == nullptr) {
      line.usage_error = option_error(c == ':', argument_at_fault(args, before), optopt);
    } else if (row->option == Option::help || row->option == Option::version) {
      line.asks = row->option == Option::help ? CommandLine::Asks::help : CommandLine::Asks::version;
      return line;
    } else {
      line.usage_error = take_option(row->option, optarg, line.settings);
    }
    if (!line.usage_error.empty()) {
      line.asks = CommandLine::Asks::usage_error;
      return line;
    }
  }
  line.operands.assign(args.begin() + optind, args.begin() + argc);
  return line;
}

// Checking the options.

// -o names a file (or - for standard output): its name is not empty and
// does not end in a separator (whether it names a folder is the run's to
// find out).
std::string output_named(const std::optional<std::string>& output) {
  if (!output || *output == "-") return {};
  if (output->empty()) return "-o needs a file name";
  if (host::is_separator(output->back())) return join({"-o names a file, not the folder ", *output});
  return {};
}

// Options that contradict each other.
std::string consistent(const Settings& settings) {
  if (settings.quiet && settings.verbose) return "-q and -v ask for opposite things";
  const int places = static_cast<int>(settings.output.has_value()) + static_cast<int>(settings.to_stdout) +
                     static_cast<int>(settings.directory.has_value());
  if (places > 1) return "-d, -o and -c each say where the outputs go: give one of them";
  if (settings.check && (places > 0 || settings.dry_run || settings.strict)) {
    return "--check writes nothing and tells every invalid byte: give it no -d, -o, -c, -n or --strict";
  }
  return output_named(settings.output);
}

// Standard input can be read once: as a list, a table, or an input.
std::string one_use_of_standard_input(const std::vector<std::string>& operands, const Settings& settings) {
  const auto named = std::ranges::count(settings.files_from, "-") + std::ranges::count(settings.code_files, "-");
  const bool input = std::ranges::find(operands, "-") != operands.end();
  if (named > 1 || (named == 1 && input)) {
    return "standard input is read once: as one list of names or table of codes, or as an input";
  }
  return {};
}

// Collecting the inputs.

// A message for an operand, or a part of one, that brought no input: given
// when the inputs before it are reported, so that every operand's messages
// come in operand order.
struct Note {
  enum class Kind : std::uint8_t {
    refusal,
    failure,       // status 2
    skipped_link,  // a link in a tree walked without -L: counted apart, told with -v
  };
  std::size_t before = 0;  // the number of inputs collected before it
  Kind kind = Kind::refusal;
  std::string path;
  std::string why;
};

// What the operands name, in order.
struct Collected {
  std::vector<Input> inputs;
  std::vector<Note> notes;
  std::vector<host::FileId> read_files;                    // the tables and lists read: inputs of the run too
  std::vector<std::shared_ptr<const host::Folder>> trees;  // the folders walked with -r, held for the run

  void refuse(std::string_view path, std::string_view why) {
    notes.push_back({inputs.size(), Note::Kind::refusal, std::string(path), std::string(why)});
  }
  void fail(std::string_view path, std::string_view why) {
    notes.push_back({inputs.size(), Note::Kind::failure, std::string(path), std::string(why)});
  }
  void skip_link(std::string_view path) {
    notes.push_back({inputs.size(), Note::Kind::skipped_link, std::string(path), {}});
  }
};

// The files of a folder named with -r, each with its path under the folder.
// The folder of -d is left out wherever it stands in the tree, so that a
// run never takes an earlier run's outputs, or its own, as inputs; before
// the first run it is not there, and nothing is. The folder is held open for
// the run: its files are opened from it, and only if each is still the file
// the walk found. Links in it are not followed unless -L asks (the folder
// itself is followed, as named).
void collect_tree(const Path& folder, const Settings& settings, Collected& collected) {
  std::string native = folder.native;
  if (host::native_prefix_length(native) != native.size()) native += host::separator();
  const Path root{with_separator(folder.shown), native};
  const auto tree = std::make_shared<const host::Folder>(root.native);
  if (!tree->is_open()) {
    collected.fail(root.shown, join({": cannot read this folder: ", host::last_error(), "\n"}));
    return;
  }
  collected.trees.push_back(tree);
  // Spelled as the outputs will reach it: a `..` in it below this tree by its name.
  const std::optional<host::FileId> outputs =
      settings.directory
          ? host::identity_of(
                host::output_root_for(host::native(with_separator(*settings.directory)), {tree})->outputs_dir())
          : std::nullopt;
  host::TreeWalk walk;
  host::walk_tree(*tree, walk, outputs, settings.dereference);
  for (const host::UnlistedFolder& folder : walk.unlisted) {
    collected.fail(root.shown + folder.path, join({": cannot read this folder: ", folder.reason, "\n"}));
  }
  // Each link skipped is told in its place among the files, by path.
  auto link = walk.links.begin();
  const auto links_before = [&](const std::string* path) {
    for (; link != walk.links.end() && (path == nullptr || *link < *path); ++link) {
      if (settings.filter.takes(*link)) collected.skip_link(root.shown + *link);
    }
  };
  for (host::WalkedFile& file : walk.files) {
    links_before(&file.path);
    if (!settings.filter.takes(file.path)) continue;
    const std::size_t cut = host::native_prefix_length(file.path);
    const std::string dir = file.path.substr(0, cut);
    collected.inputs.push_back({.path = {root.shown + file.path, root.native + file.path},
                                .name = file.path.substr(cut),
                                .relative_dir = {dir, dir},
                                .from_stdin = false,
                                .walked = WalkedInput{tree, file.path, file.id},
                                .size = file.size,
                                .matched = false});
  }
  links_before(nullptr);
}

// The file `name`, as stored, in the folder `dir`, unless --include or
// --exclude leave it out; `matched` when a pattern found it.
void take_found(const Path& dir, const std::string& name, bool matched, const Settings& settings,
                Collected& collected) {
  if (!settings.filter.takes(name)) return;
  collected.inputs.push_back({.path = {dir.shown + name, dir.native + name},
                              .name = name,
                              .relative_dir = {},
                              .from_stdin = false,
                              .walked = {},
                              .size = 0,
                              .matched = matched});
}

// The matches of a pattern, by the DOS rules.
void collect_matches(std::string_view operand, const Settings& settings, Collected& collected) {
  host::DirectorySearch search;
  const std::string_view prefix = operand.substr(0, host::prefix_length(operand));
  switch (search.first(operand)) {
    case host::SearchResult::none:
      collected.refuse(operand, ": no file matches\n");
      return;
    case host::SearchResult::unreadable:
      collected.fail(prefix.empty() ? "." : prefix, join({": cannot read this folder: ", host::last_error(), "\n"}));
      return;
    case host::SearchResult::found:
      break;
  }
  const Path dir{std::string(prefix), host::native(prefix)};
  do {
    take_found(dir, search.name(), true, settings, collected);
  } while (search.next());
}

// Where a name comes from: the command line, where a name that stands for
// nothing is a pattern, or a list, where every name is as it is.
enum class Named : std::uint8_t { as_operand, in_list };

// The inputs a name gives: standard input, the files of a folder (with -r),
// the file of that name, or the matches of a name that names nothing. A
// listed name is as it is, its every byte; an operand is as typed (a '\\'
// separates on every host). A name holding a NUL names no file.
void collect(std::string_view name, Named named, const Settings& settings, Collected& collected) {
  if (holds_nul(name)) return collected.refuse(name, join({": cannot open: ", nul_in_name, "\n"}));
  if (name == "-" && named == Named::as_operand) {
    collected.inputs.push_back({{"standard input", ""}, "", {}, true});
    return;
  }
  // A name is first looked up as it is; only an operand that stands nowhere
  // so is read as typed, where a '\\' separates.
  host::DirectorySearch search;
  Path given{std::string(name), std::string(name)};
  bool folder = host::is_folder(given.native);
  host::GivenName found = folder ? host::GivenName::none : search.as_given(given.native);
  if (!folder && found == host::GivenName::none && named == Named::as_operand && host::native(name) != given.native) {
    given.native = host::native(name);
    folder = host::is_folder(given.native);
    if (!folder) found = search.as_given(given.native);
  }
  if (folder) {
    if (settings.recursive) return collect_tree(given, settings, collected);
    return collected.refuse(name, ": is a folder (-r converts the files in it)\n");
  }
  switch (found) {
    case host::GivenName::file: {
      // The name as stored, after the folder as given (native() keeps
      // every length).
      const std::size_t cut = host::native_prefix_length(given.native);
      return take_found({given.shown.substr(0, cut), given.native.substr(0, cut)}, search.name(), false, settings,
                        collected);
    }
    case host::GivenName::other:
      return collected.refuse(name, ": not converted: not a regular file\n");
    case host::GivenName::unreachable:
      return collected.refuse(name, join({": cannot open: ", host::last_error(), "\n"}));
    case host::GivenName::none:
      if (named == Named::as_operand) return collect_matches(name, settings, collected);
      return collected.refuse(name, join({": cannot open: ", host::last_error(), "\n"}));
  }
}

// The inputs of every operand, then of every list, in order; standard input
// when there is neither. False, reported, when a list cannot be read to its
// end: nothing is converted then, as the run would not be the one asked for.
bool collect_inputs(const std::vector<std::string>& operands, const Settings& settings, Collected& collected) {
  if (operands.empty() && settings.files_from.empty()) collect("-", Named::as_operand, settings, collected);
  const auto take = [&](std::string_view name, Named named) {
    try {
      collect(name, named, settings, collected);
    } catch (const std::bad_alloc&) {
      collected.fail(name, ": not enough memory to list it\n");
    }
  };
  for (const std::string& operand : operands) take(operand, Named::as_operand);
  for (const std::string& list : settings.files_from) {
    std::string reason;
    std::optional<host::FileId> read_from;
    if (!read_list(
            list == "-" ? list : host::native(list), settings.null_separated,
            [&](std::string_view name) { take(name, Named::in_list); }, read_from, reason)) {
      collected = {};  // its memory, for the message
      message::line("kelsor: ", list == "-" ? "standard input" : list,
                    join({": cannot read this list: ", reason, "\n"}));
      return false;
    }
    if (read_from) collected.read_files.push_back(*read_from);
  }
  return true;
}

// Converting the inputs.

// Where an input's output goes, under the settings, below `root` (see
// outputs_root()).
Match match_for(const Input& input, const Settings& settings, const std::shared_ptr<host::OutputRoot>& root) {
  Match m = whole_name_match(input.name);
  m.input = input.path;
  m.walked = input.walked;
  if (settings.output) {
    m.output = {*settings.output, host::native(*settings.output)};
  } else if (settings.to_stdout || input.from_stdin) {
    m.output.shown = "standard output";  // named so in messages; never opened by name
  } else {
    std::string dir = with_separator(settings.directory.value_or(""));
    std::string native_dir = host::native(dir);
    // Spelled as the run reaches it, where that is not as typed.
    if (root && root->outputs_dir() != native_dir) dir = native_dir = root->outputs_dir();
    const std::string name = join({m.base, ".", settings.suffix});
    m.output = {dir + input.relative_dir.shown + name, native_dir + input.relative_dir.native + name};
    // -d's folder is the user's, links and all; what a tree puts below it
    // is the run's, and never written through a link.
    m.output_anchor = native_dir.size();
    if (root) {
      m.output_anchor = root->path().size();
      m.output_root = root;
    }
  }
  return m;
}

// The folder the run's outputs go below, opened once and held: -d's (or the
// current one), as named; or, when -d lies inside a tree the run walks,
// which another may write, that tree's folder, below which the rest of -d
// is never reached through a link. None when no output is a file of that
// folder.
std::shared_ptr<host::OutputRoot> outputs_root(const Collected& collected, const Settings& settings) {
  if (settings.output || settings.to_stdout || settings.check) return nullptr;
  return host::output_root_for(host::native(with_separator(settings.directory.value_or(""))), collected.trees);
}

// Screens one input and converts it, each reported in input order.
void convert_input(const Input& input, const Settings& settings, const std::shared_ptr<host::OutputRoot>& root,
                   JobSettings& job, JobQueue& jobs, OptionReport& report) {
  const Match match = match_for(input, settings, root);
  if (const std::string* extension = skipped_extension(match); extension != nullptr && !input.from_stdin) {
    // Worded here, where memory that runs out is told for this input; the
    // step itself allocates nothing. A file the user named is refused; one
    // a walk or a pattern found is passed over, as a binary one is, so that
    // the .BAK of an archive changes no status.
    const bool found = input.walked || input.matched;
    std::string why =
        join({found ? ": skipped: " : ": not converted: ", skip_listed_because(message::shown(*extension)), "\n"});
    if (found) {
      jobs.then([&report, shown = match.input.shown, why = std::move(why)] { report.skip_by_name(shown, why); });
    } else {
      jobs.then([&report, shown = match.input.shown, why = std::move(why)] { report.refuse(shown, why); });
    }
    return;
  }
  job.from_stdin = input.from_stdin;
  job.to_stdout = !settings.check && (settings.to_stdout || (input.from_stdin && !settings.output));
  jobs.convert(match, job,
               [&report, shown = input.path.shown] { report.fail(shown, ": not enough memory to convert it\n"); });
}

JobSettings job_settings(const Settings& settings) {
  JobSettings job;
  job.read_only_input = true;  // read-only files and media convert here
  job.dry_run = settings.dry_run;
  job.check = settings.check;
  job.preserve_time = settings.preserve;
  // Made as their first output is put in place: none is left empty. The
  // folder of a file named with -o must stand already.
  job.make_folders = !settings.output;
  job.count_lines = true;
  job.encodings = settings.encodings;
  // From GB2312 to GB2312 the bytes go through unchecked unless asked.
  // An audit tells every invalid byte, GB2312 to GB2312 too.
  job.encodings.check_gb2312 = settings.strict || settings.check;
  job.strict = settings.strict;
  job.skip_binary = !settings.binary;
  // Read as GB2312, whether asked or by default: what else it looks like is told.
  job.hint_encoding = !settings.encodings.detect_from && settings.encodings.from == InputEncoding::gb2312;
  job.standard_output = host::standard_output_identity();
  job.through_links = settings.dereference;
  return job;
}

// The inputs' sizes for the progress line, asked for only when it is shown
// (0 otherwise, and for standard input).
std::vector<std::uint64_t> progress_sizes(const std::vector<Input>& inputs, bool shown) {
  std::vector<std::uint64_t> sizes(inputs.size(), 0);
  for (std::size_t i = 0; shown && i < inputs.size(); ++i) {
    if (inputs[i].walked) {
      sizes[i] = inputs[i].size;
    } else if (!inputs[i].from_stdin) {
      sizes[i] = host::file_size(inputs[i].path.native).value_or(0);
    }
  }
  return sizes;
}

// The inputs that will be converted, and the tables and lists read, for no
// output to replace one.
RunInputs run_inputs(const Collected& collected) {
  RunInputs run;
  for (const host::FileId& id : collected.read_files) run.add(id);
  for (const Input& input : collected.inputs) {
    if (input.from_stdin) {
      if (const auto id = host::File::standard_input().identity()) run.add(*id);
    } else if (skipped_extension(whole_name_match(input.name)) != nullptr) {
      continue;
    } else if (input.walked) {
      run.add(input.walked->id);  // as the walk found it, not through whatever stands at its path now
    } else {
      run.add(input.path.native);
    }
  }
  return run;
}

// The progress line is drawn on a terminal, unless an output goes to a
// standard output that is not a regular file: on a terminal, or through a
// pipe to a pager, it would mix with the text.
bool progress_wanted(const std::vector<Input>& inputs, const Settings& settings, const JobSettings& job) {
  if (!settings.progress || settings.quiet || !host::stderr_is_terminal()) return false;
  // An audit's findings go to standard output.
  const bool to_stdout =
      settings.check || settings.to_stdout || (!settings.output && std::ranges::any_of(inputs, &Input::from_stdin));
  return !to_stdout || job.standard_output.has_value();
}

// Gives the notes that come before input `next`, in order, after the
// inputs before it are reported.
void tell_notes(const std::vector<Note>& notes, std::size_t& told, std::size_t next, JobQueue& jobs,
                OptionReport& report) {
  for (; told < notes.size() && notes[told].before <= next; ++told) {
    jobs.then([&report, &note = notes[told]] {
      switch (note.kind) {
        case Note::Kind::failure:
          return report.fail(note.path, note.why);
        case Note::Kind::refusal:
          return report.refuse(note.path, note.why);
        case Note::Kind::skipped_link:
          return report.skip_link(note.path);
      }
    });
  }
}

// Converts the inputs in order, each operand's messages in its place, then
// prints the summary; returns the status.
int convert_inputs(const Collected& collected, const Settings& settings, OptionReport& report) {
  const std::vector<Input>& inputs = collected.inputs;
  JobSettings job = job_settings(settings);
  RunInputs every_input = run_inputs(collected);
  job.inputs = &every_input;
  const Workers workers = decide_workers(worker_facts(), inputs.size(), job.encodings);
  job.anonymous_outputs = workers.anonymous_outputs;
  RunRecord record;
  FileConversion converter(workers.pipeline);
  const bool progress = progress_wanted(inputs, settings, job);
  const std::vector<std::uint64_t> sizes = progress_sizes(inputs, progress);
  report.progress().start(progress, inputs.size(), std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}));
  std::size_t files_done = 0;
  std::size_t notes_told = 0;
  std::uint64_t bytes_done = 0;
  const std::shared_ptr<host::OutputRoot> root = outputs_root(collected, settings);
  JobQueue jobs(record, converter, report, workers.jobs);
  for (const Input& input : inputs) {
    tell_notes(collected.notes, notes_told, files_done, jobs, report);
    try {
      convert_input(input, settings, root, job, jobs, report);
    } catch (const std::bad_alloc&) {
      // No memory to begin this input with: it fails, and the run goes on.
      jobs.finish();
      report.fail(input.path.shown, ": not enough memory to convert it\n");
    }
    bytes_done += sizes[files_done++];
    const auto done = [&report, files_done, bytes_done] { report.files_done(files_done, bytes_done); };
    try {
      jobs.then(done);
    } catch (const std::bad_alloc&) {
      // No room for the step: taken in its place all the same, once every
      // job before it is reported.
      jobs.finish();
      done();
    }
  }
  tell_notes(collected.notes, notes_told, inputs.size(), jobs, report);
  jobs.finish();
  report.summary();
  return report.status();
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine line = read_options(argc, argv);
  if (line.asks != CommandLine::Asks::run) return line;
  line.usage_error = consistent(line.settings);
  if (line.usage_error.empty()) line.usage_error = one_use_of_standard_input(line.operands, line.settings);
  if (!line.usage_error.empty()) line.asks = CommandLine::Asks::usage_error;
  return line;
}

// Any argument beginning with '-' (a lone '-' and '--' among them) asks for
// options, wherever it stands: getopt_long reads options after operands too.
bool wants_option_interface(int argc, const char* const* argv) {
  return std::any_of(argv + std::min(argc, 1), argv + argc, [](const char* arg) { return arg[0] == '-'; });
}

int run_option_interface(int argc, const char* const* argv) {
  message::escape_as_option_interface();  // before the first message, a usage error's too
  CommandLine line = parse_command_line(argc, argv);
  switch (line.asks) {
    case CommandLine::Asks::help:
      return print_help();
    case CommandLine::Asks::version:
      return print_version();
    case CommandLine::Asks::usage_error:
      usage_error(line.usage_error);
      return exit_usage_error;
    case CommandLine::Asks::run:
      break;
  }
  const std::optional<std::string>& output = line.settings.output;
  if (output && *output != "-" && host::is_folder(host::native(*output))) {
    usage_error(join({"-o names a file, not the folder ", *output}));
    return exit_usage_error;
  }
  const bool one_output = output.has_value();
  if (output == "-") {
    line.settings.output.reset();
    line.settings.to_stdout = true;
  }
  CodeTable codes;
  Collected collected;
  if (!line.settings.code_files.empty()) {
    if (const std::optional<int> status =
            read_code_tables(line.settings.code_files, line.settings.encodings.to, codes, collected.read_files)) {
      return *status;
    }
    line.settings.encodings.codes = &codes.entries().chart;
  }
  if (!collect_inputs(line.operands, line.settings, collected)) return exit_io_error;
  OptionReport report(line.settings);
  if (one_output && collected.inputs.size() > 1) {
    usage_error(
        join({"-o names the output of one input, and ", std::to_string(collected.inputs.size()), " were given"}));
    return exit_usage_error;
  }
  return convert_inputs(collected, line.settings, report);
}

}  // namespace kelsor
