#include <cerrno>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "api/internal.h"
#include "file/file_conversion.h"
#include "host/dos_search.h"
#include "host/paths.h"
#include "run/job.h"
#include "run/run.h"
#include "run/run_inputs.h"
#include "run/screening.h"
#include "run/workers.h"

namespace kelsor {

namespace {

Match match_of(const std::string& input, const std::string& output) {
  Match match;
  match.input = {input, input};
  match.output = {output, output};
  return match;
}

// Refuses, as the program refuses a file named to it, a folder, what is
// not a regular file (a FIFO would be waited on, a device read without end)
// and a file of the skip list, in the program's words.
void refuse_what_the_program_refuses(const std::string& input) {
  if (host::is_folder(input)) throw Error(Error::Kind::refused, "is a folder", input, 0, EISDIR);
  host::DirectorySearch search;
  if (search.as_given(input) == host::GivenName::other) {
    throw Error(Error::Kind::refused, "not converted: not a regular file", input);
  }
  const Match match = whole_name_match(std::string_view(input).substr(host::native_prefix_length(input)));
  if (const std::string* extension = skipped_extension(match)) {
    throw Error(Error::Kind::refused, "not converted: " + skip_listed_because(*extension), input);
  }
}

// The errno that opening a file to write would give for what stands at a
// refused output's name, where there is one.
int error_number_of(host::OutputName::Kept kept) {
  switch (kept) {
    case host::OutputName::Kept::folder:
      return EISDIR;
    case host::OutputName::Kept::read_only:
      return EACCES;
    default:
      return 0;
  }
}

// The job's events as a report and, for the first failure, the error to
// throw once the job is over (the job cleans up after itself first).
class CollectedReport final : public JobReport {
 public:
  explicit CollectedReport(const std::function<void(std::uint64_t)>& on_block) : on_block_(on_block) {}

  void report(const Match& match, const JobEvent& event) override {
    std::visit([&](const auto& e) { take(match, e); }, event);
  }

  Report taken;
  std::optional<Encoding> looks_like;  // read as GB2312, by check(), which tells it
  std::optional<Error> failure;
  bool out_of_memory = false;  // before any other failure
  std::string left_behind;     // a temporary file that could not be removed

 private:
  void fail(const std::string& path, std::string reason, int error_number, Error::Kind kind = Error::Kind::file) {
    if (!failure && !out_of_memory) failure.emplace(kind, std::move(reason), path, 0, error_number);
  }

  // The caller's, which may throw to stop the job: its output, not yet in
  // place, is then discarded on the way out.
  void take(const Match& /*match*/, const job_event::BlockDone& e) {
    if (on_block_) on_block_(e.done);
  }

