#include "file/block_pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "file/line_counter.h"
#include "host/host.h"

namespace kelsor {
namespace {

constexpr std::size_t writer_slots = 2;

// A block's head is converted in steps, and where the block's converter
// stands at rest after a step is kept: a block whose start was guessed
// wrong (inside a sequence, or a character cut in two) can then take the
// true state through its head only, up to a point where both are at rest,
// and keep its own result from there on.
constexpr std::size_t head_step = 8;
constexpr std::size_t head_span = 64 * head_step;

}  // namespace

// Block k goes through slot k % slots, the slot's round k / slots. A slot's
// progress only grows: it is free for round r at 3r + 1 (0 before the run
// starts), converted at 3r + 2, committed at 3r + 3, and written, free for
// the next round, at 3r + 4. Each step is one thread's: a worker's, the
// committer's, the writer's.
struct BlockPipeline::Slot {
  unsigned char* in = nullptr;   // pipeline_block_size bytes, of the run's BlockBuffers
  unsigned char* out = nullptr;  // output_bound(pipeline_block_size) bytes
  std::uint64_t offset = 0;
  std::size_t length = 0;  // of the block as the input was opened
  bool read_failed = false;
  bool out_of_memory = false;  // its conversion could not keep its missed codes
  std::size_t produced = 0;
  std::vector<std::pair<TextNotice, std::uint64_t>> missed;  // notices and the input positions they concern
  std::uint64_t invalid = 0;                                 // bytes not valid in the input encoding
  std::uint64_t line_ends = 0;                               // of the block alone, counted when lines are
  std::optional<SelectedConverter> end_state;                // the converter after the block, as converted
  struct RestPoint {
    std::size_t consumed;  // bytes of the block
    std::size_t produced;  // bytes of output up to there
    std::size_t notices;   // of `missed`, up to there
    std::uint64_t invalid;
  };
  std::vector<RestPoint> rest_points;  // in the head, in order

