#include "file/block_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "file/line_counter.h"
#include "file/worker_pool.h"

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

struct BlockPipeline::Slot {
  enum class Stage { free, queued, converted, writing };

  std::unique_ptr<unsigned char[]> in = std::make_unique_for_overwrite<unsigned char[]>(pipeline_block_size);
  std::unique_ptr<unsigned char[]> out =
      std::make_unique_for_overwrite<unsigned char[]>(output_bound(pipeline_block_size));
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
  Stage stage = Stage::free;
};

class BlockPipeline::State {
 public:
  State(const ByteSource& source, const Encodings& encodings, const NoticeAt& report, bool count_lines,
        const std::function<void(std::uint64_t)>& progress, unsigned workers)
      : source_(source),
        encodings_(encodings),
        report_(report),
        count_lines_(count_lines),
        progress_(progress),
        carried_(encodings, [this](TextNotice notice) { report_at(notice, carried_.notice_position()); }),
        blocks_((source.size() + pipeline_block_size - 1) / pipeline_block_size),
        worker_count_(workers) {
    // Every worker busy and one block ahead, with slots besides for the
    // writer, so that the next block never waits for the one just committed.
    slots_.resize(workers + 1 + writer_slots);
  }

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // False when the threads cannot be had; those started are stopped again.
  bool start_threads() {
    return workers_.start(worker_count_, [this](unsigned /*thread*/, Slot* slot) { convert(*slot); }) ==
               worker_count_ &&
           writer_.start(1, [this](unsigned /*thread*/, Slot* slot) { write(*slot); }) == 1;
  }

  ~State() {
    workers_.stop();
    writer_.stop();
  }

  [[nodiscard]] std::uint64_t invalid_count() const { return invalid_count_; }

  ConvertResult run(ByteSink& sink) {
    {
      std::lock_guard lock(mutex_);
      sink_ = &sink;
    }
    std::uint64_t next_read = 0;
    std::uint64_t next_commit = 0;
    while (next_commit < blocks_) {
      // Hand out the next blocks while slots are free; workers read them.
      while (next_read < blocks_ && next_read - next_commit < slots_.size() - writer_slots) {
        if (!hand_out(next_read++)) return ConvertResult::write_failed;
      }
      Slot& slot = slots_[next_commit % slots_.size()];
      wait_converted(slot);
      if (slot.read_failed) return ConvertResult::read_failed;
      if (slot.out_of_memory) return ConvertResult::write_failed;
      commit(slot);
      ++next_commit;
    }
    return finish();
  }

 private:
  // Gives block `index` to the workers once its slot is free; false when a
  // write failed meanwhile.
  bool hand_out(std::uint64_t index) {
    Slot& slot = slots_[index % slots_.size()];
    {
      std::unique_lock lock(mutex_);
      main_wakes_.wait(lock, [&] { return write_failed_ || slot.stage == Slot::Stage::free; });
      if (write_failed_) return false;
      slot.offset = index * pipeline_block_size;
      slot.length =
          static_cast<std::size_t>(std::min<std::uint64_t>(pipeline_block_size, source_.size() - slot.offset));
      slot.stage = Slot::Stage::queued;
    }
    workers_.give(&slot);
    return true;
  }

