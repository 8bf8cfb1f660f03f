// The man page and the bash completion against the program's own lists: every
// option of the option table and no other, the values each option takes, and
// the kernels that src/text/kernels defines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option_table.h"
#include "text/encodings.h"
#include "text/kernels/kernel.h"

namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

const fs::path source_dir = KELSOR_SOURCE_DIR;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += " " + name;
  return text;
}

// What `documented` lacks of `program`'s names, and what it has beyond them.
void expect_same(const Names& documented, const Names& program, std::string_view where) {
  std::vector<std::string> missing, extra;
  std::ranges::set_difference(program, documented, std::back_inserter(missing));
  std::ranges::set_difference(documented, program, std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << where << " lacks:" << listed(missing);
  EXPECT_TRUE(extra.empty()) << where << " has, and the program has not:" << listed(extra);
}

// An option as the man page tags it: "-d --directory=", "--strict".
std::string tag(char letter, std::string_view name, bool takes_value) {
  std::string text = letter != '\0' ? std::string{'-', letter, ' '} : std::string();
  return text + "--" + std::string(name) + (takes_value ? "=" : "");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the man page's section `name`, up to the next section.
std::vector<std::string> section(const std::vector<std::string>& page, std::string_view name) {
  const std::string heading = ".SH " + std::string(name);
  auto begin = std::ranges::find(page, heading);
  EXPECT_NE(begin, page.end()) << "the man page has no section " << name;
  if (begin != page.end()) ++begin;
  const auto end = std::find_if(begin, page.end(), [](const std::string& line) { return line.starts_with(".SH "); });
  return {begin, end};
}

// A line of roff as it reads: without its macro, font changes and quotes, and
// with "\-" as "-".
std::string plain(std::string line) {
  line = std::regex_replace(line, std::regex(R"(^\.[A-Z]+ ?)"), "");
  line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  return std::regex_replace(line, std::regex("\""), "");
}

// The tag (the line after .TP) of each entry of `lines` that is not nested
// in an .RS block.
std::vector<std::string> tags(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  int depth = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == ".RS") ++depth;
    if (lines[i] == ".RE") --depth;
    if (lines[i] == ".TP" && depth == 0) found.push_back(plain(lines[i + 1]));
  }
  return found;
}

// The options the man page describes, each from its entry's tag.
Names man_page_options() {
  const std::regex letter(R"((?:^|[^-\w])-([A-Za-z0-9])\b)");
  const std::regex name(R"(--([a-z][a-z-]*)( *=)?)");
  Names options;
  for (const std::string& t : tags(section(lines_of(read(source_dir / "man/kelsor.1.in")), "OPTIONS"))) {
    std::smatch l, n;
    const bool has_letter = std::regex_search(t, l, letter);
    const bool has_name = std::regex_search(t, n, name);
    options.insert(has_name ? tag(has_letter ? l.str(1)[0] : '\0', n.str(1), n[2].matched) : "untagged: " + t);
  }
  return options;
}

Names table_options() {
  Names options;
  for (const kelsor::OptionRow& row : kelsor::option_table) {
    options.insert(tag(row.letter, row.name, !row.value.empty()));
  }
  return options;
}

TEST(ManPage, DescribesEveryOptionOfTheTableAndNoOther) {
  expect_same(man_page_options(), table_options(), "the man page's OPTIONS");
}

// The words the completion offers after a '-': those of its compgen -W lists
// that begin with '-', without a trailing '='.
Names completion_words() {
  const std::string script = read(source_dir / "completion/kelsor.bash");
  const std::regex list(R"(compgen -W '([^']*)')");
  Names words;
  for (auto it = std::sregex_iterator(script.begin(), script.end(), list); it != std::sregex_iterator(); ++it) {
    std::istringstream in(it->str(1));
    for (std::string word; in >> word;) {
      if (!word.starts_with('-')) continue;
      if (word.ends_with('=')) word.pop_back();
      words.insert(word);
    }
  }
  return words;
}

TEST(BashCompletion, OffersEveryOptionOfTheTableAndNoOther) {
  Names forms;
  for (const kelsor::OptionRow& row : kelsor::option_table) {
    if (row.letter != '\0') forms.insert(std::string{'-', row.letter});
    forms.insert("--" + std::string(row.name));
  }
  expect_same(completion_words(), forms, "the bash completion");
}

// The branches of the completion's value cases, by their labels
// ("-t | --to", "--eol"): what each runs.
std::map<std::string, std::string> completion_value_branches() {
  const std::regex branch(R"(^ *((?:-[A-Za-z] \| )?--[a-z-]+)\) (.*) ;;$)");
  std::map<std::string, std::string> branches;
  for (const std::string& line : lines_of(read(source_dir / "completion/kelsor.bash"))) {
    std::smatch m;
    if (std::regex_match(line, m, branch)) branches[m.str(1)] = m.str(2);
  }
  return branches;
}

