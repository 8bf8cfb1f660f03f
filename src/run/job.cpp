#include "run/job.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "file/block_sizes.h"
#include "text/encoding_guess.h"

namespace kelsor {
namespace {

// What stood at the output's name stays as it was, and only this run's
// temporary file goes.
void discard(const Match& match, host::PendingOutput& output, JobReport& report) {
  if (!output.discard()) {
    // The temporary file's folder is the output's, or one above it, as shown.
    const std::string shown_folder = match.output.shown.substr(0, output.temporary_folder().size());
    report.report(match, job_event::CannotRemove{shown_folder + output.temporary_name()});
  }
}

// A link met on the way to the output's folder, below the one the user
// named: refused, as one at the output's name is.
job_event::CannotOpenOutput link_in_the_way(const host::PendingOutput& output) {
  return {.reason = {},
          .kept = host::OutputName::Kept::link,
          .the_input = false,
          .error_number = 0,
          .in_the_way = output.link_in_the_way()};
}

// The input's permission bits with the owner's write bit: a second run over
// read-only inputs replaces its own outputs, and group and others get no
// more than the input gave them.
std::uint32_t output_mode(const host::File& input) { return input.mode() | 0200U; }

// Ends a conversion on the calling thread that did not complete; `source`,
// what was read, tells why a read failed, and `sink`, where it was written,
// why a write did.
void report_failure(const Match& match, ConvertResult result, const ByteSource* source, const ByteSink* sink,
                    host::PendingOutput* output, RunRecord& record, JobReport& report) {
  record.io_failed = true;
  switch (result) {
    case ConvertResult::read_failed:
      report.report(match, job_event::ReadFailed{source != nullptr ? source->read_failure() : std::string()});
      break;
    case ConvertResult::out_of_memory:
      report.report(match, job_event::WriteFailed{.reason = {}, .out_of_memory = true, .error_number = 0});
      break;
    case ConvertResult::done:
    case ConvertResult::write_failed:
      report.report(match, job_event::WriteFailed{.reason = sink != nullptr ? sink->write_failure() : std::string(),
                                                  .out_of_memory = false,
                                                  .error_number = 0});
      break;
  }
  if (output != nullptr) discard(match, *output, report);
}

// Ends a conversion on a worker that did not complete, with nothing
// reported: its disk space, memory or input may be another's there, so the
// calling thread converts it again.
void give_back(ConvertResult result, host::PendingOutput* output, JobHandoff& handoff) {
  if (output != nullptr) static_cast<void>(output->discard());
  handoff.not_taken = true;
  handoff.short_of_room = result == ConvertResult::write_failed || result == ConvertResult::out_of_memory;
}

// True when this run produced the output already, which is then refused.
bool produced_already(const Match& match, const std::string& produced_key, const RunRecord& record, JobReport& report) {
  if (!record.produced_outputs.contains(produced_key)) return false;
  report.report(match, job_event::AlreadyProduced{});
  return true;
}

// What a conversion lost besides invalid bytes, counted as its notices go
// by: with --strict, any of it fails the job.
struct Losses {
  std::uint64_t missed_codes = 0;
  std::uint64_t missing_characters = 0;
  std::uint64_t swallowed = 0;
  [[nodiscard]] bool any() const { return missed_codes + missing_characters + swallowed > 0; }
};

// Reports of the input's invalid bytes, and with `strict` of any other loss;
// false when they fail the job. One failure is told: the invalid bytes'
// when there are some.
bool input_accepted(const Match& match, const FileConversion& converter, const Losses& losses,
                    const JobSettings& settings, JobReport& report) {
  const FileConversion::InvalidInput invalid = converter.invalid_input();
  if (invalid.count > 0) {
    report.report(match, job_event::InvalidInput{invalid.count, invalid.first_line, settings.strict});
    if (settings.strict) return false;
  }
  if (!settings.strict || !losses.any()) return true;
  report.report(match, job_event::TextLost{losses.missed_codes, losses.missing_characters, losses.swallowed});
  return false;
}

// The conversion's notices and progress go to `report` while it lives; the
// converter outlives the match, and must not call back into it later.
class ReportedTo {
 public:
  ReportedTo(FileConversion& converter, const Match& match, JobReport& report)
      : converter_(converter), match_(match), report_(report) {
    converter_.set_progress([this](std::uint64_t done) { report_.report(match_, job_event::BlockDone{done}); });
  }
  ReportedTo(const ReportedTo&) = delete;
  ReportedTo& operator=(const ReportedTo&) = delete;
  ~ReportedTo() { converter_.set_progress({}); }

