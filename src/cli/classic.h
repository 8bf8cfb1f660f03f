/// The classic command line: banner and usage, the arguments turned into the
/// run's options, and the search loop that screens each match and hands it to
/// the conversion job.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "run/job.h"
#include "run/messages.h"
#include "run/run.h"

namespace kelsor {

/// A job's events in the classic interface's words, which never change.
class ClassicReport final : public JobReport {
 public:
  void report(const Match& match, const JobEvent& event) override;

 private:
  void on(const Match& match, const job_event::AlreadyProduced& e);
  void on(const Match& match, const job_event::CannotOpenInput& e);
  // This interface converts every input, binary or not (its behaviour is
  // fixed), so this never comes.
  void on(const Match& /*match*/, const job_event::BinaryInput& /*e*/) {}
  void on(const Match& match, const job_event::CannotOpenOutput& e);
  void on(const Match& match, const job_event::OutputIsAnInput& e);
  void on(const Match& match, const job_event::InputIsOutput& e);
  // Its conversions are GB2312 to GB2312: no encoding is chosen or hinted at.
  void on(const Match& /*match*/, const job_event::ReadAs& /*e*/) {}
  void on(const Match& /*match*/, const job_event::LooksLike& /*e*/) {}
  void on(const Match& match, const job_event::Converting& e);
  void on(const Match& match, const job_event::MissedCode& e);
  void on(const Match& match, const job_event::Swallowed& e);
  // The classic conversion decodes nothing, so these never come.
  void on(const Match& /*match*/, const job_event::MissingCharacter& /*e*/) {}
  void on(const Match& /*match*/, const job_event::InvalidInput& /*e*/) {}
  // Nor is this interface strict.
  void on(const Match& /*match*/, const job_event::TextLost& /*e*/) {}
  void on(const Match& match, const job_event::ReadFailed& e);
  void on(const Match& match, const job_event::WriteFailed& e);
  void on(const Match& match, const job_event::CannotMakeFolder& e);
  void on(const Match& match, const job_event::CannotRemove& e);
  void on(const Match& match, const job_event::Converted& e);
  void on(const Match& match, const job_event::BlockDone& e);

  // The missed-code and swallowed-text lines of one block, written in one call at the block's
  // end or before any other line.
  message::HeldLines held_;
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