std::string words(std::span<const std::string_view> names) {
  std::string text;
  for (const std::string_view name : names) text += (text.empty() ? "" : " ") + std::string(name);
  return text;
}

// What the completion runs for an option's value: the names the program
// takes, folders, files, or nothing for a suffix.
std::string value_completion(kelsor::Option option) {
  switch (option) {
    case kelsor::Option::from:
      return "compgen -W '" + words(kelsor::input_encoding_names) + " " + std::string(kelsor::detect_from_name) + "' ";
    case kelsor::Option::to:
      return "compgen -W '" + words(kelsor::output_encoding_names) + "' ";
    case kelsor::Option::eol:
      return "compgen -W '" + words(kelsor::line_ends_names) + "' ";
    case kelsor::Option::directory:
      return "compgen -d ";
    case kelsor::Option::output:
    case kelsor::Option::files_from:
    case kelsor::Option::codes:
      return "compgen -f ";
    default:
      return "COMPREPLY=()";
  }
}

TEST(BashCompletion, CompletesTheValuesTheProgramTakes) {
  // The lists are the program's own: each name parses to the value of its place.
  for (std::size_t i = 0; i < std::size(kelsor::input_encoding_names); ++i) {
    EXPECT_EQ(kelsor::input_encoding_named(kelsor::input_encoding_names[i]), kelsor::InputEncoding(i));
  }
  for (std::size_t i = 0; i < std::size(kelsor::output_encoding_names); ++i) {
    EXPECT_EQ(kelsor::output_encoding_named(kelsor::output_encoding_names[i]), kelsor::OutputEncoding(i));
  }
  for (std::size_t i = 0; i < std::size(kelsor::line_ends_names); ++i) {
    EXPECT_EQ(kelsor::line_ends_named(kelsor::line_ends_names[i]), kelsor::LineEnds(i));
  }
  std::map<std::string, std::string> branches = completion_value_branches();
  for (const kelsor::OptionRow& row : kelsor::option_table) {
    if (row.value.empty()) continue;
    const std::string label = (row.letter != '\0' ? std::string{'-', row.letter, ' ', '|', ' '} : std::string()) +
                              "--" + std::string(row.name);
    const auto branch = branches.find(label);
    if (branch == branches.end()) {
      ADD_FAILURE() << "the bash completion has no case " << label << ")";
      continue;
    }
    EXPECT_NE(branch->second.find(value_completion(row.option)), std::string::npos)
        << label << ") runs " << branch->second << ", not " << value_completion(row.option);
    branches.erase(branch);
  }
  for (const auto& [label, body] : branches) ADD_FAILURE() << "the bash completion completes a value of " << label;
}

// The kernels src/text/kernels defines, by the names in their entries of the
// kernel list: {"avx2", supported, convert, find_sequence_end, characters}.
Names source_kernels() {
  const std::regex entry(R"re(\{\s*"([a-z0-9-]+)"(\s*,\s*[\w:]+)+\s*\})re");
  Names names;
  for (const auto& file : fs::directory_iterator(source_dir / "src/text/kernels")) {
    if (file.path().extension() != ".cpp") continue;
    const std::string text = read(file.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
      names.insert(it->str(1));
    }
  }
  return names;
}

// The values the man page gives KELSOR_KERNEL: the tags of the list in its
// entry.
Names man_page_kernels() {
  const std::vector<std::string> environment = section(lines_of(read(source_dir / "man/kelsor.1.in")), "ENVIRONMENT");
  auto entry = std::ranges::find(environment, ".B KELSOR_KERNEL");
  EXPECT_NE(entry, environment.end()) << "the man page has no KELSOR_KERNEL";
  const auto list = std::find(entry, environment.end(), ".RS");
  const auto end = std::find(list, environment.end(), ".RE");
  Names names;
  for (auto line = list; line != end && line + 1 != end; ++line) {
    if (*line == ".TP") names.insert(plain(*(line + 1)));
  }
  return names;
}

TEST(ManPage, GivesKelsorKernelTheKernelsOfTheProgram) {
  const Names kernels = source_kernels();
  // The kernels of this build, as the program lists them, are among those
  // read from the source: the reading misses none.
  for (const kelsor::plain_text::Kernel& kernel : kelsor::plain_text::all_kernels()) {
    EXPECT_TRUE(kernels.contains(std::string(kernel.name))) << kernel.name << " not read from src/text/kernels";
  }
  expect_same(man_page_kernels(), kernels, "the man page's KELSOR_KERNEL");
}

}  // namespace
