#include "job.h"

#include <cstdio>

namespace kelsor {
namespace {

void report_missed_code(int code) {
  std::fprintf(stderr, "Find a missed Chinese character, the code of \\HZ is: %4d .\n", code);
}

}  // namespace

bool open_job_files(const Match& match, host::File& in_file, host::File& out_file) {
  in_file = host::File::open_input(match.input_path);
  if (!in_file.is_open()) {
    std::fprintf(stderr, "Cannot open in_file: %s\n", match.input_path.c_str());
    return false;
  }
  // Opening the output empties it: when it is the input under another name
  // (a link, or a file system that ignores case), that would destroy it.
  const auto in_id = in_file.identity();
  const auto out_id = host::identity_of(match.output_path);
  if (!(in_id && out_id && *in_id == *out_id)) out_file = host::File::open_output(match.output_path);
  if (!out_file.is_open()) {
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
  host::File out_file;
  if (!open_job_files(match, in_file, out_file)) return;
  std::fprintf(stderr, "Reformating: %s \n", match.input_path.c_str());
  record.produced_outputs.insert(match.output_path);

  const ConvertResult result = converter.convert_file(in_file, out_file, report_missed_code);
  in_file.close();
  if (result == ConvertResult::done) return;
  // An incomplete output must not pass for a converted file.
  host::remove_file(match.output_path);
  record.io_failed = true;
  if (result == ConvertResult::read_failed) {
    std::fprintf(stderr, "Cannot read in_file: %s\n", match.input_path.c_str());
  } else {
    std::fprintf(stderr, "Cannot write out_file: %s\n", match.output_path.c_str());
  }
}

}  // namespace kelsor
