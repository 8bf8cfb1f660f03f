/// The classic command line: banner and usage, the arguments turned into the
/// run's options, and the search loop that screens each match and hands it to
/// the conversion job.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "run/job.h"
#include "run/run.h"

namespace kelsor {

/// A job's events in the classic interface's words, which never change.
class ClassicReport final : public JobReport {
 public:
  ClassicReport();
  ClassicReport(const ClassicReport&) = delete;
  ClassicReport& operator=(const ClassicReport&) = delete;
  ~ClassicReport() override;

  void already_produced(const Match& match) override;
  void cannot_open_input(const Match& match, std::string_view reason) override;
  void cannot_open_output(const Match& match, std::string_view reason) override;
  void converting(const Match& match) override;
  void missed_code(const Match& match, int code, std::uint64_t line) override;
  // The classic conversion decodes nothing, so these never come.
  void missing_character(const Match& /*match*/, char32_t /*code_point*/, std::uint64_t /*line*/) override {}
  void invalid_input(const Match& /*match*/, std::uint64_t /*count*/, std::uint64_t /*line*/,
                     bool /*refused*/) override {}
  void read_failed(const Match& match) override;
  void write_failed(const Match& match) override;
  void cannot_remove(const Match& match, std::string_view temporary) override;
  void converted(const Match& match) override;
  void block_done(const Match& match, std::uint64_t done) override;

 private:
  // The missed-code lines of one block, written in one call at the block's
  // end; room for them is taken once, so that they can be told whatever
  // memory is left.
  void flush();
  std::string pending_;
};

/// Prints the banner to stderr.
void print_banner();

/// Prints the banner and the usage text to stderr and ends the program with
/// exit status 1.
[[noreturn]] void print_usage_and_exit();

/// The options that the pattern and the optional second argument (an output
/// directory, or the name of the one output) decide.
RunOptions resolve_arguments(std::string_view pattern, std::optional<std::string_view> output_argument);

/// Runs the classic command line over `argv`; returns the exit status.
int run_classic_command_line(int argc, const char* const* argv);

}  // namespace kelsor
