/// The run driver: banner and usage, the command line turned into the run
/// state, and the search loop that screens each match and hands it to the job.
#pragma once

#include <string_view>

#include "run_state.h"

namespace kelsor {

/// Prints the banner to stderr.
void Header();

/// Prints the banner and the usage text to stderr and ends the program with
/// exit status 1.
[[noreturn]] void Usage();

/// Sets `ext_name` from `ff_name`; returns 1 when the match may be converted,
/// 0 when its extension is on the skip list.
int ExtensionName(RunState& run);

/// Fills the run state from the arguments (the input prefix, and the output
/// directory or output file).
void ResolveArguments(RunState& run, std::string_view in_string, const std::string_view* out_string);

/// Runs the whole program over `argv`; returns the exit status.
int Main(int argc, const char* const* argv);

}  // namespace kelsor
