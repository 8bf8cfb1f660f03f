/// The run state: what the driver, the job and the converter hand each other
/// from the start of a run to its end. One value per run, passed explicitly.
#pragma once

#include <string>
#include <unordered_set>

#include "host.h"

namespace kelsor {

/// Exit statuses of a run.
inline constexpr int exit_ok = 0;
inline constexpr int exit_usage = 1;
inline constexpr int exit_io_error = 2;

struct RunState {
  std::string in_path;   // directory prefix of the first argument, up to its last separator
  std::string out_path;  // output directory and a separator; empty for the current directory
  std::string out_name;  // output path of the job; in file mode, first the named output's base
  int out_flag = 1;      // 1: one output per match, in out_path; 0: one output, named by out_name

  std::string ff_name;   // the current match, as stored on disk
  std::string name;      // its base name, up to its first '.'
  std::string in_name0;  // the same, kept for the refusal message
  std::string ext_name;  // its extension, after its first '.'
  std::string in_name;   // input path of the job: in_path followed by ff_name

  // Output paths produced in this run, so that a second match with the same
  // base name cannot overwrite the first one's output.
  std::unordered_set<std::string> file_name;

  bool io_failed = false;  // a read or write failed: the run ends with exit_io_error
};

}  // namespace kelsor
