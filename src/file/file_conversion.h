/// Converting one file through the byte seam: the source read in blocks,
/// converted and written in order, the sink closed. Small inputs are
/// converted here in buffers allocated once per run; large ones go to the
/// threaded block pipeline. Bytes and missed codes are always those of one
/// converter fed the whole input, and the input is read as it was when it
/// was opened: one that changes meanwhile fails to read.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "file/block_pipeline.h"
#include "file/block_sizes.h"
#include "host/byte_io.h"
#include "text/encodings.h"
#include "text/notice.h"

namespace kelsor {

class FileConversion {
 public:
  /// A large input is converted on `pipeline_workers` threads (besides the
  /// calling thread and a writer); with 0, every input on the calling thread.
  explicit FileConversion(unsigned pipeline_workers) : pipeline_workers_(pipeline_workers) {}

  /// Obtains what converting `source` needs: the buffers, and for a large
  /// input the threads and their blocks (without them it is converted on the
  /// calling thread). False when the buffers cannot be had; nothing is then
  /// prepared.
  /// With `count_lines`, notices come with the line they concern. Invalid
  /// input is not reported as it goes: invalid_input() reports it after.
  bool prepare(const ByteSource& source, NoticeAt on_notice, bool count_lines = false, const Encodings& encodings = {});

  /// Converts the prepared source into `sink`, then closes `sink` (also
  /// after a failure). Notices are reported in input order from the
  /// calling thread. A failed read, write or close, or memory that ran out,
  /// gives its result, never `done`.
  ConvertResult convert_prepared(ByteSink& sink);

  /// Called after each block with the bytes of the input done so far, for a
  /// progress line; empty for none.
  void set_progress(std::function<void(std::uint64_t done)> on_progress) { on_progress_ = std::move(on_progress); }

  /// Obtains the buffers every conversion here needs, once; false when
  /// memory cannot be had.
  bool reserve();

  /// The serial loop's input buffer (block_size bytes), free between
  /// conversions: for a look at an input's first bytes before it is
  /// prepared. Empty when reserve() cannot have it.
  [[nodiscard]] std::span<unsigned char> spare_buffer();

  /// Gives back what prepare() obtained, when the conversion will not run.
  void release();

  /// prepare() and convert_prepared() in one; a failure to prepare is
  /// `out_of_memory`.
  ConvertResult convert_file(const ByteSource& source, ByteSink& sink, NoticeAt on_notice, bool count_lines = false,
                             const Encodings& encodings = {});

  /// Bytes of the last conversion that are not valid in its input encoding,
  /// and the line of the first of them (0 when lines are not counted).
  struct InvalidInput {
    std::uint64_t count = 0;
    std::uint64_t first_line = 0;
  };
  [[nodiscard]] InvalidInput invalid_input() const { return invalid_; }

 private:
  ConvertResult convert_blocks(ByteSink& sink, std::uint64_t size);
  ConvertResult convert(ByteSink& sink);

  unsigned pipeline_workers_;
  const ByteSource* source_ = nullptr;
  NoticeAt on_notice_;
  NoticeAt on_text_notice_;  // on_notice_, less the invalid input it keeps
  bool count_lines_ = false;
  Encodings encodings_;
  InvalidInput invalid_;
  std::function<void(std::uint64_t)> on_progress_;
  std::vector<BlockBuffers> block_buffers_;  // the pipeline's, kept from one large input to the next
  std::unique_ptr<BlockPipeline> pipeline_;
  BlockBuffer in_;
  BlockBuffer out_;
};

}  // namespace kelsor
