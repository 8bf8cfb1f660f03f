/// Conversion of a large input on several threads. Blocks are converted
/// side by side, each from a fresh converter, and taken in order: a block's
/// result stands when the block before it ended at rest, and is converted
/// again from the carried state when it did not. Bytes and messages are the
/// same as from one converter fed the whole input.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "file/block_sizes.h"
#include "host/byte_io.h"
#include "text/encodings.h"
#include "text/notice.h"
#include "text/selected_converter.h"

namespace kelsor {

/// A block's input and output room, allocated for a run's first large
/// input and kept for the next ones; never cleared, as every byte is written
/// before it is read.
struct BlockBuffers {
  BlockBuffer in;   // pipeline_block_size bytes
  BlockBuffer out;  // output_bound(pipeline_block_size) bytes
};

class BlockPipeline {
 public:
  /// Starts `workers` converting threads and a writer for converting
  /// `source`, in `buffers` (which it adds to when they are too few; they
  /// must outlive the pipeline); nothing when the threads cannot be had.
  /// Throws std::bad_alloc when memory cannot be had. With `count_lines`,
  /// notices come with their line; `progress`, when set, hears the bytes
  /// done after each block.
  static std::unique_ptr<BlockPipeline> start(const ByteSource& source, const Encodings& encodings,
                                              const NoticeAt& report, bool count_lines,
                                              const std::function<void(std::uint64_t)>& progress, unsigned workers,
                                              std::vector<BlockBuffers>& buffers);

  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;
  ~BlockPipeline();

  /// Converts the whole source into `sink` (which it does not close); notices
  /// are reported in input order from the calling thread. Once only.
  ConvertResult run(ByteSink& sink);

  /// The bytes not valid in the input encoding, of the blocks converted.
  [[nodiscard]] std::uint64_t invalid_count() const;

 private:
  struct Slot;
  class State;
  explicit BlockPipeline(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelsor
