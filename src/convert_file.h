/// Converting one file through the byte seam: the source read in blocks,
/// converted and written in order, the sink closed. Small inputs are
/// converted here in buffers allocated once per run; large ones go to the
/// threaded block pipeline. Bytes and missed codes are always those of one
/// converter fed the whole input.
#pragma once

#include <memory>

#include "byte_seam.h"
#include "converter.h"

namespace kelsor {

class FileConverter {
 public:
  FileConverter();

  /// Converts all of `source` into `sink`, then closes `sink` (also after a
  /// failure). Missed codes are reported in input order from the calling
  /// thread. A failed read, write or close gives its result, never `done`.
  ConvertResult convert_file(const ByteSource& source, ByteSink& sink, const Converter::MissedCode& on_missed_code);

 private:
  ConvertResult convert_serial(const ByteSource& source, ByteSink& sink, const Converter::MissedCode& on_missed_code);

  std::unique_ptr<unsigned char[]> in_;
  std::unique_ptr<unsigned char[]> out_;
};

}  // namespace kelsor
