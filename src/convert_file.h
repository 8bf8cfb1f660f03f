/// Converting one file through the byte seam: the source read in blocks,
/// converted and written in order, the sink closed. Small inputs are
/// converted here in buffers allocated once per run; large ones go to the
/// threaded block pipeline. Bytes and missed codes are always those of one
/// converter fed the whole input, and the input is read as it was when it
/// was opened: one that changes meanwhile fails to read.
#pragma once

#include <memory>

#include "block_pipeline.h"
#include "byte_seam.h"
#include "converter.h"

namespace kelsor {

class FileConverter {
 public:
  /// Obtains what converting `source` needs: the buffers, and for a large
  /// input the threads (without them it is converted on the calling thread).
  /// False when memory cannot be had; nothing is then prepared.
  bool prepare(const ByteSource& source, Converter::MissedCode on_missed_code);

  /// Converts the prepared source into `sink`, then closes `sink` (also
  /// after a failure). Missed codes are reported in input order from the
  /// calling thread. A failed read, write or close gives its result, never
  /// `done`.
  ConvertResult convert_prepared(ByteSink& sink);

  /// Gives back what prepare() obtained, when the conversion will not run.
  void release();

  /// prepare() and convert_prepared() in one; a failure to prepare is a
  /// failure to write.
  ConvertResult convert_file(const ByteSource& source, ByteSink& sink, Converter::MissedCode on_missed_code);

 private:
  ConvertResult convert_serial(ByteSink& sink);
  ConvertResult convert_stream(ByteSink& sink);
  ConvertResult convert(ByteSink& sink);

  const ByteSource* source_ = nullptr;
  Converter::MissedCode on_missed_code_;
  std::unique_ptr<BlockPipeline> pipeline_;
  std::unique_ptr<unsigned char[]> in_;
  std::unique_ptr<unsigned char[]> out_;
};

}  // namespace kelsor
