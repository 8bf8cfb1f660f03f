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
};

// One input to convert, found from an operand.
struct Input {
  Path path;                // as shown and as given to the host
  std::string name;         // its file name, as stored
  Path relative_dir;        // under a folder walked with -r, with its separator
  bool from_stdin = false;  // standard input
};

// Parts put together; GCC 12 warns falsely on chains of string '+'.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (const std::string_view part : parts) s += part;
  return s;
}

void usage_error(std::string_view what) {
  message::line("kelsor: ", what, "\nTry 'kelsor --help' for more information.\n");
}

// One live line on a terminal: files and bytes done of the total, and the
// rate. It shows only once a run has lasted a second, and is cleared before
// any message and at the end.
class ProgressLine {
 public:
  void start(bool enabled, std::size_t files, std::uint64_t bytes) {
    enabled_ = enabled;
    files_ = files;
    bytes_ = bytes;
    start_ = std::chrono::steady_clock::now();
  }

  void update(std::size_t files_done, std::uint64_t bytes_done) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(1) || (shown_ > 0 && now - drawn_ < std::chrono::milliseconds(100))) return;
    drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    char text[160];
    const int n = std::snprintf(text, sizeof text, "\rkelsor: %zu/%zu files, %.1f/%.1f MB, %.1f MB/s", files_done,
                                files_, static_cast<double>(bytes_done) / 1e6, static_cast<double>(bytes_) / 1e6,
                                static_cast<double>(bytes_done) / 1e6 / seconds);
    if (n <= 0) return;
    const auto length = std::min(static_cast<std::size_t>(n), sizeof text - 1);
    std::fwrite(text, 1, length, stderr);
    for (std::size_t i = length; i < shown_; ++i) std::fputc(' ', stderr);  // what the last one was longer by
    shown_ = std::max(shown_, length);
  }

  void clear() {
    if (shown_ == 0) return;
    std::fputc('\r', stderr);
    for (std::size_t i = 1; i < shown_; ++i) std::fputc(' ', stderr);
    std::fputc('\r', stderr);
    shown_ = 0;
  }

 private:
  bool enabled_ = false;
  std::size_t files_ = 0;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_, drawn_;
  std::size_t shown_ = 0;  // the width on screen, 0 when nothing is shown
};

// A job's events as this interface words them, counted for the summary and
// the exit status.
class OptionReport final : public JobReport {
 public:
  explicit OptionReport(const Settings& settings) : settings_(settings) { pending_.reserve(pending_room); }

  ProgressLine& progress() { return progress_; }

  /// Where the progress line stands when the next file begins.
  void files_done(std::size_t files, std::uint64_t bytes) {
    files_done_ = files;
    bytes_done_ = bytes;
    progress_.update(files, bytes);
  }
  void block_done(const Match& /*match*/, std::uint64_t done) override {
    flush();
    progress_.update(files_done_, bytes_done_ + done);
  }

