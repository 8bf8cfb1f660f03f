#include "job.h"

#include <cstdio>
#include <new>

#include "messages.h"

namespace kelsor {
namespace {

void report_missed_code(int code) {
  std::fprintf(stderr, "Find a missed Chinese character, the code of \\HZ is: %4d .\n", code);
}

// Ends a conversion that did not complete: what stood at the output's name
// stays as it was, and only this run's temporary file goes.
void report_failure(const Match& match, ConvertResult result, host::PendingOutput* output, RunRecord& record) {
  record.io_failed = true;
  if (result == ConvertResult::read_failed) {
    message::line("Cannot read in_file: ", match.input.shown);
  } else {
    message::line("Cannot write out_file: ", match.output.shown);
  }
  if (output != nullptr && !output->discard()) {
    const std::string& shown = match.output.shown;
    message::line("Cannot remove temporary file: ",
                  shown.substr(0, host::prefix_length(shown)).append(output->temporary_name()));
  }
}

}  // namespace

bool open_input_checking_output(const Match& match, host::File& in_file) {
  in_file = host::File::open_input(match.input.native);
  if (!in_file.is_open()) {
    message::line("Cannot open in_file: ", match.input.shown);
    return false;
  }
  // Nothing is written through the output's name: a link, FIFO, device or
  // directory there is refused, and so is the input itself under another
  // name (a hard link, or a file system that ignores case).
  const auto in_id = in_file.identity();
  const auto out_id = host::identity_of(match.output.native);
  if (!host::may_replace(match.output.native) || (in_id && out_id && *in_id == *out_id)) {
    message::line("Cannot open out_file: ", match.output.shown);
    in_file.close();
    return false;
  }
  return true;
}

void convert_match(const Match& match, RunRecord& record, FileConverter& converter) {
  const std::string produced_key = host::file_name_key(match.output.native);
  if (record.produced_outputs.contains(produced_key)) {
    message::line("File: ", match.output.shown, " has existed.\n");
    return;
  }
  host::File in_file;
  if (!open_input_checking_output(match, in_file)) return;

  // Threads and buffers first, so that a shortage ends this file only,
  // before anything is created.
  if (!converter.prepare(in_file, report_missed_code)) {
    message::line("Reformating: ", match.input.shown, " \n");
    report_failure(match, ConvertResult::write_failed, nullptr, record);
    return;
  }
  try {
    host::PendingOutput output(match.output.native, in_file.mode());
    if (!output.is_open()) {
      converter.release();
      message::line("Cannot open out_file: ", match.output.shown);
      return;
    }
    message::line("Reformating: ", match.input.shown, " \n");
    record.produced_outputs.insert(produced_key);

    ConvertResult result = converter.convert_prepared(output);
    in_file.close();
    if (result == ConvertResult::done && !output.commit()) result = ConvertResult::write_failed;
    if (result != ConvertResult::done) report_failure(match, result, &output, record);
  } catch (const std::bad_alloc&) {
    // The pending output removed itself on the way out.
    converter.release();
    report_failure(match, ConvertResult::write_failed, nullptr, record);
  }
}

}  // namespace kelsor
