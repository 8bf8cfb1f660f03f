#include "job.h"

#include <cstdio>
#include <memory>

#include "block_pipeline.h"
#include "converter.h"

namespace kelsor {
namespace {

// Blocks that stay in the processor's cache between the read, the
// conversion and the write; the memory used is the same for any file.
constexpr std::size_t in_block = std::size_t{128} * 1024;
constexpr std::size_t out_block = Converter::max_output(in_block) + Converter::max_finish_output;

// From this input size on, blocks are converted on several threads; below
// it threads cost more than they save.
constexpr std::uint64_t parallel_from = std::uint64_t{1} * 1024 * 1024;

void report_missed_code(int code) {
  std::fprintf(stderr, "Find a missed Chinese character, the code of \\HZ is: %4d .\n", code);
}

// The buffers of every serial job of the run, allocated once.
struct Buffers {
  std::unique_ptr<unsigned char[]> in = std::make_unique<unsigned char[]>(in_block);
  std::unique_ptr<unsigned char[]> out = std::make_unique<unsigned char[]>(out_block);
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

// Converts one block (or ends the input when `n` is 0) into `out`.
std::size_t convert_block(Converter& converter, const unsigned char* in, std::ptrdiff_t n, unsigned char* out) {
  if (n == 0) return converter.finish(out);
  return converter.feed({in, static_cast<std::size_t>(n)}, out);
}

ConvertResult convert_serial(host::File& in_file, host::File& out_file, Converter& converter) {
  Buffers& b = buffers();
  for (;;) {
    const std::ptrdiff_t n = in_file.read({b.in.get(), in_block});
    if (n < 0) return ConvertResult::read_failed;
    const std::size_t produced = convert_block(converter, b.in.get(), n, b.out.get());
    if (!out_file.write_all({b.out.get(), produced})) return ConvertResult::write_failed;
    if (n == 0) return ConvertResult::done;
  }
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
  if (in_file.size_at_open() >= parallel_from) return convert_in_blocks(in_file, out_file, report_missed_code);
  Converter converter(report_missed_code);
  return convert_serial(in_file, out_file, converter);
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
