/// The conversion job: one accepted match in, one converted output out. What
/// becomes of it is reported through a JobReport, which each command-line
/// interface words its own way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "file/file_conversion.h"
#include "host/host.h"
#include "run/run.h"
#include "run/run_inputs.h"
#include "text/encodings.h"

namespace kelsor {

/// The events of one job, in the order they can happen. `reason` is the
/// system's, where it gave one (empty otherwise), `error_number` its errno
/// (0 otherwise).
namespace job_event {
/// An earlier match of this run produced the same output.
struct AlreadyProduced {};
struct CannotOpenInput {
  std::string reason;
  int error_number = 0;
};
/// With `skip_binary`, the input's first bytes hold a NUL byte (a picture, an
/// archive, a program: no text this converts), or it has holes (a sparse
/// file, whose holes read as NUL bytes): it is not converted.
struct BinaryInput {};
/// The output's name holds what must not be replaced (`kept`, or the input
/// itself under another name), or nothing can be created beside it (with
/// the system's `reason`).
/// With `in_the_way`, what `kept` names stands at the output path's first
/// `in_the_way` characters, a folder below the one the user named.
struct CannotOpenOutput {
  std::string reason;
  host::OutputName::Kept kept = host::OutputName::Kept::none;
  bool the_input = false;
  int error_number = 0;
  std::size_t in_the_way = 0;
};
/// Another input of this run stands at the output's name: it is left for
/// its own job.
struct OutputIsAnInput {};
/// Standard output, where the output goes, is the input itself.
struct InputIsOutput {};
/// With Encodings::detect_from, what the input's first bytes chose it to be
/// read as; told before it is converted.
struct ReadAs {
  InputEncoding encoding = InputEncoding::gb2312;
};
/// With `hint_encoding`, the input is read as GB2312 and its first bytes
/// look like `encoding` (GBK or UTF-8); told before it is converted.
struct LooksLike {
  InputEncoding encoding = InputEncoding::gbk;
};
/// The conversion starts (or, in a dry run, would start).
struct Converting {};
/// A code the table lacks, with the line of its escape when lines are
/// counted (0 otherwise). Missed codes and missing characters come in input
/// order.
struct MissedCode {
  int code = 0;
  std::uint64_t line = 0;
};
/// A character the output encoding lacks, written as the white square.
struct MissingCharacter {
  char32_t code_point = 0;
  std::uint64_t line = 0;
};
/// A control sequence that swallowed text: one that dropped `lines` line
/// ends, or that the input's end ended (`to_end`) after it dropped more
/// than its escape character and its code. `bytes` from its escape
/// character through the last byte it dropped; `line` its escape
/// character's (0 when lines are not counted). In input order with the
/// missed codes.
struct Swallowed {
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::uint64_t line = 0;
  bool to_end = false;
  /// Of `lines`, those in a character-code escape's separator or field,
  /// which --keep-lines leaves there.
  std::uint64_t lines_in_code = 0;
};
/// With `strict`, after the conversion: text was lost other than to
/// invalid bytes (which InvalidInput tells), and the job has failed as
/// InvalidInput's `refused` says. The counts of each loss.
struct TextLost {
  std::uint64_t missed_codes = 0;
  std::uint64_t missing_characters = 0;
  std::uint64_t swallowed = 0;
};
/// After the conversion: `count` bytes were not valid in the input
/// encoding, the first on `line`. With `refused` the job has failed: a file
/// output is discarded (what a stream was given stays).
struct InvalidInput {
  std::uint64_t count = 0;
  std::uint64_t line = 0;
  bool refused = false;
};
/// What a read that failed without the system's reason says.
inline constexpr std::string_view changed_while_read = "it changed while it was read";
/// With the system's `reason` (`Input/output error`); empty when the input
/// changed while it was read (its size or times, or fewer bytes than it had).
struct ReadFailed {
  std::string reason;
};
/// With the system's `reason` (`No space left on device`, or why the
/// complete output could not be put in place), or `out_of_memory`; neither
/// when the output would not be written and said not why.
struct WriteFailed {
  std::string reason;
  bool out_of_memory = false;
  int error_number = 0;
};
/// The output's folder, made with the output, could not be made.
struct CannotMakeFolder {
  std::string reason;
  int error_number = 0;
};
struct CannotRemove {
  std::string temporary;
};
/// The output is complete and in place.
struct Converted {};
/// A block of the input is converted and written; `done` bytes of it so far.
/// The last block's comes before the output takes its name, so what a report
/// holds back goes out then, and no output stands without its messages.
struct BlockDone {
  std::uint64_t done = 0;
};
}  // namespace job_event

using JobEvent =
    std::variant<job_event::AlreadyProduced, job_event::CannotOpenInput, job_event::BinaryInput,
                 job_event::CannotOpenOutput, job_event::OutputIsAnInput, job_event::InputIsOutput, job_event::ReadAs,
                 job_event::LooksLike, job_event::Converting, job_event::MissedCode, job_event::MissingCharacter,
                 job_event::Swallowed, job_event::InvalidInput, job_event::TextLost, job_event::ReadFailed,
                 job_event::WriteFailed, job_event::CannotMakeFolder, job_event::CannotRemove, job_event::Converted,
                 job_event::BlockDone>;

/// What becomes of a job, which each command-line interface words its own
/// way. Events come from one thread at a time: the one that runs the job, or
/// the job queue's reporter (run/job_queue.h), in input order.
class JobReport {
 public:
  JobReport() = default;
  JobReport(const JobReport&) = delete;
  JobReport& operator=(const JobReport&) = delete;
  virtual ~JobReport() = default;

