#include "cli/classic.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>

#include "host/host.h"
#include "run/job.h"
#include "run/job_queue.h"
#include "run/messages.h"
#include "run/screening.h"
#include "run/workers.h"

namespace kelsor {
namespace {

void screen_and_convert(const Match& match, const JobSettings& job, JobQueue& jobs, RunRecord& record) {
  // The input path is the input directory, the base, '.' and the extension:
  // both refusals name the match as the search returned it.
  switch (screen(match)) {
    case Screening::accepted:
      jobs.convert(match, job, [&record, shown = match.input.shown] {
        record.io_failed = true;
        message::line("Cannot open in_file: ", shown);
      });
      break;
    case Screening::earlier_output:
      jobs.then([shown = match.input.shown] { message::line("Cannot overwrite: ", shown); });
      break;
    case Screening::skipped:
      jobs.then([shown = match.input.shown] { message::line("Cannot open: ", shown); });
      break;
  }
}

// The matches that will be converted, for no output to replace one.
RunInputs accepted_matches(const RunOptions& options, host::DirectorySearch search) {
  RunInputs inputs;
  do {
    const Match match = name_match(options, search.name());
    if (screen(match) == Screening::accepted) inputs.add(match.input.native);
  } while (!options.single_output() && search.next());
  return inputs;
}

}  // namespace

void ClassicReport::report(const Match& match, const JobEvent& event) {
  std::visit([&](const auto& e) { on(match, e); }, event);
}

void ClassicReport::on(const Match& match, const job_event::AlreadyProduced& /*e*/) {
  held_.flush();
  message::line("File: ", match.output.shown, " has existed.\n");
}

void ClassicReport::on(const Match& match, const job_event::CannotOpenInput& /*e*/) {
  held_.flush();
  message::line("Cannot open in_file: ", match.input.shown);
}

void ClassicReport::on(const Match& match, const job_event::CannotOpenOutput& /*e*/) {
  held_.flush();
  message::line("Cannot open out_file: ", match.output.shown);
}

// Worded as any output that must not be replaced: this interface's texts stay.
void ClassicReport::on(const Match& match, const job_event::OutputIsAnInput& /*e*/) {
  on(match, job_event::CannotOpenOutput{});
}

// This interface never writes to standard output; were it to, its words are these.
void ClassicReport::on(const Match& match, const job_event::InputIsOutput& /*e*/) {
  on(match, job_event::CannotOpenOutput{});
}

void ClassicReport::on(const Match& match, const job_event::Converting& /*e*/) {
  held_.flush();
  message::line("Reformating: ", match.input.shown, " \n");
}

void ClassicReport::on(const Match& /*match*/, const job_event::MissedCode& e) {
  char text[80];
  const int n =
      std::snprintf(text, sizeof text, "Find a missed Chinese character, the code of \\HZ is: %4d .\n", e.code);
  if (n <= 0) return;
  // Far shorter than the room, so always held.
  static_cast<void>(held_.hold({text, std::min(static_cast<std::size_t>(n), sizeof text - 1)}));
}

// A line in the style of the one above. This interface counts no lines (it
// never has to name one), so the sequence is told by what it dropped.
void ClassicReport::on(const Match& /*match*/, const job_event::Swallowed& e) {
  char text[96];
  const int n =
      std::snprintf(text, sizeof text, "Find a control sequence that swallows %llu bytes and %llu line ends .\n",
                    static_cast<unsigned long long>(e.bytes), static_cast<unsigned long long>(e.lines));
  if (n <= 0) return;
  static_cast<void>(held_.hold({text, std::min(static_cast<std::size_t>(n), sizeof text - 1)}));
}

void ClassicReport::on(const Match& match, const job_event::ReadFailed& /*e*/) {
  held_.flush();
  message::line("Cannot read in_file: ", match.input.shown);
}

void ClassicReport::on(const Match& match, const job_event::WriteFailed& /*e*/) {
  held_.flush();
  message::line("Cannot write out_file: ", match.output.shown);
}

// This interface makes no folders; were it to, its words for the failure are these.
void ClassicReport::on(const Match& match, const job_event::CannotMakeFolder& /*e*/) {
  on(match, job_event::WriteFailed{});
}

void ClassicReport::on(const Match& /*match*/, const job_event::CannotRemove& e) {
  held_.flush();
  message::line("Cannot remove temporary file: ", e.temporary);
}

void ClassicReport::on(const Match& /*match*/, const job_event::Converted& /*e*/) { held_.flush(); }

void ClassicReport::on(const Match& /*match*/, const job_event::BlockDone& /*e*/) { held_.flush(); }

void print_banner() {
  // KELSOR_CONTACT comes from the build (CMakeLists.txt), so that a packager
  // sets it in one place.
  host::write_text(
      "\nKELSOR Version 2.1  05/17/1993\n"
      "If you have any problem or find any bugs, please send E-Mail to:\n"
      "  " KELSOR_CONTACT " \n\n\n");
}

void print_usage_and_exit() {
  print_banner();
  host::write_text("Usage: kelsor in_file_name [out_file_name] \n");
  std::fputs("File_name: 1. File Names or Wild Cards (*) \n", stderr);
  std::fputs("           2. Exact Path Names and Files \n", stderr);
  std::exit(exit_classic_usage);
}

RunOptions resolve_arguments(std::string_view pattern, std::optional<std::string_view> output_argument) {
  RunOptions options;
  const std::string_view input_dir = pattern.substr(0, host::prefix_length(pattern));
  options.input_dir = {std::string(input_dir), host::native(input_dir)};
  if (!output_argument) return options;
  if (host::can_enter(*output_argument)) {
    const std::string dir = std::string(*output_argument) + host::separator();
    options.output_dir = {dir, host::native(dir)};
  } else {
    // The base is cut at the first '.' of the last component, so that a
    // dot in a directory name does not cut the path short.
    const std::string_view base =
        output_argument->substr(0, output_argument->find('.', host::prefix_length(*output_argument)));
    options.single_output_base = Path{std::string(base), host::native(base)};
  }
  return options;
}

int run_classic_command_line(int argc, const char* const* argv) {
  if (argc <= 1) print_usage_and_exit();
  print_banner();

  const std::string_view pattern = argv[1];
  // A third argument or more makes the command line count as one argument;
  // each ignored one is named, so that a pattern the shell expanded shows.
  if (argc > 3) {
    for (int i = 2; i < argc; ++i) message::line("Ignored: ", argv[i]);
  }
  const RunOptions options =
      resolve_arguments(pattern, argc == 3 ? std::optional<std::string_view>(argv[2]) : std::nullopt);

  host::DirectorySearch search;
  host::SearchResult found = host::SearchResult::unreadable;
  try {
    found = search.first(pattern);
  } catch (const std::bad_alloc&) {
    // A folder too large to list in the memory there is: it was not read.
  }
  switch (found) {
    case host::SearchResult::none:
      message::line("No file matches: ", pattern);
      return exit_ok;
    case host::SearchResult::unreadable:
      message::line("Cannot read directory: ", options.input_dir.shown.empty() ? "." : options.input_dir.shown);
      return exit_io_error;
    case host::SearchResult::found:
      break;
  }
  const Workers workers = decide_workers(worker_facts(), options.single_output() ? 1 : search.count(), Encodings{});
  JobSettings job;
  job.anonymous_outputs = workers.anonymous_outputs;
  RunInputs every_input = accepted_matches(options, search);
  job.inputs = &every_input;
  RunRecord record;
  FileConversion converter(workers.pipeline);
  ClassicReport report;
  JobQueue jobs(record, converter, report, workers.jobs);
  do {
    try {
      screen_and_convert(name_match(options, search.name()), job, jobs, record);
    } catch (const std::bad_alloc&) {
      // No memory to begin this match with: it fails, and the run goes on.
      jobs.finish();
      record.io_failed = true;
      message::line("Cannot open in_file: ", {options.input_dir.shown, search.name()});
    }
  } while (!options.single_output() && search.next());
  jobs.finish();

  return record.io_failed ? exit_io_error : exit_ok;
}

}  // namespace kelsor
