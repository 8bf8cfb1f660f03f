#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cli/option_report.h"
#include "cli/option_settings.h"
#include "cli/progress.h"
#include "host/host.h"
#include "run/job.h"
#include "run/job_queue.h"
#include "run/messages.h"
#include "run/run.h"
#include "run/screening.h"
#include "text/encodings.h"

namespace kelsor {
namespace {

constexpr std::string_view usage_text =
    "Usage: kelsor [OPTION]... [FILE]...\n"
    "  or:  kelsor in_file_name [out_file_name]   (the classic command line)\n"
    "Convert Chinese text files in backslash markup into plain text.\n"
    "\n"
    "Options are read when the first argument begins with '-'; name a file that\n"
    "begins with '-' as ./-x, or put it after --. A FILE may be a pattern with *\n"
    "and ?, which kelsor matches itself. With no FILE, or when FILE is -, standard\n"
    "input is converted to standard output.\n"
    "\n"
    "  -d, --directory=DIR  write the outputs into DIR (made when missing)\n"
    "  -o, --output=FILE    write the one input's output as FILE\n"
    "  -c, --stdout         write the outputs to standard output, one after another\n"
    "  -s, --suffix=SUF     give the outputs the extension SUF instead of NEW\n"
    "  -r, --recursive      convert the files in each folder named, keeping their\n"
    "                       paths under the output directory\n"
    "  -n, --dry-run        say what would be converted, and write nothing\n"
    "  -p, --preserve       give each output its input's modification time\n"
    "  -f, --from=ENC       read the inputs as gb2312 (the default, byte by byte),\n"
    "                       gbk (a lead byte takes its trail) or utf-8\n"
    "  -t, --to=ENC         write gb2312 (the default) or utf-8\n"
    "      --eol=EOL        line ends of the outputs: keep (the default), lf or crlf\n"
    "      --strict         fail an input that holds bytes not valid in its\n"
    "                       encoding, and write nothing for it\n"
    "  -q, --quiet          print nothing but failures\n"
    "  -v, --verbose        name each file as it is converted\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "      --no-progress    no live progress line (shown on a terminal when a run\n"
    "                       lasts more than a second)\n"
    "\n"
    "Exit status: 0 when every input was converted, 1 when one was refused or\n"
    "could not be opened or nothing matched, 2 when a read or write failed or\n"
    "--strict found invalid bytes, 64 for a usage error.\n";

// One input to convert, found from an operand.
struct Input {
  Path path;                // as shown and as given to the host
  std::string name;         // its file name, as stored
  Path relative_dir;        // under a folder walked with -r, with its separator
  bool from_stdin = false;  // standard input
};

void usage_error(std::string_view what) {
  message::line("kelsor: ", what, "\nTry 'kelsor --help' for more information.\n");
}

std::string with_separator(std::string dir) {
  if (!dir.empty() && !host::is_separator(dir.back())) dir += host::separator();
  return dir;
}

// The inputs an operand names: standard input, the files of a folder (with
// -r), or the matches of a name or pattern.
void collect(std::string_view operand, const Settings& settings, std::vector<Input>& inputs, OptionReport& report) {
  if (operand == "-") {
    inputs.push_back({{"standard input", ""}, "", {}, true});
    return;
  }
  if (host::can_enter(operand)) {
    if (!settings.recursive) {
      report.refuse(operand, ": is a folder (-r converts the files in it)\n");
      return;
    }
    const Path root{with_separator(std::string(operand)), host::native(with_separator(std::string(operand)))};
    std::vector<std::string> files;
    std::string unreadable;
    if (!host::walk_tree(root.native, files, unreadable)) {
      report.fail(root.shown + unreadable, ": cannot read this folder\n");
    }
    for (const std::string& rel : files) {
      const std::size_t cut = host::native_prefix_length(rel);
      const std::string dir = rel.substr(0, cut);
      inputs.push_back({{root.shown + rel, root.native + rel}, rel.substr(cut), {dir, dir}, false});
    }
    return;
  }
  host::DirectorySearch search;
  const std::string_view prefix = operand.substr(0, host::prefix_length(operand));
  switch (search.first(operand)) {
    case host::SearchResult::none:
      report.nothing_matched(operand);
      return;
    case host::SearchResult::unreadable:
      report.fail(prefix.empty() ? "." : prefix, ": cannot read this folder\n");
      return;
    case host::SearchResult::found:
      break;
  }
  const Path dir{std::string(prefix), host::native(prefix)};
  do {
    inputs.push_back({{dir.shown + search.name(), dir.native + search.name()}, search.name(), {}, false});
  } while (search.next());
}

// Where an input's output goes, under the settings.
Match match_for(const Input& input, const Settings& settings) {
  Match m = match_named(input.name);
  m.input = input.path;
  if (settings.output) {
    m.output = {*settings.output, host::native(*settings.output)};
  } else if (settings.to_stdout || input.from_stdin) {
    m.output.shown = "standard output";  // named so in messages; never opened by name
  } else {
    const std::string dir = with_separator(settings.directory.value_or(""));
    const std::string name = join({m.base, ".", settings.suffix});
    m.output = {dir + input.relative_dir.shown + name, host::native(dir) + input.relative_dir.native + name};
  }
  return m;
}

// Screens one input, makes its output's folder and converts it, each told
// in its turn.
//
// An output's folder is made in its turn, so that what an earlier input
// makes at its name first is found there; once made, the later outputs in
// it need not wait.
void convert_input(const Input& input, const Settings& settings, JobSettings& job, JobQueue& jobs,
                   std::unordered_set<std::string>& made_folders, OptionReport& report) {
  const Match match = match_for(input, settings);
  if (!input.from_stdin && is_skipped_extension(match.extension)) {
    jobs.then([&report, shown = match.input.shown, extension = match.extension] {
      report.refuse(shown, join({": not converted: files with the extension ", message::shown(extension),
                                 " are programs, archives, system files or outputs\n"}));
    });
    return;
  }
  job.from_stdin = input.from_stdin;
  job.to_stdout = settings.to_stdout || (input.from_stdin && !settings.output);
  auto no_memory = [&report, shown = input.path.shown] { report.fail(shown, ": not enough memory to convert it\n"); };
  const std::string& out = match.output.native;
  std::string folder = out.substr(0, host::native_prefix_length(out));
  if (job.to_stdout || settings.dry_run || folder.empty() || made_folders.contains(folder)) {
    jobs.convert(match, job, no_memory);
    return;
  }
  jobs.convert(match, job, no_memory,
               [&report, &made_folders, folder = std::move(folder),
                shown = match.output.shown.substr(0, host::prefix_length(match.output.shown))] {
                 if (!host::make_directories(folder)) {
                   report.fail(shown, join({": cannot make this folder: ", host::last_error(), "\n"}));
                   return false;
                 }
                 made_folders.insert(folder);
                 return true;
               });
}

void print_version() {
  std::fputs("kelsor " KELSOR_VERSION "\n", stdout);
  std::fputs("The classic command line is that of KELSOR Version 2.1  05/17/1993.\n", stdout);
  std::fputs("Contact: " KELSOR_CONTACT "\n", stdout);
}

}  // namespace

bool wants_option_interface(int argc, const char* const* argv) { return argc > 1 && argv[1][0] == '-'; }

int run_option_interface(int argc, const char* const* argv) {
  Settings settings;
  static const option long_options[] = {
      {"directory", required_argument, nullptr, 'd'},
      {"output", required_argument, nullptr, 'o'},
      {"stdout", no_argument, nullptr, 'c'},
      {"suffix", required_argument, nullptr, 's'},
      {"recursive", no_argument, nullptr, 'r'},
      {"dry-run", no_argument, nullptr, 'n'},
      {"preserve", no_argument, nullptr, 'p'},
      {"quiet", no_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"no-progress", no_argument, nullptr, 'P'},
      {"from", required_argument, nullptr, 'f'},
      {"to", required_argument, nullptr, 't'},
      {"eol", required_argument, nullptr, 'E'},
      {"strict", no_argument, nullptr, 'S'},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long may reorder its vector; the caller's stays as it was.
  std::vector<std::string> storage(argv, argv + argc);
  std::vector<char*> args;
  args.reserve(storage.size() + 1);
  for (auto& a : storage) args.push_back(a.data());
  args.push_back(nullptr);
  opterr = 0;  // our own words, naming kelsor rather than the path it was started by
  for (;;) {
    const int c = getopt_long(argc, args.data(), ":d:o:cs:rnpqvhVf:t:", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'd':
        settings.directory = optarg;
        break;
      case 'o':
        settings.output = optarg;
        break;
      case 'c':
        settings.to_stdout = true;
        break;
      case 's': {
        std::string_view suffix = optarg;
        if (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
        if (suffix.empty() || suffix.find_first_of("/\\:") != std::string_view::npos) {
          usage_error("-s needs a suffix without separators, such as NEW or txt");
          return exit_usage_error;
        }
        settings.suffix = suffix;
        break;
      }
      case 'r':
        settings.recursive = true;
        break;
      case 'n':
        settings.dry_run = true;
        break;
      case 'p':
        settings.preserve = true;
        break;
      case 'q':
        settings.quiet = true;
        break;
      case 'v':
        settings.verbose = true;
        break;
      case 'h':
        std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
        return exit_all_converted;
      case 'V':
        print_version();
        return exit_all_converted;
      case 'P':
        settings.progress = false;
        break;
      case 'f': {
        const auto from = input_encoding_named(optarg);
        if (!from) {
          usage_error(join({"-f reads gb2312, gbk or utf-8, not ", optarg}));
          return exit_usage_error;
        }
        settings.encodings.from = *from;
        break;
      }
      case 't': {
        const auto to = output_encoding_named(optarg);
        if (!to) {
          usage_error(join({"-t writes gb2312 or utf-8, not ", optarg}));
          return exit_usage_error;
        }
        settings.encodings.to = *to;
        break;
      }
      case 'E': {
        const auto eol = line_ends_named(optarg);
        if (!eol) {
          usage_error(join({"--eol is keep, lf or crlf, not ", optarg}));
          return exit_usage_error;
        }
        settings.encodings.eol = *eol;
        break;
      }
      case 'S':
        settings.strict = true;
        break;
      case ':':
        usage_error(join({"option needs a value: ", args[optind - 1]}));
        return exit_usage_error;
      default:
        usage_error(join({"unknown option: ", args[optind - 1]}));
        return exit_usage_error;
    }
  }
  if (settings.quiet && settings.verbose) {
    usage_error("-q and -v ask for opposite things");
    return exit_usage_error;
  }
  if (static_cast<int>(settings.output.has_value()) + static_cast<int>(settings.to_stdout) +
          static_cast<int>(settings.directory.has_value()) >
      1) {
    usage_error("-d, -o and -c each say where the outputs go: give one of them");
    return exit_usage_error;
  }

  OptionReport report(settings);
  std::vector<Input> inputs;
  if (optind >= argc) collect("-", settings, inputs, report);
  for (int i = optind; i < argc; ++i) {
    try {
      collect(args[i], settings, inputs, report);
    } catch (const std::bad_alloc&) {
      report.fail(args[i], ": not enough memory to list it\n");
    }
  }
  if (settings.output && inputs.size() > 1) {
    usage_error(join({"-o names the output of one input, and ", std::to_string(inputs.size()), " were given"}));
    return exit_usage_error;
  }

  JobSettings job;
  job.read_only_input = true;  // read-only files and media convert here
  job.dry_run = settings.dry_run;
  job.preserve_time = settings.preserve;
  job.count_lines = true;
  job.encodings = settings.encodings;
  // From GB2312 to GB2312 the bytes go through unchecked unless asked.
  job.encodings.check_gb2312 = settings.strict;
  job.strict = settings.strict;
  RunRecord record;
  FileConversion converter;
  // The progress line's sizes, asked for only when it can be shown.
  const bool progress = settings.progress && !settings.quiet && host::stderr_is_terminal();
  std::vector<std::uint64_t> sizes(inputs.size(), 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; progress && i < inputs.size(); ++i) {
    if (!inputs[i].from_stdin) sizes[i] = host::file_size(inputs[i].path.native).value_or(0);
    total += sizes[i];
  }
  report.progress().start(progress, inputs.size(), total);
  std::size_t files_done = 0;
  std::uint64_t bytes_done = 0;
  JobQueue jobs(record, converter, report, inputs.size());
  std::unordered_set<std::string> made_folders;
  for (const Input& input : inputs) {
    try {
      convert_input(input, settings, job, jobs, made_folders, report);
    } catch (const std::bad_alloc&) {
      // No memory to begin this input with: it fails, and the run goes on.
      jobs.finish();
      report.fail(input.path.shown, ": not enough memory to convert it\n");
    }
    bytes_done += sizes[files_done++];
    jobs.then([&report, files_done, bytes_done] { report.files_done(files_done, bytes_done); });
  }
  jobs.finish();
  report.summary();
  return report.status();
}

}  // namespace kelsor
