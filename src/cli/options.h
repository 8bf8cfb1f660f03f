/// The option interface, beside the classic one: GNU-style options, any
/// number of operands (names, patterns, `-` for standard input, folders with
/// -r), outputs into a folder, one named file or standard output. Everything
/// below the command line is shared with the classic interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/option_settings.h"

namespace kelsor {

/// True when the command line asks for this interface: any of its arguments
/// begins with '-'.
bool wants_option_interface(int argc, const char* const* argv);

/// What a command line of this interface asks for.
struct CommandLine {
  enum class Asks : std::uint8_t { run, help, version, usage_error };
  Asks asks = Asks::run;
  Settings settings;                  // as typed: `-o -` is still an output named "-"
  std::vector<std::string> operands;  // in order, after the options are taken out
  std::string usage_error;            // the first thing wrong, for Asks::usage_error
};

/// Reads `argv` (argv[0] the program) as this interface does, and checks
/// that the options go together, without printing, opening or converting
/// anything: whether `-o` names a folder is left to the run.
CommandLine parse_command_line(int argc, const char* const* argv);

/// Runs the option interface over `argv`; returns the exit status (run/run.h).
int run_option_interface(int argc, const char* const* argv);

}  // namespace kelsor