  void already_produced(const Match& match) override {
    refuse(match.input.shown, join({": not converted: its output ", message::shown(match.output.shown),
                                    " comes from an earlier input\n"}));
  }
  void cannot_open_input(const Match& match, std::string_view reason) override {
    refuse(match.input.shown, join({": cannot open: ", reason, "\n"}));
  }
  void cannot_open_output(const Match& match, std::string_view reason) override {
    refuse(match.output.shown,
           reason.empty() ? std::string(": not written: what stands at this name is not replaced (a link, FIFO, "
                                        "device, folder, read-only file, or the input itself)\n")
                          : join({": cannot be written: ", reason, "\n"}));
  }
  void converting(const Match& match) override {
    if (settings_.dry_run) {
      ++converted_;
      say(match.input.shown, join({": would be converted into ", shown_output(match), "\n"}));
    }
  }
  void missed_code(const Match& match, int code, std::uint64_t line) override {
    ++missed_;
    if (!settings_.quiet) {
      hold(match.input.shown, join({":", std::to_string(line), ": character code ", std::to_string(code),
                                    " is not in the table; written as ", white_square(), "\n"}));
    }
  }
  void missing_character(const Match& match, char32_t code_point, std::uint64_t line) override {
    ++missed_;
    if (!settings_.quiet) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
      hold(match.input.shown, join({":", std::to_string(line), ": character ", name, " is not in GB2312; written as ",
                                    white_square(), "\n"}));
    }
  }
  void invalid_input(const Match& match, std::uint64_t count, std::uint64_t line, bool refused) override {
    std::string_view outcome = settings_.encodings.to == OutputEncoding::utf8 ? "written as U+FFFD" : "passed through";
    if (refused) {
      // A stream cannot take back what it was given.
      outcome = match.output.native.empty() ? "failed, and what standard output was given stays" : "not converted";
    }
    const std::string what =
        join({":", std::to_string(line), ": ", std::to_string(count), count == 1 ? " byte" : " bytes", " not valid ",
              name_of(settings_.encodings.from), " (the first on this line); ", outcome, "\n"});
    if (refused) {
      fail(match.input.shown, what);
    } else if (!settings_.quiet) {
      say(match.input.shown, what);
    }
  }

  void read_failed(const Match& match) override {
    fail(match.input.shown, ": cannot be read (a read error, or it changed while it was read)\n");
  }
  void write_failed(const Match& match) override {
    fail(match.output.shown, ": cannot be written (a write error, the disk full, a size limit, or no memory)\n");
  }
  void cannot_remove(const Match& /*match*/, std::string_view temporary) override {
    say(temporary, ": cannot remove this temporary file\n");
  }
  void converted(const Match& match) override {
    ++converted_;
    if (settings_.verbose) say(match.input.shown, join({": converted into ", shown_output(match), "\n"}));
  }

  void refuse(std::string_view path, std::string_view why) {
    ++refused_;
    say(path, why);
  }
  void fail(std::string_view path, std::string_view why) {
    ++failed_;
    say(path, why);
  }
  void nothing_matched(std::string_view pattern) {
    ++refused_;
    say(pattern, ": no file matches\n");
  }

  void summary() {
    flush();
    progress_.clear();
    if (settings_.quiet) return;
    const std::string text = join({"kelsor: ", settings_.dry_run ? "dry run: " : "", std::to_string(converted_),
                                   settings_.dry_run ? " would be converted, " : " converted, ",
                                   std::to_string(refused_), " refused, ", std::to_string(failed_), " failed, ",
                                   std::to_string(missed_), missed_ == 1 ? " missed code\n" : " missed codes\n"});
    message::line("", "", text);
  }
  [[nodiscard]] int status() const {
    if (failed_ > 0) return exit_read_or_write_failed;
    return refused_ > 0 ? exit_something_not_converted : exit_all_converted;
  }

 private:
  void say(std::string_view path, std::string_view what) {
    flush();
    progress_.clear();
    message::line("kelsor: ", path, what);
  }

  // The notices of one block go out in one write, at the block's end or
  // before any other message, in the order they came.
  void hold(std::string_view path, std::string_view what) {
    std::string text = join({"kelsor: ", message::shown(path), what});
    if (pending_.size() + text.size() > pending_room) flush();
    if (text.size() > pending_room) return say(path, what);
    pending_ += text;
  }
  void flush() {
    if (pending_.empty()) return;
    progress_.clear();
    std::fwrite(pending_.data(), 1, pending_.size(), stderr);
    pending_.clear();
  }
  static constexpr std::size_t pending_room = std::size_t{64} * 1024;
  std::string pending_;

  // The white square as the outputs are written.
  [[nodiscard]] std::string_view white_square() const {
    return settings_.encodings.to == OutputEncoding::utf8 ? "\xE2\x96\xA1" : "\xA1\xF5";
  }

  [[nodiscard]] std::string shown_output(const Match& match) const {
    return settings_.to_stdout ? std::string("standard output") : message::shown(match.output.shown);
  }

  const Settings& settings_;
  ProgressLine progress_;
  std::size_t files_done_ = 0;
  std::uint64_t bytes_done_ = 0;
  unsigned long converted_ = 0, refused_ = 0, failed_ = 0, missed_ = 0;
};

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