  std::atomic<std::uint64_t> progress{0};
  std::atomic<unsigned> sleepers{0};  // threads asleep on `wakes`, or about to be
  std::condition_variable wakes;      // with the pipeline's sleep_lock_
};

class BlockPipeline::State {
 public:
  State(const ByteSource& source, const Encodings& encodings, const NoticeAt& report, bool count_lines,
        const std::function<void(std::uint64_t)>& progress, unsigned workers, std::vector<BlockBuffers>& buffers)
      : source_(source),
        encodings_(encodings),
        report_(report),
        count_lines_(count_lines),
        progress_(progress),
        carried_(encodings, [this](TextNotice notice) { report_at(notice, carried_.notice_position()); }),
        worker_count_(workers),
        slots_(std::make_unique<Slot[]>(slot_count())),
        blocks_((source.size() + pipeline_block_size - 1) / pipeline_block_size) {
    if (buffers.size() < slot_count()) buffers.resize(slot_count());
    for (std::size_t i = 0; i < slot_count(); ++i) {
      if (!buffers[i].in) buffers[i].in = allocate_block_buffer(pipeline_block_size);
      if (!buffers[i].out) buffers[i].out = allocate_block_buffer(output_bound(pipeline_block_size));
      slots_[i].in = buffers[i].in.get();
      slots_[i].out = buffers[i].out.get();
    }
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // False when the threads cannot be had; those started are stopped again.
  bool start_threads() {
    try {
      threads_.reserve(worker_count_ + 1);
      threads_.push_back(host::start_thread([this] { write_blocks(); }));
      for (unsigned i = 0; i < worker_count_; ++i) threads_.push_back(host::start_thread([this] { convert_blocks(); }));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  ~State() {
    stopping_.store(true);
    // Between a sleeper's look at stopping_ and its sleep.
    { const std::lock_guard hold(sleep_lock_); }
    for (std::size_t i = 0; i < slot_count(); ++i) slots_[i].wakes.notify_all();
    stops_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  [[nodiscard]] std::uint64_t invalid_count() const { return invalid_count_; }

  ConvertResult run(ByteSink& sink) {
    sink_ = &sink;  // seen by the writer after a block is committed
    for (std::size_t i = 0; i < slot_count(); ++i) advance(slots_[i], 1);
    for (std::uint64_t k = 0; k < blocks_; ++k) {
      Slot& slot = slot_of(k);
      wait_for(slot, converted(k));
      if (write_failed_.load()) return ConvertResult::write_failed;
      if (slot.read_failed) return ConvertResult::read_failed;
      if (slot.out_of_memory) return ConvertResult::out_of_memory;
      commit(slot);
      advance(slot, converted(k) + 1);
    }
    return finish();
  }

 private:
  // Every worker busy and one block ahead, with slots besides for the writer,
  // so that the next block never waits for the one just committed.
  [[nodiscard]] std::size_t slot_count() const { return std::size_t{worker_count_} + 1 + writer_slots; }
  Slot& slot_of(std::uint64_t block) { return slots_[block % slot_count()]; }
  // The progress of block k's slot once k is converted.
  [[nodiscard]] std::uint64_t converted(std::uint64_t block) const { return 3 * (block / slot_count()) + 2; }

  // Waits for the slot's progress to reach `at`; false when the pipeline
  // stops first.
  bool wait_for(Slot& slot, std::uint64_t at) {
    // Blocks take long enough that looking again before sleeping, as
    // measured, wins nothing.
    if (slot.progress.load(std::memory_order_acquire) >= at) return true;
    std::unique_lock hold(sleep_lock_);
    // Counted before the progress is looked at, so that advance() sees a
    // sleeper or the sleeper sees the progress.
    slot.sleepers.fetch_add(1);
    slot.wakes.wait(hold, [&] { return stopping_.load() || slot.progress.load() >= at; });
    slot.sleepers.fetch_sub(1);
    return slot.progress.load() >= at;
  }

  // The slot's next step, made known to a thread that waits for it.
  void advance(Slot& slot, std::uint64_t to) {
    slot.progress.store(to);
    if (slot.sleepers.load() != 0) {
      {
        // Between the sleeper's look at the progress and its sleep.
        const std::lock_guard hold(sleep_lock_);
      }
      slot.wakes.notify_all();
    }
  }

  // A worker's: takes the next block not taken, reads it once its slot is
  // free, and converts it from a fresh converter.
  void convert_blocks() {
    for (;;) {
      const std::uint64_t k = next_block_.fetch_add(1, std::memory_order_relaxed);
      if (k >= blocks_) return idle_until_stopped();
      Slot& slot = slot_of(k);
      if (!wait_for(slot, converted(k) - 1)) return;
      slot.offset = k * pipeline_block_size;
      slot.length =
          static_cast<std::size_t>(std::min<std::uint64_t>(pipeline_block_size, source_.size() - slot.offset));
      convert(slot);
      advance(slot, converted(k));
    }
  }

  void convert(Slot& slot) {
    // A read that comes back short met an input cut since it was opened.
    const std::ptrdiff_t got = source_.read_at({slot.in, slot.length}, slot.offset);
    slot.read_failed = got < 0 || static_cast<std::size_t>(got) != slot.length;
    slot.missed.clear();
    slot.out_of_memory = false;
    if (!slot.read_failed) {
      // The codes a block misses are kept until it is committed; memory for
      // them may run out, which fails the file, not the run.
      try {
        convert_fresh(slot);
      } catch (const std::bad_alloc&) {
        slot.out_of_memory = true;
      }
    }
  }

  void convert_fresh(Slot& slot) {
    SelectedConverter converter(encodings_);
    converter.set_report(
        [&slot, &converter](TextNotice notice) { slot.missed.emplace_back(notice, converter.notice_position()); });
    converter.set_position(slot.offset);
    slot.rest_points.clear();
    slot.invalid = 0;
    std::size_t fed = 0;
    std::size_t produced = 0;
    const std::size_t head = std::min(slot.length, head_span);
    while (fed < head) {
      const std::size_t n = std::min(head_step, head - fed);
      produced += converter.feed({slot.in + fed, n}, slot.out + produced);
      fed += n;
      slot.invalid += converter.take_invalid_count();
      if (converter.at_rest()) slot.rest_points.push_back({fed, produced, slot.missed.size(), slot.invalid});
    }
    produced += converter.feed({slot.in + fed, slot.length - fed}, slot.out + produced);
    slot.invalid += converter.take_invalid_count();
    slot.produced = produced;
    if (count_lines_) {
      slot.line_ends = LineCounter::line_ends(slot.in, slot.in + slot.length);
    }
    converter.set_report({});
    slot.end_state = std::move(converter);
  }

  // The writer's: each block once committed, in order, with one write;
  // after a failed write the rest are only passed over.
  void write_blocks() {
    for (std::uint64_t k = 0; k < blocks_; ++k) {
      Slot& slot = slot_of(k);
      if (!wait_for(slot, converted(k) + 1)) return;
      if (!write_failed_.load(std::memory_order_relaxed) && !sink_->write_all({slot.out, slot.produced})) {
        write_failed_.store(true);
      }
      advance(slot, converted(k) + 2);
    }
    idle_until_stopped();
  }

  // A thread done with its blocks ends only when the pipeline stops: the
  // writer may end the process (its reader gone from a pipe), and threads
  // that ended without being joined would then be left behind.
  void idle_until_stopped() {
    std::unique_lock hold(sleep_lock_);
    stops_.wait(hold, [&] { return stopping_.load(); });
  }

  // Takes the next block in input order, for the writer.
  void commit(Slot& slot) {
    if (count_lines_) lines_.begin_block(slot.in, slot.length, slot.offset);
    if (carried_.at_rest()) {
      take_from(slot, Slot::RestPoint{0, 0, 0, 0});
    } else {
      // The block began inside a sequence, an escape or a character: its own
      // start was a guess. The true state takes its head up to where both
      // are at rest, or the whole block.
      convert_again(slot);
    }
    slot.end_state.reset();
    if (count_lines_) lines_.end_block(slot.line_ends);
    if (progress_) progress_(slot.offset + slot.length);
  }

  // Keeps the block's own result from `from` on, with its converter.
  void take_from(Slot& slot, const Slot::RestPoint& from) {
    for (std::size_t i = from.notices; i < slot.missed.size(); ++i) {
      report_at(slot.missed[i].first, slot.missed[i].second);
    }
    invalid_count_ += slot.invalid - from.invalid;
    carried_ = std::move(*slot.end_state);
    carried_.set_report([this](TextNotice notice) { report_at(notice, carried_.notice_position()); });
  }

  void convert_again(Slot& slot) {
    unsigned char* const head_out = head_out_.data();
    std::size_t made = 0;
    std::size_t fed = 0;
    auto point = slot.rest_points.begin();
    const std::size_t head = std::min(slot.length, head_span);
    while (fed < head) {
      // The worker's steps, so that the positions compare.
      const std::size_t n = std::min(head_step, head - fed);
      made += carried_.feed({slot.in + fed, n}, head_out + made);
      fed += n;
      invalid_count_ += carried_.take_invalid_count();
      while (point != slot.rest_points.end() && point->consumed < fed) ++point;
      if (point != slot.rest_points.end() && point->consumed == fed && carried_.at_rest()) {
        const std::size_t tail = slot.produced - point->produced;
        std::memmove(slot.out + made, slot.out + point->produced, tail);
        std::memcpy(slot.out, head_out, made);
        slot.produced = made + tail;
        take_from(slot, *point);
        return;
      }
    }
    std::memcpy(slot.out, head_out, made);
    slot.produced = made + carried_.feed({slot.in + fed, slot.length - fed}, slot.out + made);
    invalid_count_ += carried_.take_invalid_count();
  }

  // Waits for every write, then writes what the end of input resolves.
  ConvertResult finish() {
    if (blocks_ > 0) wait_for(slot_of(blocks_ - 1), converted(blocks_ - 1) + 2);
    if (write_failed_.load()) return ConvertResult::write_failed;
    unsigned char tail[SelectedConverter::max_finish_output];
    const std::size_t n = carried_.finish(tail);
    invalid_count_ += carried_.take_invalid_count();
    return sink_->write_all({tail, n}) ? ConvertResult::done : ConvertResult::write_failed;
  }

  void report_at(TextNotice notice, std::uint64_t position) {
    report_(notice, count_lines_ ? lines_.line_of_notice(notice, position) : 0);
  }

  const ByteSource& source_;
  ByteSink* sink_ = nullptr;  // set by run(), before any block is committed
  Encodings encodings_;
  std::uint64_t invalid_count_ = 0;  // of the blocks committed
  const NoticeAt& report_;
  bool count_lines_;
  const std::function<void(std::uint64_t)>& progress_;
  LineCounter lines_;          // up to the block being committed
  SelectedConverter carried_;  // the true state where the next block to commit begins
  // A head converted again; every byte of it is written before it is read.
  std::array<unsigned char, SelectedConverter::max_output(head_span) + SelectedConverter::max_finish_output> head_out_;

  unsigned worker_count_;
  std::unique_ptr<Slot[]> slots_;
  std::uint64_t blocks_;
  std::atomic<std::uint64_t> next_block_{0};  // the next block a worker takes
  std::atomic<bool> write_failed_{false};     // set by the writer only
  std::atomic<bool> stopping_{false};
  std::mutex sleep_lock_;  // for the slots' `wakes` and stops_
  std::condition_variable stops_;
  // Last, so that they end before what they work on goes.
  std::vector<std::thread> threads_;
};

BlockPipeline::BlockPipeline(std::unique_ptr<State> state) : state_(std::move(state)) {}

BlockPipeline::~BlockPipeline() = default;

std::unique_ptr<BlockPipeline> BlockPipeline::start(const ByteSource& source, const Encodings& encodings,
                                                    const NoticeAt& report, bool count_lines,
                                                    const std::function<void(std::uint64_t)>& progress,
                                                    unsigned workers, std::vector<BlockBuffers>& buffers) {
  auto state = std::make_unique<State>(source, encodings, report, count_lines, progress, workers, buffers);
  if (!state->start_threads()) return nullptr;
  return std::unique_ptr<BlockPipeline>(new BlockPipeline(std::move(state)));
}

ConvertResult BlockPipeline::run(ByteSink& sink) { return state_->run(sink); }

std::uint64_t BlockPipeline::invalid_count() const { return state_->invalid_count(); }

}  // namespace kelsor
