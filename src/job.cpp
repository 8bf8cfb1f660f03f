#include "job.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "converter.h"

namespace kelsor {
namespace {

// Blocks that stay in the processor's cache between the read, the
// conversion and the write; the memory used is the same for any file.
constexpr std::size_t in_block = std::size_t{128} * 1024;
constexpr std::size_t out_block = Converter::max_output(in_block) + Converter::max_finish_output;

// From this input size on, the output is written by a second thread while
// the next block is converted; below it a thread costs more than it saves.
constexpr std::uint64_t pipelined_from = std::uint64_t{4} * 1024 * 1024;
constexpr std::size_t pipeline_depth = 4;

void report_missed_code(int code) {
  std::fprintf(stderr, "Find a missed Chinese character, the code of \\HZ is: %4d .\n", code);
}

// The buffers of every job of the run, allocated once.
struct Buffers {
  std::unique_ptr<unsigned char[]> in = std::make_unique<unsigned char[]>(in_block);
  std::vector<std::unique_ptr<unsigned char[]>> out;
  Buffers() {
    for (std::size_t i = 0; i < pipeline_depth; ++i) out.push_back(std::make_unique<unsigned char[]>(out_block));
  }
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
    const std::size_t produced = convert_block(converter, b.in.get(), n, b.out[0].get());
    if (!out_file.write_all({b.out[0].get(), produced})) return ConvertResult::write_failed;
    if (n == 0) return ConvertResult::done;
  }
}

// The writer thread takes filled output buffers in order and hands them
// back; the first write error stops both sides.
class Pipeline {
 public:
  explicit Pipeline(host::File& out_file) : out_file_(out_file), writer_([this] { write_loop(); }) {}
  ~Pipeline() { finish(); }

  /// A free output buffer, or null once a write failed.
  unsigned char* acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || !free_.empty(); });
    if (failed_) return nullptr;
    unsigned char* buf = free_.back();
    free_.pop_back();
    return buf;
  }
  void submit(unsigned char* buf, std::size_t size) {
    std::lock_guard lock(mutex_);
    filled_.push_back({buf, size});
    changed_.notify_all();
  }
  /// Waits for every write; false when one failed.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    if (writer_.joinable()) writer_.join();
    return !failed_;
  }
  void init_free(std::vector<unsigned char*> bufs) { free_ = std::move(bufs); }

 private:
  struct Filled {
    unsigned char* buf;
    std::size_t size;
  };

  void write_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return closing_ || !filled_.empty(); });
      if (filled_.empty()) return;
      const Filled f = filled_.front();
      lock.unlock();
      const bool ok = out_file_.write_all({f.buf, f.size});
      lock.lock();
      filled_.erase(filled_.begin());
      free_.push_back(f.buf);
      if (!ok) {
        failed_ = true;
        filled_.clear();
      }
      changed_.notify_all();
      if (failed_) return;
    }
  }

  host::File& out_file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<unsigned char*> free_;
  std::vector<Filled> filled_;
  bool failed_ = false;
  bool closing_ = false;
  std::thread writer_;
};

ConvertResult convert_pipelined(host::File& in_file, host::File& out_file, Converter& converter) {
  Buffers& b = buffers();
  std::vector<unsigned char*> bufs;
  for (auto& o : b.out) bufs.push_back(o.get());
  Pipeline pipeline(out_file);
  pipeline.init_free(std::move(bufs));
  for (;;) {
    unsigned char* out = pipeline.acquire();
    if (out == nullptr) return ConvertResult::write_failed;
    const std::ptrdiff_t n = in_file.read({b.in.get(), in_block});
    if (n < 0) {
      pipeline.finish();
      return ConvertResult::read_failed;
    }
    pipeline.submit(out, convert_block(converter, b.in.get(), n, out));
    if (n == 0) return pipeline.finish() ? ConvertResult::done : ConvertResult::write_failed;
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
  Converter converter(report_missed_code);
  if (in_file.size_at_open() >= pipelined_from) return convert_pipelined(in_file, out_file, converter);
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
