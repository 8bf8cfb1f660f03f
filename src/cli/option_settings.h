/// What the options decided for the whole run, which the option interface's
/// report and its run both read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/path_filter.h"
#include "run/run.h"
#include "text/encodings.h"

namespace kelsor {

struct Settings {
  std::optional<std::string> directory;
  std::optional<std::string> output;
  bool to_stdout = false;
  std::string suffix{output_extension};
  bool recursive = false;
  bool dereference = false;  // -L: links in a tree walked are followed
  bool dry_run = false;
  bool preserve = false;
  bool quiet = false;
  bool verbose = false;
  bool progress = true;
  Encodings encodings;
  bool strict = false;
  std::vector<std::string> code_files;       // the user's code tables, in order; later ones win
  std::vector<std::string> files_from;       // lists of input names, in order; "-" is standard input
  bool null_separated = false;               // the lists' names end in NUL, not in a line end
  std::optional<std::uint64_t> max_notices;  // notice lines shown for one input; all when empty
  bool check = false;                        // read every input, write nothing, list what each misses
  bool binary = false;
  PathFilter filter;  // --include and --exclude                       // convert inputs that hold a NUL byte too
};

}  // namespace kelsor
