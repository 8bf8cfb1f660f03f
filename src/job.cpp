#include "job.h"

#include <cstdio>
#include <new>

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
    std::fprintf(stderr, "Cannot read in_file: %s\n", match.input_path.c_str());
  } else {
    std::fprintf(stderr, "Cannot write out_file: %s\n", match.output_path.c_str());
  }
  if (output != nullptr && !output->discard()) {
    std::fprintf(stderr, "Cannot remove temporary file: %s\n", output->temporary_path().c_str());
  }
}

}  // namespace

bool open_input_checking_output(const Match& match, host::File& in_file) {
  in_file = host::File::open_input(match.input_path);
  if (!in_file.is_open()) {
    std::fprintf(stderr, "Cannot open in_file: %s\n", match.input_path.c_str());
    return false;
  }
  // Nothing is written through the output's name: a link, FIFO, device or
  // directory there is refused, and so is the input itself under another
  // name (a hard link, or a file system that ignores case).
  const auto in_id = in_file.identity();
  const auto out_id = host::identity_of(match.output_path);
  if (!host::may_replace(match.output_path) || (in_id && out_id && *in_id == *out_id)) {
    std::fprintf(stderr, "Cannot open out_file: %s\n", match.output_path.c_str());
    in_file.close();
    return false;
  }
  return true;
}

void convert_match(const Match& match, RunRecord& record, FileConverter& converter) {
  if (record.produced_outputs.contains(match.output_path)) {
    std::fprintf(stderr, "File: %s has existed.\n", match.output_path.c_str());
    return;
  }
  host::File in_file;
  if (!open_input_checking_output(match, in_file)) return;

  // Threads and buffers first, so that a shortage ends this file only,
  // before anything is created.
  if (!converter.prepare(in_file, report_missed_code)) {
    std::fprintf(stderr, "Reformating: %s \n", match.input_path.c_str());
    report_failure(match, ConvertResult::write_failed, nullptr, record);
    return;
  }
  try {
    host::PendingOutput output(match.output_path, in_file.mode());
    if (!output.is_open()) {
      converter.release();
      std::fprintf(stderr, "Cannot open out_file: %s\n", match.output_path.c_str());
      return;
    }
    std::fprintf(stderr, "Reformating: %s \n", match.input_path.c_str());
    record.produced_outputs.insert(match.output_path);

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