  void take(const Match& /*match*/, const job_event::MissedCode& e) {
    taken.notices.push_back({Notice::Kind::missed_code, e.code, e.line});
  }
  void take(const Match& /*match*/, const job_event::MissingCharacter& e) {
    taken.notices.push_back({Notice::Kind::missing_character, static_cast<std::int64_t>(e.code_point), e.line});
  }
  void take(const Match& /*match*/, const job_event::Swallowed& e) {
    taken.notices.push_back({Notice::Kind::swallowed, 0, e.line, e.bytes, e.lines, e.to_end});
  }
  // Under options.strict: the job has failed, and written nothing.
  void take(const Match& /*match*/, const job_event::TextLost& /*e*/) { taken.ok = false; }
  void take(const Match& /*match*/, const job_event::InvalidInput& e) {
    taken.notices.push_back({Notice::Kind::invalid_bytes, static_cast<std::int64_t>(e.count), e.line});
    taken.invalid_bytes += e.count;
    if (e.refused) taken.ok = false;
  }
  void take(const Match& /*match*/, const job_event::BinaryInput& /*e*/) { taken.binary = true; }
  void take(const Match& /*match*/, const job_event::ReadAs& e) { taken.read_as = encoding_of(e.encoding); }
  void take(const Match& /*match*/, const job_event::LooksLike& e) { looks_like = encoding_of(e.encoding); }
  // Said with the failure it follows: nothing else tells of the file left.
  void take(const Match& /*match*/, const job_event::CannotRemove& e) { left_behind = e.temporary; }
  void take(const Match& match, const job_event::CannotOpenInput& e) {
    fail(match.input.shown, "cannot open: " + e.reason, e.error_number, Error::Kind::refused);
  }
  void take(const Match& match, const job_event::CannotOpenOutput& e) {
    if (!e.reason.empty()) return fail(match.output.shown, "cannot be written: " + e.reason, e.error_number);
    // A link on the way is named itself: the output's folder would be its target.
    fail(e.in_the_way == 0 ? match.output.shown : match.output.shown.substr(0, e.in_the_way),
         "not written: " + std::string(what_stands_at_output(e)) + " stands at this name",
         e.the_input ? 0 : error_number_of(e.kept), Error::Kind::refused);
  }
  void take(const Match& match, const job_event::ReadFailed& e) {
    fail(match.input.shown,
         "cannot be read: " + (e.reason.empty() ? std::string(job_event::changed_while_read) : e.reason), 0);
  }
  void take(const Match& match, const job_event::WriteFailed& e) {
    // Thrown as std::bad_alloc once the job has cleaned up, as any call here
    // that runs out of memory.
    if (e.out_of_memory) {
      if (!failure) out_of_memory = true;
      return;
    }
    if (!e.reason.empty()) return fail(match.output.shown, "cannot be written: " + e.reason, e.error_number);
    fail(match.output.shown, "cannot be written (a write error, the disk full, a size limit, or no memory)", 0);
  }
  void take(const Match& match, const job_event::CannotMakeFolder& e) {
    const std::string& out = match.output.shown;
    fail(out.substr(0, host::prefix_length(out)), "cannot make this folder: " + e.reason, e.error_number);
  }
  void take(const Match& match, const job_event::InputIsOutput& /*e*/) {
    fail(match.input.shown, "input file is output file", 0, Error::Kind::refused);
  }
  // The only other input of a single job: a table it reads.
  void take(const Match& match, const job_event::OutputIsAnInput& /*e*/) {
    fail(match.output.shown, "not written: a code table it reads stands at this name", 0, Error::Kind::refused);
  }
  // The rest tell of progress, or of what a single job with its own record
  // and no run around it never meets.
  template <typename Other>
  void take(const Match& /*match*/, const Other& /*e*/) {}