  [[nodiscard]] NoticeAt notices() {
    return [this](TextNotice notice, std::uint64_t line) {
      switch (notice.kind) {
        case TextNotice::Kind::missing_character:
          ++losses_.missing_characters;
          return report_.report(match_, job_event::MissingCharacter{static_cast<char32_t>(notice.value), line});
        case TextNotice::Kind::swallowed:
          ++losses_.swallowed;
          return report_.report(
              match_, job_event::Swallowed{notice.bytes, notice.lines, line, notice.value != 0, notice.lines_in_code});
        case TextNotice::Kind::missed_code:
        case TextNotice::Kind::invalid_input:
          break;
      }
      ++losses_.missed_codes;
      report_.report(match_, job_event::MissedCode{notice.value, line});
    };
  }
  [[nodiscard]] const Losses& losses() const { return losses_; }

 private:
  FileConversion& converter_;
  const Match& match_;
  JobReport& report_;
  Losses losses_;
};

// Converts the prepared input into `output`, gives it the input's time when
// asked, and closes the input. Invalid input that fails the job is reported
// and its output discarded here: the result is then empty.
std::optional<ConvertResult> write_output(const Match& match, host::File& in_file, host::PendingOutput& output,
                                          FileConversion& converter, const Losses& losses, const JobSettings& settings,
                                          RunRecord& record, JobReport& report) {
  ConvertResult result = converter.convert_prepared(output);
  if (result == ConvertResult::done && !input_accepted(match, converter, losses, settings, report)) {
    record.io_failed = true;
    in_file.close();
    discard(match, output, report);
    return std::nullopt;
  }
  if (result == ConvertResult::done && settings.preserve_time && !output.take_modification_time(in_file)) {
    result = ConvertResult::write_failed;
  }
  in_file.close();
  return result;
}

// What the first bytes of an input, looked at before it is converted, say.
enum class FirstBytes { text, binary, read_failed, no_memory };

static_assert(binary_check_bytes <= block_size, "the first bytes are read into the converter's input buffer");
static_assert(binary_check_bytes == encoding_guess_bytes,
              "the encoding is guessed from the bytes the binary check reads");

// Whether the input is skipped as binary: a NUL byte in its first
// binary_check_bytes, or holes, which read back as NUL bytes anywhere (a
// small text made a terabyte by truncate would fill the disk). The same
// bytes tell what its encoding looks like, in `looks_like`, when the run
// asks. They are read into the converter's own buffer, without moving the
// file position (standard input is never looked at).
FirstBytes first_bytes(const host::File& in_file, FileConversion& converter, const JobSettings& settings,
                       InputEncoding& looks_like) {
  looks_like = InputEncoding::gb2312;
  const bool guessed = settings.hint_encoding || settings.encodings.detect_from;
  if ((!settings.skip_binary && !guessed) || settings.from_stdin) return FirstBytes::text;
  if (settings.skip_binary && in_file.has_holes()) return FirstBytes::binary;
  const std::span<unsigned char> buffer = converter.spare_buffer();
  if (buffer.empty()) return FirstBytes::no_memory;
  // No more than the size when opened: a small file takes one read. One cut
  // since reads short, which its conversion tells.
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(in_file.size(), binary_check_bytes));
  const std::ptrdiff_t got = in_file.read_at(buffer.first(length), 0);
  if (got < 0) return FirstBytes::read_failed;
  const std::span<const unsigned char> head = buffer.first(static_cast<std::size_t>(got));
  if (settings.skip_binary && std::memchr(head.data(), 0, head.size()) != nullptr) return FirstBytes::binary;
  if (guessed) looks_like = guess_input_encoding(head);
  return FirstBytes::text;
}

// Standard input that -f auto looks at: its first bytes are read before it
// is converted, and the guess made from them; `head` keeps them for a
// stream, which cannot be read again (a regular file is read again from
// where it stood, and `head` left empty).
FirstBytes standard_input_head(const host::File& in_file, std::vector<unsigned char>& head, InputEncoding& looks_like) {
  try {
    head.resize(binary_check_bytes);
  } catch (const std::bad_alloc&) {
    return FirstBytes::no_memory;
  }
  const std::ptrdiff_t got = in_file.read_at(head, 0);
  if (got < 0) return FirstBytes::read_failed;
  head.resize(static_cast<std::size_t>(got));
  looks_like = guess_input_encoding(head);
  if (in_file.size() != ByteSource::unknown_size) head.clear();
  return FirstBytes::text;
}

// A stream whose first bytes were read already: given again before the rest.
class HeadFirst final : public ByteSource {
 public:
  HeadFirst(const host::File& stream, const std::vector<unsigned char>& head) : stream_(stream), head_(head) {}
  [[nodiscard]] std::ptrdiff_t read_at(std::span<unsigned char> buffer, std::uint64_t offset) const override {
    std::size_t given = 0;
    if (offset < head_.size()) {
      given = std::min(buffer.size(), head_.size() - static_cast<std::size_t>(offset));
      std::memcpy(buffer.data(), head_.data() + offset, given);
    }
    if (given == buffer.size()) return static_cast<std::ptrdiff_t>(given);
    // A stream is read in order, whatever the offset.
    const std::ptrdiff_t got = stream_.read_at(buffer.subspan(given), 0);
    return got < 0 ? got : static_cast<std::ptrdiff_t>(given) + got;
  }
  [[nodiscard]] std::uint64_t size() const override { return stream_.size(); }
  [[nodiscard]] bool unchanged_since_open() const override { return stream_.unchanged_since_open(); }
  [[nodiscard]] std::string read_failure() const override { return stream_.read_failure(); }

