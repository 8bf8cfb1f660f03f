/// The conversion job: one accepted match in, one converted output out. What
/// becomes of it is told through a JobReport, which each command-line
/// interface words its own way.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "file/file_conversion.h"
#include "host/host.h"
#include "run/run.h"

namespace kelsor {

/// The events of one job, in the order they can happen. `reason` is the
/// system's, where it gave one (empty otherwise).
class JobReport {
 public:
  JobReport() = default;
  JobReport(const JobReport&) = delete;
  JobReport& operator=(const JobReport&) = delete;
  virtual ~JobReport() = default;

  /// An earlier match of this run produced the same output.
  virtual void already_produced(const Match& match) = 0;
  virtual void cannot_open_input(const Match& match, std::string_view reason) = 0;
  /// The output's name holds what must not be replaced, or nothing can be
  /// created beside it.
  virtual void cannot_open_output(const Match& match, std::string_view reason) = 0;
  /// The conversion starts (or, in a dry run, would start).
  virtual void converting(const Match& match) = 0;
  /// Called in input order, from the job's thread, with the line of its
  /// escape when lines are counted (0 otherwise).
  virtual void missed_code(const Match& match, int code, std::uint64_t line) = 0;
  /// A character the output encoding lacks, written as the white square;
  /// like missed codes, in input order.
  virtual void missing_character(const Match& match, char32_t code_point, std::uint64_t line) = 0;
  /// After the conversion: `count` bytes were not valid in the input
  /// encoding, the first on `line`. With `refused` the job has failed: a
  /// file output is discarded (what a stream was given stays).
  virtual void invalid_input(const Match& match, std::uint64_t count, std::uint64_t line, bool refused) = 0;
  virtual void read_failed(const Match& match) = 0;
  virtual void write_failed(const Match& match) = 0;
  virtual void cannot_remove(const Match& match, std::string_view temporary) = 0;
  /// The output is complete and in place.
  virtual void converted(const Match& match) = 0;
  /// A block of the input is converted and written; `done` bytes of it so far.
  virtual void block_done(const Match& match, std::uint64_t done) = 0;

 protected:
  JobReport(JobReport&&) = default;
  JobReport& operator=(JobReport&&) = default;
};

/// How the job treats its files; the classic interface's are the defaults.
struct JobSettings {
  bool read_only_input = false;  // open the input for reading only
  bool from_stdin = false;       // read standard input instead of the input's name
  bool to_stdout = false;        // write to standard output instead of the output's name
  bool dry_run = false;          // check everything, convert and write nothing
  bool preserve_time = false;    // give the output the input's modification time
  bool count_lines = false;      // name missed codes by their line
  Encodings encodings;           // read and written
  bool strict = false;           // input with invalid bytes fails
};

/// Where a job run on a worker thread stops short: it leaves to its turn an
/// input larger than `largest_input` or reached through a link, an output
/// that cannot be made without a name, and a conversion that failed, with
/// nothing told; and it leaves a complete output to the thread that tells
/// the job, to commit_output() in turn.
struct JobHandoff {
  std::uint64_t largest_input = 0;
  // Nothing of it is to be told: convert it as any match, in its turn. Set
  // also when the conversion failed there, where one file at a time may not.
  bool not_taken = false;
  bool short_of_room = false;                   // a write or memory failed: fewer files at once
  std::unique_ptr<host::PendingOutput> output;  // complete, not yet in place
  // Once the input is open, what stands at the output's name is not looked
  // at: that is for the thread that tells the job, with output_refused(),
  // when the name is not free then. The input's identity is kept for it.
  bool output_unchecked = false;
  std::optional<host::FileId> input_id;
};

/// True when the output's name holds what must not be replaced: a link,
/// FIFO, device, directory or read-only file, or the input `input_id` itself
/// under another name (a hard link, or a file system that ignores case).
bool output_refused(const Match& match, const std::optional<host::FileId>& input_id);

/// Refuses an output already produced in this run, opens the input, converts
/// it into a temporary file beside the output and moves that over the
/// output's name when complete, and records the output. After a failure the
/// temporary file is removed, whatever stood at the output's name is left as
/// it was, and the failure is recorded in `record`.
void convert_match(const Match& match, RunRecord& record, FileConversion& converter, JobReport& report,
                   const JobSettings& settings = {}, JobHandoff* handoff = nullptr);

/// Moves a complete output left in a JobHandoff into place, and tells so.
void commit_output(const Match& match, host::PendingOutput& output, RunRecord& record, JobReport& report);

}  // namespace kelsor
