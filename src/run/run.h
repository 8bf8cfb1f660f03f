/// What one run works with, kept apart: the options the command line
/// decided, the names of the current match (computed once), and what the run
/// has produced so far.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "host/files.h"

namespace kelsor::host {
class OutputRoot;
}

namespace kelsor {

/// Exit statuses of a run, for both command lines. Status 1 means one thing
/// to each of them; 64 is the option interface's only.
inline constexpr int exit_ok = 0;                       // classic: the run ended; options: every input converted
inline constexpr int exit_classic_usage = 1;            // classic: the usage text was shown
inline constexpr int exit_something_not_converted = 1;  // options: an input refused, not opened or not matched
inline constexpr int exit_io_error = 2;      // a read or write failed (options: or --strict found invalid bytes)
inline constexpr int exit_usage_error = 64;  // options: the command line is wrong

/// The extension of every output, and so of the files never taken as inputs.
inline constexpr std::string_view output_extension = "NEW";

/// An outputs' suffix as -s takes it: a leading '.' dropped; empty when what
/// is left is empty, holds a separator or a control character (which would
/// make names no listing shows as they are) or ends in a dot.
std::string_view output_suffix(std::string_view typed);

/// Why a name holding a NUL byte is refused before any call is made with
/// it: the system would take the name only up to the NUL, another file's.
inline constexpr std::string_view nul_in_name = "a file name cannot hold a NUL byte";

inline bool holds_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

/// A path twice: as messages show it (what the user typed, then the names
/// the search returned) and as the host is given it.
struct Path {
  std::string shown;
  std::string native;
};

/// What the command line decided; fixed for the whole run.
struct RunOptions {
  Path input_dir;   // the pattern's directory prefix, up to its last separator
  Path output_dir;  // output directory and a separator; empty for the current directory
  // Set when the second argument named a file: the base of the one output,
  // and only the first match is considered.
  std::optional<Path> single_output_base;

  [[nodiscard]] bool single_output() const { return single_output_base.has_value(); }
};

/// An input that the walk of a tree found: opened from the tree's folder,
/// held for the run, one name at a time, and only while it is still the
/// file the walk found.
struct WalkedInput {
  std::shared_ptr<const host::Folder> tree;
  std::string relative;  // below the tree (native)
  host::FileId id;
};

/// One match of the search and the names the run derives from it.
struct Match {
  std::string stored_name;     // as the search returned it, used byte for byte
  std::string base;            // what the output's name is made of, up to the extension it replaces
  std::string extension;       // after its first '.'; empty without one
  std::string last_extension;  // after its last '.'; empty without one
  Path input;                  // the input directory, then the stored name
  Path output;                 // where its output goes
  // The length of the output's folder that the user named (the anchor): it
  // is reached as named, links and all, and each folder below it one name
  // at a time, never through a link. npos: the output's whole folder.
  std::size_t output_anchor = std::string::npos;
  // The anchor as the run holds it, opened once for all its outputs; when
  // set, its path is the output's first output_anchor characters.
  std::shared_ptr<host::OutputRoot> output_root;
  std::optional<WalkedInput> walked;  // set for an input a walk found
};

/// A match with only its own names: the stored name, its base (up to the
/// first '.', as DOS cut names) and its extensions. The paths are for the
/// interface to fill in.
Match match_named(std::string_view stored_name);

/// match_named(), but the base is the whole name with only its last
/// extension cut off (`chapter.one.txt` gives `chapter.one`), and a name
/// without one, or whose only '.' begins it, is its own base: the option
/// interface's names.
Match whole_name_match(std::string_view stored_name);

/// The names of the match `stored_name` under `options`.
Match name_match(const RunOptions& options, std::string_view stored_name);

/// What the run has done so far.
struct RunRecord {
  // Output paths produced in this run, as the host's file system compares
  // names, so that a second match with the same base name cannot overwrite
  // the first one's output.
  std::unordered_set<std::string> produced_outputs;
  bool io_failed = false;  // a read or write failed: the run ends with exit_io_error
};

}  // namespace kelsor