 private:
  const host::File& stream_;
  const std::vector<unsigned char>& head_;
};

// The encodings the input is converted with, and what its first bytes
// said of them, told: the encoding they chose, or that one read as GB2312
// looks like another. A dry run does not take standard input to look at.
Encodings encodings_for(const Match& match, const JobSettings& settings, InputEncoding looks_like, JobReport& report) {
  Encodings encodings = settings.encodings;
  if (encodings.detect_from) {
    encodings.from = looks_like;
    encodings.detect_from = false;
    if (!settings.from_stdin || !settings.dry_run) report.report(match, job_event::ReadAs{looks_like});
  } else if (settings.hint_encoding && encodings.from == InputEncoding::gb2312 && looks_like != InputEncoding::gb2312) {
    report.report(match, job_event::LooksLike{looks_like});
  }
  return encodings;
}

// The calling thread's path.

// True, and reported, when the input is not converted for its first bytes:
// a binary one is skipped, and one whose first bytes cannot be read fails as
// any read.
bool skipped_for_first_bytes(const Match& match, host::File& in_file, FileConversion& converter,
                             const JobSettings& settings, RunRecord& record, JobReport& report,
                             InputEncoding& looks_like) {
  switch (first_bytes(in_file, converter, settings, looks_like)) {
    case FirstBytes::text:
      return false;
    case FirstBytes::binary:
      report.report(match, job_event::BinaryInput{});
      break;
    case FirstBytes::read_failed:
      report_failure(match, ConvertResult::read_failed, &in_file, nullptr, nullptr, record, report);
      break;
    case FirstBytes::no_memory:
      report_failure(match, ConvertResult::out_of_memory, nullptr, nullptr, nullptr, record, report);
      break;
  }
  in_file.close();
  return true;
}

// True, and reported, when standard output, where the output goes, is this
// input (written to while it is read, it would never end, or end as junk) or
// another input of the run.
bool refuse_standard_output(const Match& match, const host::File& in_file, const JobSettings& settings,
                            JobReport& report) {
  if (!settings.standard_output) return false;
  if (in_file.identity() == settings.standard_output) {
    report.report(match, job_event::InputIsOutput{});
    return true;
  }
  if (settings.inputs != nullptr && settings.inputs->holds(*settings.standard_output)) {
    report.report(match, job_event::OutputIsAnInput{});
    return true;
  }
  return false;
}

// Why an input a walk found was not opened: the system's reason, or what
// stands there now instead of the file the walk found.
std::string not_opened_because(host::WalkedOpen how) {
  switch (how) {
    case host::WalkedOpen::link_at_name:
      return "a symbolic link stands at this name (-L follows links)";
    case host::WalkedOpen::link_on_the_way:
      return "a folder of its path is a symbolic link now";
    case host::WalkedOpen::replaced:
      return "another file stands at this name since its folder was listed";
    case host::WalkedOpen::opened:
    case host::WalkedOpen::failed:
      break;
  }
  return host::last_error();
}

// The input a walk found, from its tree, if it is still that file.
host::File open_walked(const Match& match, bool through_links, host::WalkedOpen& how) {
  const WalkedInput& walked = *match.walked;
  return host::open_walked(*walked.tree, walked.relative, walked.id, through_links, how);
}

// Opens the input and checks its first bytes and that the output's name may
// be replaced: a binary input is skipped whatever stands there.
bool open_input_checking_output(const Match& match, const JobSettings& settings, host::File& in_file,
                                FileConversion& converter, RunRecord& record, JobReport& report,
                                InputEncoding& looks_like) {
  host::WalkedOpen how = host::WalkedOpen::failed;
  if (settings.from_stdin) {
    in_file = host::File::standard_input();
  } else if (match.walked) {
    in_file = open_walked(match, settings.through_links, how);
  } else {
    in_file = host::File::open_input(match.input.native, settings.read_only_input);
  }
  if (!in_file.is_open()) {
    report.report(match, job_event::CannotOpenInput{not_opened_because(how),
                                                    how == host::WalkedOpen::failed ? host::last_error_number() : 0});
    return false;
  }
  if (skipped_for_first_bytes(match, in_file, converter, settings, record, report, looks_like)) return false;
  // An audit writes nothing, so no output's name matters.
  const bool refused =
      !settings.check && (settings.to_stdout ? refuse_standard_output(match, in_file, settings, report)
                                             : refuse_output(match, in_file.identity(), settings.inputs, report));
  if (refused) in_file.close();
  return !refused;
}

// What an audit converts into: nothing is kept.
class DiscardedOutput final : public ByteSink {
 public:
  bool write_all(std::span<const unsigned char> /*data*/) override { return true; }
  bool close() override { return true; }
};

// Standard output, or with --check nowhere.
void convert_to_stream(const Match& match, const host::File& in_file, RunRecord& record, FileConversion& converter,
                       const Losses& losses, JobReport& report, const JobSettings& settings) {
  report.report(match, job_event::Converting{});
  host::StandardOutput standard_output;
  DiscardedOutput discarded;
  ByteSink* out = &standard_output;
  if (settings.check) out = &discarded;
  const ConvertResult result = converter.convert_prepared(*out);
  if (result != ConvertResult::done) return report_failure(match, result, &in_file, out, nullptr, record, report);
  // What is written to a stream cannot be taken back: strict or not, the
  // invalid bytes and losses are reported after it.
  if (!input_accepted(match, converter, losses, settings, report)) {
    record.io_failed = true;
    return;
  }
  report.report(match, job_event::Converted{});
}

void convert_to_file(const Match& match, const std::string& produced_key, host::File& in_file, RunRecord& record,
                     FileConversion& converter, const Losses& losses, JobReport& report, const JobSettings& settings) {
  host::PendingOutput output(
      match.output.native, output_mode(in_file),
      settings.anonymous_outputs ? host::PendingOutput::Kind::any : host::PendingOutput::Kind::named_only,
      settings.make_folders, match.output_anchor, match.output_root);
  if (!output.is_open()) {
    converter.release();
    if (output.link_in_the_way() != 0) return report.report(match, link_in_the_way(output));
    report.report(
        match,
        job_event::CannotOpenOutput{
            .reason = host::last_error(), .kept = {}, .the_input = false, .error_number = host::last_error_number()});
    return;
  }
  report.report(match, job_event::Converting{});
  record.produced_outputs.insert(produced_key);
  const std::optional<ConvertResult> result =
      write_output(match, in_file, output, converter, losses, settings, record, report);
  if (!result) return;
  if (*result != ConvertResult::done) return report_failure(match, *result, &in_file, &output, &output, record, report);
  commit_output(match, output, record, report);
}

// A worker's path.

// Opens the input and checks its first bytes; the output's name is left for
// the calling thread to look at, unless the input is skipped as binary,
// whatever stands there. Given back: an input reached through a link (it may
// be the output of an earlier job, not yet in place), one too large for a
// worker (before anything is read), and one whose first bytes cannot be read
// or had.
bool open_input_on_worker(const Match& match, const JobSettings& settings, host::File& in_file,
                          FileConversion& converter, JobReport& report, JobHandoff& handoff,
                          InputEncoding& looks_like) {
  bool is_link = false;
  host::WalkedOpen how = host::WalkedOpen::failed;
  if (match.walked) {
    in_file = open_walked(match, false, how);
    is_link =
        settings.through_links && (how == host::WalkedOpen::link_at_name || how == host::WalkedOpen::link_on_the_way);
  } else {
    in_file = host::File::open_input(match.input.native, settings.read_only_input, &is_link);
  }
  if (is_link) {
    handoff.not_taken = true;
    return false;
  }
  if (!in_file.is_open()) {
    report.report(match, job_event::CannotOpenInput{not_opened_because(how),
                                                    how == host::WalkedOpen::failed ? host::last_error_number() : 0});
    return false;
  }
  if (in_file.size() > handoff.largest_input) {
    handoff.not_taken = true;  // nothing reported yet: the input is still to convert
    return false;
  }
  switch (first_bytes(in_file, converter, settings, looks_like)) {
    case FirstBytes::text:
      break;
    case FirstBytes::binary:
      report.report(match, job_event::BinaryInput{});
      return false;
    case FirstBytes::read_failed:
      give_back(ConvertResult::read_failed, nullptr, handoff);
      return false;
    case FirstBytes::no_memory:
      give_back(ConvertResult::out_of_memory, nullptr, handoff);
      return false;
  }
  handoff.output_unchecked = true;
  handoff.input_id = in_file.identity();
  return true;
}

void convert_to_anonymous_file(const Match& match, const std::string& produced_key, host::File& in_file,
                               RunRecord& record, FileConversion& converter, const Losses& losses, JobReport& report,
                               const JobSettings& settings, JobHandoff& handoff) {
  auto output = std::make_unique<host::PendingOutput>(match.output.native, output_mode(in_file),
                                                      host::PendingOutput::Kind::anonymous_only, settings.make_folders,
                                                      match.output_anchor, match.output_root);
  if (!output->is_open()) {
    converter.release();
    handoff.not_taken = true;  // the calling thread makes the output its own way
    return;
  }
  report.report(match, job_event::Converting{});
  record.produced_outputs.insert(produced_key);
  const std::optional<ConvertResult> result =
      write_output(match, in_file, *output, converter, losses, settings, record, report);
  if (!result) return;
  if (*result != ConvertResult::done) return give_back(*result, output.get(), handoff);
  handoff.output = std::move(output);
}

}  // namespace

