#include "job.h"

#include <cstdio>
#include <memory>

#include "converter.h"

namespace kelsor {
namespace {

// Large blocks keep the system calls few; the memory used is the same for
// a file of any size.
constexpr std::size_t in_block = 256 * 1024;

void report_missed_code(int code) {
  std::fprintf(stderr, "Find a missed Chinese character, the code of \\HZ is: %4d .\n", code);
}

}  // namespace

int OpenFile(RunState& run, host::File& in_file, host::File& out_file) {
  in_file = host::File::open_input(run.in_name);
  if (!in_file.is_open()) {
    std::fprintf(stderr, "Cannot open in_file: %s\n", run.in_name.c_str());
    return 0;
  }
  // Opening the output empties it: when it is the input under another name
  // (a link, or a file system that ignores case), that would destroy it.
  const auto in_id = in_file.identity();
  const auto out_id = host::identity_of(run.out_name);
  if (!(in_id && out_id && *in_id == *out_id)) out_file = host::File::open_output(run.out_name);
  if (!out_file.is_open()) {
    std::fprintf(stderr, "Cannot open out_file: %s\n", run.out_name.c_str());
    in_file.close();
    return 0;
  }
  return 1;
}

ConvertResult Kelsor(host::File& in_file, host::File& out_file) {
  Converter converter(report_missed_code);
  const std::size_t out_block = Converter::max_output(in_block) + Converter::max_finish_output;
  const auto in_buf = std::make_unique<unsigned char[]>(in_block);
  const auto out_buf = std::make_unique<unsigned char[]>(out_block);
  for (;;) {
    const std::ptrdiff_t n = in_file.read({in_buf.get(), in_block});
    if (n < 0) return ConvertResult::read_failed;
    std::size_t produced = 0;
    if (n == 0) {
      produced = converter.finish(out_buf.get());
    } else {
      produced = converter.feed({in_buf.get(), static_cast<std::size_t>(n)}, out_buf.get());
    }
    if (!out_file.write_all({out_buf.get(), produced})) return ConvertResult::write_failed;
    if (n == 0) return ConvertResult::done;
  }
}

int ReFormat(RunState& run) {
  run.ext_name.clear();
  run.in_name = run.in_path + run.ff_name;
  run.name = run.ff_name.substr(0, run.ff_name.find('.'));
  if (run.out_flag == 1) run.out_name = run.out_path + run.name;
  run.out_name += ".NEW";

  if (run.file_name.contains(run.out_name)) {
    std::fprintf(stderr, "File: %s has existed.\n", run.out_name.c_str());
    return 0;
  }

  host::File in_file;
  host::File out_file;
  if (OpenFile(run, in_file, out_file) == 1) {
    std::fprintf(stderr, "Reformating: %s \n", run.in_name.c_str());
    run.file_name.insert(run.out_name);

    ConvertResult result = Kelsor(in_file, out_file);
    in_file.close();
    if (!out_file.close() && result == ConvertResult::done) result = ConvertResult::write_failed;
    if (result != ConvertResult::done) {
      // An incomplete output must not pass for a converted file.
      host::remove_file(run.out_name);
      run.io_failed = true;
      if (result == ConvertResult::read_failed) {
        std::fprintf(stderr, "Cannot read in_file: %s\n", run.in_name.c_str());
      } else {
        std::fprintf(stderr, "Cannot write out_file: %s\n", run.out_name.c_str());
      }
    }
  }
  return 1;
}

}  // namespace kelsor
