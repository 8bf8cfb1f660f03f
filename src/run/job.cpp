#include "run/job.h"

#include <memory>
#include <new>

namespace kelsor {
namespace {

// What stood at the output's name stays as it was, and only this run's
// temporary file goes.
void discard(const Match& match, host::PendingOutput& output, JobReport& report) {
  if (!output.discard()) {
    const std::string& shown = match.output.shown;
    report.cannot_remove(match, shown.substr(0, host::prefix_length(shown)).append(output.temporary_name()));
  }
}

// Ends a conversion that did not complete. On a worker it is not told: its
// disk space, memory or input may be another's there, so it is done again in
// its turn.
void report_failure(const Match& match, ConvertResult result, host::PendingOutput* output, RunRecord& record,
                    JobReport& report, JobHandoff* handoff = nullptr) {
  if (handoff != nullptr) {
    if (output != nullptr) static_cast<void>(output->discard());
    handoff->not_taken = true;
    handoff->short_of_room = result == ConvertResult::write_failed;
    return;
  }
  record.io_failed = true;
  if (result == ConvertResult::read_failed) {
    report.read_failed(match);
  } else {
    report.write_failed(match);
  }
  if (output != nullptr) discard(match, *output, report);
}

// Opens the input and checks that the output's name may be replaced.
//
// On a worker (`handoff`), an input through a link is left for its turn: it
// may be an output of an earlier job not yet in place.
bool open_input_checking_output(const Match& match, const JobSettings& settings, host::File& in_file, JobReport& report,
                                JobHandoff* handoff) {
  bool is_link = false;
  in_file = settings.from_stdin ? host::File::standard_input()
                                : host::File::open_input(match.input.native, settings.read_only_input,
                                                         handoff != nullptr ? &is_link : nullptr);
  if (is_link) {
    handoff->not_taken = true;
    return false;
  }
  if (!in_file.is_open()) {
    report.cannot_open_input(match, host::last_error());
    return false;
  }
  if (settings.to_stdout) return true;
  if (handoff != nullptr) {
    handoff->output_unchecked = true;
    handoff->input_id = in_file.identity();
    return true;
  }
  if (output_refused(match, in_file.identity())) {
    report.cannot_open_output(match, {});
    in_file.close();
    return false;
  }
  return true;
}

// Tells of the input's invalid bytes; false when they fail the job.
bool input_accepted(const Match& match, const FileConversion& converter, const JobSettings& settings,
                    JobReport& report) {
  const FileConversion::InvalidInput invalid = converter.invalid_input();
  if (invalid.count == 0) return true;
  report.invalid_input(match, invalid.count, invalid.first_line, settings.strict);
  return !settings.strict;
}

}  // namespace

void convert_match(const Match& match, RunRecord& record, FileConversion& converter, JobReport& report,
                   const JobSettings& settings, JobHandoff* handoff) {
  const std::string produced_key = host::file_name_key(match.output.native);
  if (!settings.to_stdout && record.produced_outputs.contains(produced_key)) {
    report.already_produced(match);
    return;
  }
  host::File in_file;
  if (!open_input_checking_output(match, settings, in_file, report, handoff)) return;
  if (handoff != nullptr && in_file.size() > handoff->largest_input) {
    handoff->not_taken = true;  // nothing told yet: the input is still to convert
    return;
  }
  if (settings.dry_run) {
    report.converting(match);
    if (!settings.to_stdout) record.produced_outputs.insert(produced_key);
    return;
  }

  const auto on_notice = [&](Notice notice, std::uint64_t line) {
    if (notice.kind == Notice::Kind::missing_character) {
      report.missing_character(match, static_cast<char32_t>(notice.value), line);
    } else {
      report.missed_code(match, notice.value, line);
    }
  };
  converter.set_progress([&](std::uint64_t done) { report.block_done(match, done); });
  // The converter outlives this match: it must not call back into it later.
  class ProgressReset {
   public:
    explicit ProgressReset(FileConversion& c) : c_(c) {}
    ProgressReset(const ProgressReset&) = delete;
    ProgressReset& operator=(const ProgressReset&) = delete;
    ~ProgressReset() { c_.set_progress({}); }

   private:
    FileConversion& c_;
  } const progress_reset(converter);
  // Threads and buffers first, so that a shortage ends this file only,
  // before anything is created.
  if (!converter.prepare(in_file, on_notice, settings.count_lines, settings.encodings)) {
    report.converting(match);
    report_failure(match, ConvertResult::write_failed, nullptr, record, report, handoff);
    return;
  }
  try {
    if (settings.to_stdout) {
      report.converting(match);
      host::StandardOutput out;
      const ConvertResult result = converter.convert_prepared(out);
      if (result != ConvertResult::done) return report_failure(match, result, nullptr, record, report, handoff);
      // What is written to a stream cannot be taken back: strict or not,
      // the invalid bytes are told after it.
      if (!input_accepted(match, converter, settings, report)) {
        record.io_failed = true;
        return;
      }
      report.converted(match);
      return;
    }
    auto output = std::make_unique<host::PendingOutput>(
        match.output.native, in_file.mode(),
        handoff != nullptr ? host::PendingOutput::Kind::anonymous_only : host::PendingOutput::Kind::any);
    if (!output->is_open()) {
      converter.release();
      if (handoff != nullptr) {
        handoff->not_taken = true;  // the thread that tells it makes the output its own way
        return;
      }
      report.cannot_open_output(match, host::last_error());
      return;
    }
    report.converting(match);
    record.produced_outputs.insert(produced_key);

    ConvertResult result = converter.convert_prepared(*output);
    if (result == ConvertResult::done && !input_accepted(match, converter, settings, report)) {
      record.io_failed = true;
      in_file.close();
      return discard(match, *output, report);
    }
    if (result == ConvertResult::done && settings.preserve_time && !output->take_modification_time(in_file)) {
      result = ConvertResult::write_failed;
    }
    in_file.close();
    if (result != ConvertResult::done) return report_failure(match, result, output.get(), record, report, handoff);
    if (handoff != nullptr) {
      handoff->output = std::move(output);
      return;
    }
    commit_output(match, *output, record, report);
  } catch (const std::bad_alloc&) {
    // The pending output removed itself on the way out.
    converter.release();
    report_failure(match, ConvertResult::write_failed, nullptr, record, report, handoff);
  }
}

bool output_refused(const Match& match, const std::optional<host::FileId>& input_id) {
  // Nothing is written through the name, so whatever it is, is left alone.
  const host::OutputName out = host::look_at_output(match.output.native);
  return !out.replaceable || (input_id && out.existing && *input_id == *out.existing);
}

void commit_output(const Match& match, host::PendingOutput& output, RunRecord& record, JobReport& report) {
  if (!output.commit()) return report_failure(match, ConvertResult::write_failed, &output, record, report);
  report.converted(match);
}

}  // namespace kelsor