void convert_match(const Match& match, RunRecord& record, FileConversion& converter, JobReport& report,
                   const JobSettings& settings) {
  const std::string produced_key = host::file_name_key(match.output.native);
  const bool to_stream = settings.to_stdout || settings.check;
  if (!to_stream && produced_already(match, produced_key, record, report)) return;
  host::File in_file;
  InputEncoding looks_like = InputEncoding::gb2312;
  if (!open_input_checking_output(match, settings, in_file, converter, record, report, looks_like)) return;
  std::vector<unsigned char> head;
  if (settings.from_stdin && settings.encodings.detect_from && !settings.dry_run) {
    const FirstBytes read = standard_input_head(in_file, head, looks_like);
    if (read != FirstBytes::text) {
      report.report(match, job_event::Converting{});
      const ConvertResult result =
          read == FirstBytes::read_failed ? ConvertResult::read_failed : ConvertResult::out_of_memory;
      return report_failure(match, result, &in_file, nullptr, nullptr, record, report);
    }
  }
  const HeadFirst replayed(in_file, head);
  const ByteSource& source = head.empty() ? static_cast<const ByteSource&>(in_file) : replayed;
  const Encodings encodings = encodings_for(match, settings, looks_like, report);
  if (settings.dry_run) {
    // What the run would certainly fail at, said before it is tried.
    const std::string& out = match.output.native;
    if (!settings.to_stdout &&
        !host::folder_could_hold(out.substr(0, host::native_prefix_length(out)), settings.make_folders)) {
      if (settings.make_folders) {
        return report.report(match, job_event::CannotMakeFolder{host::last_error(), host::last_error_number()});
      }
      return report.report(
          match,
          job_event::CannotOpenOutput{
              .reason = host::last_error(), .kept = {}, .the_input = false, .error_number = host::last_error_number()});
    }
    report.report(match, job_event::Converting{});
    if (!settings.to_stdout) record.produced_outputs.insert(produced_key);
    return;
  }
  ReportedTo reported(converter, match, report);
  // Threads and buffers first, so that a shortage ends this file only,
  // before anything is created.
  if (!converter.prepare(source, reported.notices(), settings.count_lines, encodings)) {
    report.report(match, job_event::Converting{});
    return report_failure(match, ConvertResult::out_of_memory, nullptr, nullptr, nullptr, record, report);
  }
  try {
    if (to_stream) return convert_to_stream(match, in_file, record, converter, reported.losses(), report, settings);
    convert_to_file(match, produced_key, in_file, record, converter, reported.losses(), report, settings);
  } catch (const std::bad_alloc&) {
    // The pending output removed itself on the way out.
    converter.release();
    report_failure(match, ConvertResult::out_of_memory, nullptr, nullptr, nullptr, record, report);
  }
}