  virtual void report(const Match& match, const JobEvent& event) = 0;

 protected:
  JobReport(JobReport&&) = default;
  JobReport& operator=(JobReport&&) = default;
};

/// How the job treats its files; the classic interface's are the defaults,
/// but for `anonymous_outputs`, which the run decides (run/workers.h).
struct JobSettings {
  bool read_only_input = false;                 // open the input for reading only
  bool from_stdin = false;                      // read standard input instead of the input's name
  bool to_stdout = false;                       // write to standard output instead of the output's name
  bool dry_run = false;                         // check everything, convert and write nothing
  bool check = false;                           // read and convert as usual, write nothing: an audit
  bool preserve_time = false;                   // give the output the input's modification time
  bool count_lines = false;                     // name missed codes by their line
  Encodings encodings;                          // read and written
  bool strict = false;                          // input that loses text (invalid bytes, a missed code, ...) fails
  bool anonymous_outputs = false;               // temporary outputs have no name until complete, where the host allows
  RunInputs* inputs = nullptr;                  // every input of the run, none of which an output replaces
  bool make_folders = false;                    // an output's missing folders are made as it is put in place
  std::optional<host::FileId> standard_output;  // when it is a regular file, which no input is written to
  // An input whose first binary_check_bytes hold a NUL byte, or that has
  // holes, is skipped (not standard input, which cannot be looked at without
  // being taken). A dry run reads those bytes too, and no more.
  bool skip_binary = false;
  // Read as GB2312, an input whose first bytes look like GBK or UTF-8 is
  // told (LooksLike). With encodings.detect_from, the same bytes choose
  // what it is read as (ReadAs), standard input's too: they are read first,
  // and kept to be converted (not in a dry run, which leaves it unread).
  bool hint_encoding = false;
  bool through_links = false;  // an input a walk found is opened through links (-L)
};

/// How much of an input `skip_binary` looks at.
inline constexpr std::size_t binary_check_bytes = std::size_t{64} * 1024;

/// What a job run on a worker thread leaves to the calling thread. It gives
/// back, with nothing reported, an input larger than `largest_input`,
/// reached through a link or whose first bytes cannot be read, an output
/// that cannot be made without a name, and a conversion that failed; and it
/// leaves a complete output for the calling thread to put in place with
/// commit_output(), in input order.
struct JobHandoff {
  std::uint64_t largest_input = 0;
  // Nothing of it is to be reported: the calling thread converts it as any
  // match. Set also when the conversion failed there, where one file at a
  // time may not.
  bool not_taken = false;
  bool short_of_room = false;                   // a write or memory failed: fewer files at once
  std::unique_ptr<host::PendingOutput> output;  // complete, not yet in place
  // Once the input is open, what stands at the output's name is not looked
  // at: the thread that reports the job does that, with refuse_output(),
  // before its events go out. The input's identity is kept for it.
  bool output_unchecked = false;
  std::optional<host::FileId> input_id;
};

/// What stands at a refused output's name, as messages name it ("a FIFO",
/// "the input itself").
std::string_view what_stands_at_output(const job_event::CannotOpenOutput& refused);

/// True, and reported, when the output's name holds what must not be
/// replaced: a link, FIFO, device, directory or read-only file, the input
/// `input_id` itself under another name (a hard link, or a file system that
/// ignores case), or another of the run's `inputs`. Given the job's `output`,
/// its name is looked at in the folder that output holds.
bool refuse_output(const Match& match, const std::optional<host::FileId>& input_id, RunInputs* inputs,
                   JobReport& report, const host::PendingOutput* output = nullptr);

/// Refuses an output already produced in this run, opens the input, converts
/// it into a temporary file beside the output and moves that over the
/// output's name when complete, and records the output. After a failure the
/// temporary file is removed, whatever stood at the output's name is left as
/// it was, and the failure is recorded in `record`.
void convert_match(const Match& match, RunRecord& record, FileConversion& converter, JobReport& report,
                   const JobSettings& settings = {});

/// convert_match() on a worker thread, for a file to a file (neither a
/// stream nor a dry run): it converts into an output without a name and
/// stops where `handoff` says, so that the calling thread can finish the job
/// as convert_match() would have.
void convert_on_worker(const Match& match, RunRecord& record, FileConversion& converter, JobReport& report,
                       const JobSettings& settings, JobHandoff& handoff);

/// Moves a complete output left in a JobHandoff into place, and reports so.
void commit_output(const Match& match, host::PendingOutput& output, RunRecord& record, JobReport& report);

/// commit_output() from any thread of an output that can_commit_if_free();
/// false, with nothing reported, when something stands at its name:
/// commit_output() then finishes it on the thread that prepared the process.
bool commit_output_if_free(const Match& match, host::PendingOutput& output, RunRecord& record, JobReport& report);

}  // namespace kelsor