  // A worker's: reads the block and converts it from a fresh converter.
  void convert(Slot& slot) {
    // A read that comes back short met an input cut since it was opened.
    const std::ptrdiff_t got = source_.read_at({slot.in.get(), slot.length}, slot.offset);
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
    {
      std::lock_guard lock(mutex_);
      slot.stage = Slot::Stage::converted;
    }
    main_wakes_.notify_one();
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
      produced += converter.feed({slot.in.get() + fed, n}, slot.out.get() + produced);
      fed += n;
      slot.invalid += converter.take_invalid_count();
      if (converter.at_rest()) slot.rest_points.push_back({fed, produced, slot.missed.size(), slot.invalid});
    }
    produced += converter.feed({slot.in.get() + fed, slot.length - fed}, slot.out.get() + produced);
    slot.invalid += converter.take_invalid_count();
    slot.produced = produced;
    if (count_lines_) {
      slot.line_ends = LineCounter::line_ends(slot.in.get(), slot.in.get() + slot.length);
    }
    converter.set_report({});
    slot.end_state = std::move(converter);
  }

  // The writer's: one block at a time, in the order committed.
  void write(Slot& slot) {
    // Only this thread sets write_failed_, so it may read it unlocked.
    const bool ok = write_failed_ || sink_->write_all({slot.out.get(), slot.produced});
    {
      std::lock_guard lock(mutex_);
      --unwritten_;
      slot.stage = Slot::Stage::free;
      if (!ok) write_failed_ = true;
    }
    main_wakes_.notify_one();
  }

  void wait_converted(Slot& slot) {
    std::unique_lock lock(mutex_);
    main_wakes_.wait(lock, [&] { return slot.stage == Slot::Stage::converted; });
  }

  // Takes the next block in input order and hands it to the writer.
  void commit(Slot& slot) {
    if (count_lines_) lines_.begin_block(slot.in.get(), slot.length, slot.offset);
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
    {
      std::lock_guard lock(mutex_);
      slot.stage = Slot::Stage::writing;
      ++unwritten_;
    }
    writer_.give(&slot);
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
    unsigned char head_out[SelectedConverter::max_output(head_span) + SelectedConverter::max_finish_output] = {};
    std::size_t made = 0;
    std::size_t fed = 0;
    auto point = slot.rest_points.begin();
    const std::size_t head = std::min(slot.length, head_span);
    while (fed < head) {
      // The worker's steps, so that the positions compare.
      const std::size_t n = std::min(head_step, head - fed);
      made += carried_.feed({slot.in.get() + fed, n}, head_out + made);
      fed += n;
      invalid_count_ += carried_.take_invalid_count();
      while (point != slot.rest_points.end() && point->consumed < fed) ++point;
      if (point != slot.rest_points.end() && point->consumed == fed && carried_.at_rest()) {
        const std::size_t tail = slot.produced - point->produced;
        std::memmove(slot.out.get() + made, slot.out.get() + point->produced, tail);
        std::memcpy(slot.out.get(), head_out, made);
        slot.produced = made + tail;
        take_from(slot, *point);
        return;
      }
    }
    std::memcpy(slot.out.get(), head_out, made);
    slot.produced = made + carried_.feed({slot.in.get() + fed, slot.length - fed}, slot.out.get() + made);
    invalid_count_ += carried_.take_invalid_count();
  }

  // Waits for every write, then writes what the end of input resolves.
  ConvertResult finish() {
    {
      std::unique_lock lock(mutex_);
      main_wakes_.wait(lock, [&] { return unwritten_ == 0; });
      if (write_failed_) return ConvertResult::write_failed;
    }
    unsigned char tail[SelectedConverter::max_finish_output];
    const std::size_t n = carried_.finish(tail);
    invalid_count_ += carried_.take_invalid_count();
    return sink_->write_all({tail, n}) ? ConvertResult::done : ConvertResult::write_failed;
  }

  const ByteSource& source_;
  ByteSink* sink_ = nullptr;  // set by run(), before any block is written
  void report_at(TextNotice notice, std::uint64_t position) {
    report_(notice, count_lines_ ? lines_.line_of(position) : 0);
  }

  Encodings encodings_;
  std::uint64_t invalid_count_ = 0;  // of the blocks committed
  const NoticeAt& report_;
  bool count_lines_;
  const std::function<void(std::uint64_t)>& progress_;
  LineCounter lines_;          // up to the block being committed
  SelectedConverter carried_;  // the true state where the next block to commit begins

  std::vector<Slot> slots_;
  // Over the slots' stages and what follows; the committer waits on
  // main_wakes_ for a block converted or written.
  std::mutex mutex_;
  std::condition_variable main_wakes_;
  std::size_t unwritten_ = 0;  // committed, not yet written
  bool write_failed_ = false;
  std::uint64_t blocks_;
  unsigned worker_count_;
  // Last, so that their threads end before what they work on goes.
  WorkerPool<Slot*> workers_;
  WorkerPool<Slot*> writer_;  // one thread, so blocks are written in the order committed
};

BlockPipeline::BlockPipeline(std::unique_ptr<State> state) : state_(std::move(state)) {}

BlockPipeline::~BlockPipeline() = default;

std::unique_ptr<BlockPipeline> BlockPipeline::start(const ByteSource& source, const Encodings& encodings,
                                                    const NoticeAt& report, bool count_lines,
                                                    const std::function<void(std::uint64_t)>& progress,
                                                    unsigned workers) {
  auto state = std::make_unique<State>(source, encodings, report, count_lines, progress, workers);
  if (!state->start_threads()) return nullptr;
  return std::unique_ptr<BlockPipeline>(new BlockPipeline(std::move(state)));
}

ConvertResult BlockPipeline::run(ByteSink& sink) { return state_->run(sink); }

std::uint64_t BlockPipeline::invalid_count() const { return state_->invalid_count(); }

}  // namespace kelsor
