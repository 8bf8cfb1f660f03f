#include "driver.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "job.h"

#ifndef KELSOR_CONTACT
#define KELSOR_CONTACT "kelsor-maintainers@example.org"
#endif

namespace kelsor {
namespace {

// Program, archive, system and earlier-output files are never converted.
constexpr std::array<std::string_view, 24> skip_list = {
    "EXE", "SYS", "BAT", "COM", "INI", "WP",  "INF", "CPS", "FON", "HLP", "DIC", "OVR",
    "KEY", "16",  "PS",  "HP",  "DRV", "OBJ", "LIB", "H",   "ZIP", "UUE", "NEW", "BAK",
};

void ScreenMatch(RunState& run) {
  run.in_name0 = run.ff_name.substr(0, run.ff_name.find('.'));
  if (ExtensionName(run) == 1) {
    ReFormat(run);
  } else if (run.ext_name == "NEW") {
    std::fprintf(stderr, "Cannot overwrite: %s%s.%s\n", run.in_path.c_str(), run.in_name0.c_str(),
                 run.ext_name.c_str());
  } else {
    std::fprintf(stderr, "Cannot open: %s%s\n", run.in_path.c_str(), run.ff_name.c_str());
  }
}

}  // namespace

void Header() {
  std::fputs("\nKELSOR Version 2.1  05/17/1993\n", stderr);
  std::fputs("If you have any problem or find any bugs, please send E-Mail to:\n", stderr);
  std::fputs("  " KELSOR_CONTACT " \n\n\n", stderr);
}

void Usage() {
  Header();
  std::fputs("Usage: kelsor in_file_name [out_file_name] \n", stderr);
  std::fputs("File_name: 1. File Names or Wild Cards (*) \n", stderr);
  std::fputs("           2. Exact Path Names and Files \n", stderr);
  std::exit(exit_usage);
}

int ExtensionName(RunState& run) {
  // Names are not limited to 8.3 here: the extension is everything after
  // the first '.', so that a long PROGRAM-NAME.EXE is still refused.
  const std::size_t dot = run.ff_name.find('.');
  if (dot == std::string::npos) {
    run.ext_name.clear();
    return 1;
  }
  run.ext_name = run.ff_name.substr(dot + 1);
  for (std::string_view skipped : skip_list) {
    if (run.ext_name == skipped) return 0;
  }
  return 1;
}

void ResolveArguments(RunState& run, std::string_view in_string, const std::string_view* out_string) {
  run.in_path = in_string.substr(0, host::prefix_length(in_string));

  run.out_flag = 1;
  if (out_string == nullptr) return;
  if (host::can_enter(*out_string)) {
    run.out_path = std::string(*out_string) + host::separator();
  } else {
    // The base is cut at the first '.' of the last component, so that a
    // dot in a directory name does not cut the path short.
    run.out_name = out_string->substr(0, out_string->find('.', host::prefix_length(*out_string)));
    run.out_flag = 0;
  }
}

int Main(int argc, const char* const* argv) {
  if (argc <= 1) Usage();
  Header();
  host::prepare_process();

  RunState run;
  const std::string_view in_string = argv[1];
  // A third argument or more makes the command line count as one argument.
  const std::string_view out_string = argc == 3 ? argv[2] : "";
  ResolveArguments(run, in_string, argc == 3 ? &out_string : nullptr);

  host::DirectorySearch search;
  if (!search.first(in_string)) {
    std::fprintf(stderr, "No file matches: %s\n", argv[1]);
    return exit_ok;
  }
  do {
    run.ff_name = search.ff_name();
    ScreenMatch(run);
  } while (run.out_flag == 1 && search.next());

  return run.io_failed ? exit_io_error : exit_ok;
}

}  // namespace kelsor
