/// What the options decided for the whole run, which the option interface's
/// report and its run both read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "run/run.h"
#include "text/encodings.h"

namespace kelsor {

struct Settings {
  std::optional<std::string> directory;
  std::optional<std::string> output;
  bool to_stdout = false;
  std::string suffix{output_extension};
  bool recursive = false;
  bool dry_run = false;
  bool preserve = false;
  bool quiet = false;
  bool verbose = false;
  bool progress = true;
  Encodings encodings;
  bool strict = false;
  bool binary = false;  // convert inputs that hold a NUL byte too
};

}  // namespace kelsor
