/// A job's events in the option interface's words (`kelsor: PATH[:LINE]: ...`),
/// counted for the summary and the exit status.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/audit.h"
#include "cli/option_settings.h"
#include "cli/progress.h"
#include "host/process.h"
#include "run/job.h"
#include "run/messages.h"
#include "run/run.h"

namespace kelsor {

// Parts put together; GCC 12 warns falsely on chains of string '+'.
inline std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (const std::string_view part : parts) s += part;
  return s;
}

// A job's events as this interface words them, counted for the summary and
// the exit status.
class OptionReport final : public JobReport {
 public:
  explicit OptionReport(const Settings& settings) : settings_(settings) {}

  ProgressLine& progress() { return progress_; }

  /// Where the progress line stands when the next file begins.
  void files_done(std::size_t files, std::uint64_t bytes) {
    end_of_input();
    files_done_ = files;
    bytes_done_ = bytes;
    progress_.update(files, bytes);
  }

  void report(const Match& match, const JobEvent& event) override {
    std::visit([&](const auto& e) { on(match, e); }, event);
  }

  void refuse(std::string_view path, std::string_view why) {
    ++refused_;
    say(path, why);
  }
  void fail(std::string_view path, std::string_view why) {
    ++failed_;
    say(path, why);
  }
  /// A file of the skip list that a walk or a pattern found: counted apart,
  /// told with -v; `why` is the line's text after the path.
  void skip_by_name(std::string_view path, std::string_view why) {
    ++skipped_by_name_;
    if (settings_.verbose) say(path, why);
  }
  /// A link in a tree walked without -L: counted apart, named with -v.
  void skip_link(std::string_view path) {
    ++links_;
    if (settings_.verbose) say(path, ": skipped: a symbolic link (-L follows links)\n");
  }

  // Made without allocating: memory may be what the run's end lacks.
  void summary() {
    flush();
    progress_.clear();
    if (settings_.quiet) return;
    char text[512];
    std::size_t used = 0;
    const auto put = [&](std::string_view part) {
      const std::size_t n = std::min(part.size(), sizeof text - used);
      std::memcpy(text + used, part.data(), n);
      used += n;
    };
    const auto number = [&](std::uint64_t n) {
      char digits[24];
      const std::to_chars_result written = std::to_chars(std::begin(digits), std::end(digits), n);
      put({digits, static_cast<std::size_t>(written.ptr - digits)});
    };
    put(settings_.dry_run ? "kelsor: dry run: " : "kelsor: ");
    number(converted_);
    put(settings_.dry_run ? " would be converted, " : settings_.check ? " checked, " : " converted, ");
    if (skipped_ > 0) {
      number(skipped_);
      put(" skipped as binary, ");
    }
    if (skipped_by_name_ > 0) {
      number(skipped_by_name_);
      put(" skipped by name, ");
    }
    if (links_ > 0) {
      number(links_);
      put(links_ == 1 ? " link not followed, " : " links not followed, ");
    }
    number(refused_);
    put(" refused, ");
    number(failed_);
    // A dry run reads no more of an input than its first bytes, so it can
    // say nothing of missed codes.
    if (settings_.dry_run) {
      put(" failed; the inputs were not converted\n");
      return message::line("", "", {text, used});
    }
    put(" failed, ");
    number(missed_);
    put(missed_ == 1 ? " missed code" : " missed codes");
    if (settings_.check) {
      put(" (");
      number(audit_.distinct_codes());
      put(" distinct)");
    }
    // Each loss named only when there is some, so that most summaries read
    // as they always have.
    if (lacking_ > 0) {
      put(", ");
      number(lacking_);
      put(lacking_ == 1 ? " character not in GB2312" : " characters not in GB2312");
    }
    const std::uint64_t invalid = settings_.check ? audit_.invalid_bytes() : invalid_bytes_;
    if (invalid > 0) {
      put(", ");
      number(invalid);
      put(invalid == 1 ? " byte not valid " : " bytes not valid ");
      put(settings_.encodings.detect_from ? "in the encoding its input was read as"
                                          : name_of(settings_.encodings.from));
    }
    if (swallowed_ > 0) {
      put(", ");
      number(swallowed_);
      put(swallowed_ == 1 ? " control sequence swallowed " : " control sequences swallowed ");
      number(swallowed_bytes_);
      put(swallowed_bytes_ == 1 ? " byte" : " bytes");
    }
    put("\n");
    message::line("", "", {text, used});
  }
  [[nodiscard]] int status() const {
    if (failed_ > 0) return exit_io_error;
    // An audit that found something is not clean.
    const bool unclean = settings_.check && audit_.unclean_inputs() > 0;
    return refused_ > 0 || unclean ? exit_something_not_converted : exit_ok;
  }

