/// The program's entry: the process made safe, then the command line handed
/// to the interface it asks for (options when any argument begins with '-',
/// the classic form otherwise).
#include <new>

#include "cli/classic.h"
#include "cli/options.h"
#include "host/host.h"
#include "run/run.h"

namespace {

int run_command_line(int argc, const char* const* argv) {
  kelsor::host::prepare_process();  // before anything is printed or opened
  try {
    if (kelsor::wants_option_interface(argc, argv)) return kelsor::run_option_interface(argc, argv);
    return kelsor::run_classic_command_line(argc, argv);
  } catch (const std::bad_alloc&) {
    // What memory ran out for where nothing could be done without it: the
    // run ends told, never aborted. Written without allocating.
    kelsor::host::write_text("kelsor: not enough memory to go on\n");
    return kelsor::exit_io_error;
  }
}

}  // namespace

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs windows.h before it.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/utf16.h"
#include "run/messages.h"

// Windows hands the arguments over in UTF-16; inside, the program speaks UTF-8.
// stderr is binary so that each message ends in the same bytes as elsewhere.
int main() {
  _setmode(_fileno(stderr), _O_BINARY);
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (wargv == nullptr) {
    // Only a shortage of memory makes the split fail: say so rather than
    // run on arguments that were never read.
    std::fputs("kelsor: cannot read the command line\n", stderr);
    return kelsor::exit_io_error;
  }
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(kelsor::utf16::to_utf8(wargv[i]));
  ::LocalFree(wargv);
  // No Windows name holds a quote: one left in an argument is the quote that
  // closed it, kept by a backslash before it ("C:\my out\"), and what
  // follows it ran into the same argument.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].find('"') == std::string::npos) continue;
    kelsor::host::prepare_process();
    kelsor::message::line("kelsor: ", args[i],
                          ": holds a quote: a backslash just before a closing quote keeps it; write \"C:\\my out\" "
                          "or \"C:\\my out\\\\\"\n");
    return kelsor::exit_usage_error;
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return run_command_line(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run_command_line(argc, argv); }
#endif