  const std::function<void(std::uint64_t)>& on_block_;
};

Report run_job(const Match& match, const Options& options, bool check, std::optional<Encoding>* looks_like = nullptr) {
  JobSettings settings;
  settings.read_only_input = true;
  settings.count_lines = true;
  settings.encodings = encodings_of(options);
  // An audit tells every invalid byte, as the program's does.
  settings.encodings.check_gb2312 = options.strict || check;
  settings.strict = options.strict && !check;
  settings.check = check;
  settings.make_folders = options.make_folders;
  settings.skip_binary = options.skip_binary;
  settings.hint_encoding = looks_like != nullptr;
  const Workers workers = decide_workers(worker_facts(), 1, settings.encodings);
  settings.anonymous_outputs = workers.anonymous_outputs;
  // The files of its code table are inputs too: no output replaces one.
  RunInputs tables;
  for (const host::FileId& id : options.codes.entries().files) tables.add(id);
  if (!options.codes.entries().files.empty()) settings.inputs = &tables;
  FileConversion conversion(options.threads > 0 ? options.threads : workers.pipeline);
  RunRecord record;
  CollectedReport report(options.on_block);
  convert_match(match, record, conversion, report, settings);
  if (report.out_of_memory) throw std::bad_alloc();
  if (report.failure) {
    const Error& e = *report.failure;
    // Said with the failure it follows: nothing else tells of the file left.
    const std::string left =
        report.left_behind.empty() ? "" : "; the temporary file " + report.left_behind + " could not be removed";
    throw Error(e.kind(), e.reason() + left, e.path(), e.line(), e.error_number());
  }
  if (looks_like != nullptr) *looks_like = report.looks_like;
  return std::move(report.taken);
}

}  // namespace

Report convert_file(const std::filesystem::path& input, const std::filesystem::path& output, const Options& options) {
  const std::string in = utf8_name(input), out = utf8_name(output);
  // Nothing is opened by a name the system would cut at its NUL.
  if (holds_nul(in)) throw Error(Error::Kind::refused, "cannot open: " + std::string(nul_in_name), in);
  if (holds_nul(out)) throw Error(Error::Kind::file, "cannot be written: " + std::string(nul_in_name), out);
  refuse_what_the_program_refuses(in);
  Match match = match_of(in, out);
  // The caller named the folders that stand; those made for the output are
  // made one at a time, never through a link put there meanwhile.
  if (options.make_folders) {
    match.output_anchor = host::standing_folder_length(match.output.native);
    // A `..` among them is taken by its name, as the folders are reached.
    const std::size_t cut = host::native_prefix_length(match.output.native);
    const std::string dir = host::by_names_below(match.output.native.substr(0, cut), match.output_anchor);
    if (dir != std::string_view(match.output.native).substr(0, cut)) {
      match.output.native = dir + match.output.native.substr(cut);
      match.output.shown = match.output.native;
      match.output_anchor = host::standing_folder_length(match.output.native);
    }
  }
  return run_job(match, options, false);
}

std::vector<Finding> check(std::span<const std::filesystem::path> paths, const Options& options) {
  std::vector<Finding> findings;
  for (const std::filesystem::path& path : paths) {
    const std::string name = utf8_name(path);
    if (holds_nul(name)) throw Error(Error::Kind::refused, "cannot open: " + std::string(nul_in_name), name);
    refuse_what_the_program_refuses(name);
    std::optional<Encoding> looks_like;
    const Report report = run_job(match_of(name, {}), options, true, &looks_like);
    // What it was read as or looks like, by code, then by code point, then
    // the invalid bytes, then the text swallowed: as --check tells them.
    if (options.from == Encoding::auto_detect && !report.binary) {
      findings.push_back({name, Notice::Kind::read_as, static_cast<std::int64_t>(report.read_as), 0, 0});
    } else if (looks_like) {
      findings.push_back({name, Notice::Kind::looks_like, static_cast<std::int64_t>(*looks_like), 0, 0});
    }
    std::map<std::int64_t, Finding> codes, characters;
    std::optional<Finding> invalid, swallowed;
    for (const Notice& notice : report.notices) {
      std::uint64_t count = 1;
      Finding* finding = nullptr;
      switch (notice.kind) {
        case Notice::Kind::missed_code:
          finding =
              &codes.try_emplace(notice.code, Finding{name, notice.kind, notice.code, 0, notice.line}).first->second;
          break;
        case Notice::Kind::missing_character:
          finding = &characters.try_emplace(notice.code, Finding{name, notice.kind, notice.code, 0, notice.line})
                         .first->second;
          break;
        case Notice::Kind::invalid_bytes:
          if (!invalid) invalid = Finding{name, notice.kind, 0, 0, notice.line};
          finding = &*invalid;
          count = static_cast<std::uint64_t>(notice.code);
          break;
        case Notice::Kind::swallowed:
          if (!swallowed) swallowed = Finding{name, notice.kind, 0, 0, notice.line};
          finding = &*swallowed;
          count = notice.bytes;
          break;
        case Notice::Kind::read_as:
        case Notice::Kind::looks_like:
          continue;  // not among a conversion's notices
      }
      finding->count += count;
    }
    for (auto* group : {&codes, &characters}) {
      for (auto& [code, finding] : *group) findings.push_back(std::move(finding));
    }
    if (invalid) findings.push_back(std::move(*invalid));
    if (swallowed) findings.push_back(std::move(*swallowed));
  }
  return findings;
}

}  // namespace kelsor