 private:
  void on(const Match& /*match*/, const job_event::BlockDone& e) {
    flush();
    progress_.update(files_done_, bytes_done_ + e.done);
  }
  void on(const Match& match, const job_event::AlreadyProduced& /*e*/) {
    refuse(match.input.shown, join({": not converted: its output ", message::shown(match.output.shown),
                                    " comes from an earlier input\n"}));
  }
  void on(const Match& match, const job_event::CannotOpenInput& e) {
    refuse(match.input.shown, join({": cannot open: ", e.reason, "\n"}));
  }
  // Not a failure: counted apart, and told unless -q.
  void on(const Match& match, const job_event::BinaryInput& /*e*/) {
    ++skipped_;
    if (!settings_.quiet) say(match.input.shown, ": skipped: binary file\n");
  }
  void on(const Match& match, const job_event::CannotOpenOutput& e) {
    if (e.the_input || e.kept != host::OutputName::Kept::none) {
      // A link on the way is named itself: the output's folder would be its target.
      const std::string_view at =
          std::string_view(match.output.shown).substr(0, e.in_the_way == 0 ? std::string_view::npos : e.in_the_way);
      return refuse(at, join({": not written: ", what_stands_at_output(e), " stands at this name\n"}));
    }
    // The system would not create it (its folder missing or closed): a
    // write that failed, as a folder that cannot be made is.
    fail(match.output.shown, join({": cannot be written: ", e.reason, "\n"}));
  }
  void on(const Match& match, const job_event::OutputIsAnInput& /*e*/) {
    // Standard output has no name to tell the input by.
    if (match.output.native.empty()) {
      return refuse(match.input.shown, ": not converted: standard output is another input of this run\n");
    }
    refuse(match.output.shown, ": not written: another input of this run stands at this name\n");
  }
  void on(const Match& match, const job_event::InputIsOutput& /*e*/) {
    refuse(match.input.shown, ": input file is output file\n");
  }
  void on(const Match& match, const job_event::ReadAs& e) {
    read_as_ = e.encoding;
    if (settings_.check) audit_.encoding(match.input.shown, "read-as", name_of(e.encoding));
    if (settings_.verbose) say(match.input.shown, join({": read as ", name_of(e.encoding), "\n"}));
  }
  // A hint, not a loss: it changes no status, and is a notice of the input.
  void on(const Match& match, const job_event::LooksLike& e) {
    if (settings_.check) return audit_.encoding(match.input.shown, "looks-like", name_of(e.encoding));
    if (settings_.quiet || !notice_shown(match)) return;
    say(match.input.shown, join({": looks like ", name_of(e.encoding), ": try -f ",
                                 input_encoding_names[static_cast<std::size_t>(e.encoding)], "\n"}));
  }
  void on(const Match& match, const job_event::Converting& /*e*/) {
    if (settings_.dry_run) {
      ++converted_;
      say(match.input.shown, join({": would be converted into ", shown_output(match), "\n"}));
    }
  }
  void on(const Match& match, const job_event::MissedCode& e) {
    ++missed_;
    if (settings_.check) return audit_.missed_code(match.input.shown, e.code, e.line);
    if (!settings_.quiet && notice_shown(match)) {
      hold(match.input.shown, join({":", std::to_string(e.line), ": character code ", std::to_string(e.code),
                                    " is not in the table; written as ", white_square(), "\n"}));
    }
  }
  void on(const Match& match, const job_event::MissingCharacter& e) {
    ++lacking_;
    if (settings_.check) return audit_.lacking(match.input.shown, e.code_point, e.line);
    if (!settings_.quiet && notice_shown(match)) {
      char name[16];
      std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(e.code_point));
      hold(match.input.shown, join({":", std::to_string(e.line), ": character ", name, " is not in GB2312; written as ",
                                    white_square(), "\n"}));
    }
  }
  void on(const Match& match, const job_event::Swallowed& e) {
    ++swallowed_;
    swallowed_bytes_ += e.bytes;
    if (settings_.check) return audit_.swallowed(match.input.shown, e.bytes, e.line);
    if (settings_.quiet || !notice_shown(match)) return;
    std::string what = join({":", std::to_string(e.line), ": a control sequence from here drops ",
                             std::to_string(e.bytes), e.bytes == 1 ? " byte" : " bytes"});
    if (e.lines > 0) what += join({" and ", std::to_string(e.lines), e.lines == 1 ? " line end" : " line ends"});
    what +=
        e.to_end ? std::string(", to the end of the input") : join({", to line ", std::to_string(e.line + e.lines)});
    // The line ends are what --keep-lines would have kept, but those in a
    // code's field, which stay there.
    if (e.lines > e.lines_in_code && !settings_.encodings.keep_lines)
      what += " (--keep-lines ends it at its line's end)";
    hold(match.input.shown, join({what, "\n"}));
  }
  // Under --strict, after the notices that told each loss.
  void on(const Match& match, const job_event::TextLost& e) {
    std::string lost;
    const auto add = [&lost](std::uint64_t n, std::string_view one, std::string_view many) {
      if (n > 0) lost += join({lost.empty() ? "" : ", ", std::to_string(n), n == 1 ? one : many});
    };
    add(e.missed_codes, " missed code", " missed codes");
    add(e.missing_characters, " character not in GB2312", " characters not in GB2312");
    add(e.swallowed, " control sequence that swallows text", " control sequences that swallow text");
    // A stream cannot take back what it was given.
    const std::string_view outcome = match.output.native.empty()
                                         ? ": failed (--strict), and what standard output was given stays: "
                                         : ": not converted (--strict): ";
    fail(match.input.shown, join({outcome, lost, "\n"}));
  }
  void on(const Match& match, const job_event::InvalidInput& e) {
    invalid_bytes_ += e.count;
    if (settings_.check) return audit_.invalid(match.input.shown, e.count, e.line);
    std::string_view outcome = settings_.encodings.to == OutputEncoding::utf8 ? "written as U+FFFD" : "passed through";
    if (e.refused) {
      // A stream cannot take back what it was given.
      outcome = match.output.native.empty() ? "failed, and what standard output was given stays" : "not converted";
    }
    const std::string what = join(
        {":", std::to_string(e.line), ": ", std::to_string(e.count), e.count == 1 ? " byte" : " bytes", " not valid ",
         name_of(read_as_.value_or(settings_.encodings.from)), " (the first on this line); ", outcome, "\n"});
    if (e.refused) {
      fail(match.input.shown, what);
    } else if (!settings_.quiet && notice_shown(match)) {
      say(match.input.shown, what);
    }
  }
  void on(const Match& match, const job_event::ReadFailed& e) {
    fail(match.input.shown,
         join({": cannot be read: ", e.reason.empty() ? job_event::changed_while_read : std::string_view(e.reason),
               "\n"}));
  }
  void on(const Match& match, const job_event::WriteFailed& e) {
    // A check writes no output to name.
    if (e.out_of_memory && settings_.check) return fail(match.input.shown, ": not enough memory to check it\n");
    if (e.out_of_memory) return fail(match.output.shown, ": cannot be written: not enough memory\n");
    if (!e.reason.empty()) return fail(match.output.shown, join({": cannot be written: ", e.reason, "\n"}));
    fail(match.output.shown, ": cannot be written (a write error, the disk full, a size limit, or no memory)\n");
  }
  void on(const Match& match, const job_event::CannotMakeFolder& e) {
    const std::string& shown = match.output.shown;
    fail(shown.substr(0, host::prefix_length(shown)), join({": cannot make this folder: ", e.reason, "\n"}));
  }
  void on(const Match& /*match*/, const job_event::CannotRemove& e) {
    say(e.temporary, ": cannot remove this temporary file\n");
  }
  void on(const Match& match, const job_event::Converted& /*e*/) {
    ++converted_;
    if (settings_.verbose && settings_.check) say(match.input.shown, ": checked\n");
    if (settings_.verbose && !settings_.check) {
      say(match.input.shown, join({": converted into ", shown_output(match), "\n"}));
    }
  }

  // True while fewer notices of this input than --max-notices have been
  // shown; the rest are counted, and told in one line after the input.
  bool notice_shown(const Match& match) {
    if (!settings_.max_notices || notices_shown_ < *settings_.max_notices) {
      ++notices_shown_;
      return true;
    }
    if (notices_hidden_++ == 0) hidden_in_ = match.input.shown;
    return false;
  }
  // Told without allocating: memory may be what the report lacked.
  void end_of_input() {
    char what[512];
    if (settings_.check && !audit_.end_of_input() && !audit_unwritten_) {
      audit_unwritten_ = true;
      const std::string_view reason = audit_.write_failure();
      if (reason.empty()) {
        fail("standard output", ": cannot be written (a write error, the disk full, a size limit, or no memory)\n");
      } else {
        std::snprintf(what, sizeof what, ": cannot be written: %.*s\n", static_cast<int>(reason.size()), reason.data());
        fail("standard output", what);
      }
    }
    if (notices_hidden_ > 0) {
      std::snprintf(what, sizeof what, ": %llu %s not shown\n", static_cast<unsigned long long>(notices_hidden_),
                    notices_hidden_ == 1 ? "more notice" : "more notices");
      say(hidden_in_, what);
    }
    notices_shown_ = notices_hidden_ = 0;
    read_as_.reset();
  }
  void say(std::string_view path, std::string_view what) {
    flush();
    progress_.clear();
    message::line("kelsor: ", path, what);
  }

  // The notices of one block go out in one write, at the block's end or
  // before any other message, in the order they came.
  void hold(std::string_view path, std::string_view what) {
    if (!held_.hold(join({"kelsor: ", message::shown(path), what}))) say(path, what);
  }
  void flush() { held_.flush(); }

  // The white square in the messages' encoding: UTF-8 in a UTF-8 locale or
  // beside UTF-8 outputs, the outputs' GB2312 otherwise (the C locale).
  [[nodiscard]] std::string_view white_square() const {
    return utf8_messages_ || settings_.encodings.to == OutputEncoding::utf8 ? "\xE2\x96\xA1" : "\xA1\xF5";
  }

  [[nodiscard]] std::string shown_output(const Match& match) const {
    return settings_.to_stdout ? std::string("standard output") : message::shown(match.output.shown);
  }

  const Settings& settings_;
  bool utf8_messages_ = host::messages_in_utf8();
  ProgressLine progress_;
  message::HeldLines held_{[this] { progress_.clear(); }};  // after progress_, which it clears
  std::size_t files_done_ = 0;
  std::uint64_t bytes_done_ = 0;
  unsigned long converted_ = 0, refused_ = 0, failed_ = 0, missed_ = 0;
  unsigned long lacking_ = 0;          // characters GB2312 lacks, apart from the codes missing from the table
  std::uint64_t invalid_bytes_ = 0;    // not valid in the input encoding
  unsigned long swallowed_ = 0;        // control sequences that swallowed text
  std::uint64_t swallowed_bytes_ = 0;  // what they swallowed
  Audit audit_;                        // what --check finds
  bool audit_unwritten_ = false;       // standard output would not take it
  std::uint64_t notices_shown_ = 0, notices_hidden_ = 0;  // of the current input
  std::string hidden_in_;                                 // the input whose notices are hidden
  unsigned long skipped_ = 0;                             // inputs skipped as binary
  unsigned long links_ = 0;                               // links skipped in a tree walked without -L
  unsigned long skipped_by_name_ = 0;                     // skip-listed files a walk or a pattern found
  std::optional<InputEncoding> read_as_;                  // with -f auto, what the current input is read as
};

}  // namespace kelsor