void convert_on_worker(const Match& match, RunRecord& record, FileConversion& converter, JobReport& report,
                       const JobSettings& settings, JobHandoff& handoff) {
  const std::string produced_key = host::file_name_key(match.output.native);
  if (produced_already(match, produced_key, record, report)) return;
  host::File in_file;
  InputEncoding looks_like = InputEncoding::gb2312;
  if (!open_input_on_worker(match, settings, in_file, converter, report, handoff, looks_like)) return;
  const Encodings encodings = encodings_for(match, settings, looks_like, report);
  ReportedTo reported(converter, match, report);
  if (!converter.prepare(in_file, reported.notices(), settings.count_lines, encodings)) {
    return give_back(ConvertResult::out_of_memory, nullptr, handoff);
  }
  try {
    convert_to_anonymous_file(match, produced_key, in_file, record, converter, reported.losses(), report, settings,
                              handoff);
  } catch (const std::bad_alloc&) {
    converter.release();
    give_back(ConvertResult::out_of_memory, nullptr, handoff);
  }
}

std::string_view what_stands_at_output(const job_event::CannotOpenOutput& refused) {
  using Kept = host::OutputName::Kept;
  switch (refused.kept) {
    case Kept::link:
      return "a symbolic link";
    case Kept::fifo:
      return "a FIFO";
    case Kept::device:
      return "a device";
    case Kept::folder:
      return "a folder";
    case Kept::read_only:
      return "a read-only file";
    case Kept::in_use:
      return "a file in use by another program";
    case Kept::other:
      return "a socket or other special file";
    case Kept::none:
      break;
  }
  return "the input itself";
}

