/// The option interface, beside the classic one: GNU-style options, any
/// number of operands (names, patterns, `-` for standard input, folders with
/// -r), outputs into a folder, one named file or standard output. Everything
/// below the command line is shared with the classic interface.
#pragma once

namespace kelsor {

/// True when the command line asks for this interface: any of its arguments
/// begins with '-'.
bool wants_option_interface(int argc, const char* const* argv);

/// Runs the option interface over `argv`; returns the exit status (run/run.h).
int run_option_interface(int argc, const char* const* argv);

}  // namespace kelsor