bool refuse_output(const Match& match, const std::optional<host::FileId>& input_id, RunInputs* inputs,
                   JobReport& report, const host::PendingOutput* output) {
  // Nothing is written through the name, so whatever it is, is left alone.
  // An output made already is looked at in the folder it holds, where it
  // will take its name: the way there is not reached again.
  const std::optional<host::OutputName> held = output != nullptr ? output->look_at_final() : std::nullopt;
  const host::OutputName out =
      held ? *held : host::look_at_output(match.output.native, match.output_anchor, match.output_root.get());
  const bool the_input = input_id && out.existing && *input_id == *out.existing;
  if (!out.replaceable() || the_input) {
    report.report(
        match,
        job_event::CannotOpenOutput{
            .reason = {}, .kept = out.kept, .the_input = the_input, .error_number = 0, .in_the_way = out.in_the_way});
    return true;
  }
  // An input not yet read would be lost, and one read already replaced.
  if (inputs != nullptr && out.existing && inputs->holds(*out.existing)) {
    report.report(match, job_event::OutputIsAnInput{});
    return true;
  }
  return false;
}

namespace {

void report_commit_failure(const Match& match, host::PendingOutput& output, RunRecord& record, JobReport& report) {
  if (output.link_in_the_way() != 0) {
    report.report(match, link_in_the_way(output));
    return discard(match, output, report);
  }
  record.io_failed = true;
  if (output.folder_not_made()) {
    report.report(match, job_event::CannotMakeFolder{output.failure_reason(), output.failure_number()});
  } else {
    // Complete, but it could not take its name: the system says why.
    report.report(
        match, job_event::WriteFailed{
                   .reason = output.failure_reason(), .out_of_memory = false, .error_number = output.failure_number()});
  }
  discard(match, output, report);
}

}  // namespace

void commit_output(const Match& match, host::PendingOutput& output, RunRecord& record, JobReport& report) {
  if (output.commit()) return report.report(match, job_event::Converted{});
  report_commit_failure(match, output, record, report);
}

bool commit_output_if_free(const Match& match, host::PendingOutput& output, RunRecord& record, JobReport& report) {
  bool name_taken = false;
  if (output.commit_if_free(name_taken)) {
    report.report(match, job_event::Converted{});
  } else if (!name_taken) {
    report_commit_failure(match, output, record, report);
  }
  return !name_taken;
}

}  // namespace kelsor
