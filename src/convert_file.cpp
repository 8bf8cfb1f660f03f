#include "convert_file.h"

#include "block_pipeline.h"

namespace kelsor {

// Blocks that stay in the processor's cache between the read, the
// conversion and the write; the memory used is the same for any file.
FileConverter::FileConverter()
    : in_(std::make_unique<unsigned char[]>(block_size)), out_(std::make_unique<unsigned char[]>(block_output_bound)) {}

ConvertResult FileConverter::convert_serial(const ByteSource& source, ByteSink& sink,
                                            const Converter::MissedCode& on_missed_code) {
  Converter converter(on_missed_code);
  for (std::uint64_t offset = 0;; offset += block_size) {
    const std::ptrdiff_t n = source.read_at({in_.get(), block_size}, offset);
    if (n < 0) return ConvertResult::read_failed;
    std::size_t produced = converter.feed({in_.get(), static_cast<std::size_t>(n)}, out_.get());
    // A short block is the last: the source fills every block it can.
    const bool last = static_cast<std::size_t>(n) < block_size;
    if (last) produced += converter.finish(out_.get() + produced);
    if (!sink.write_all({out_.get(), produced})) return ConvertResult::write_failed;
    if (last) return ConvertResult::done;
  }
}

ConvertResult FileConverter::convert_file(const ByteSource& source, ByteSink& sink,
                                          const Converter::MissedCode& on_missed_code) {
  ConvertResult result = source.size() >= threaded_from ? convert_in_blocks(source, sink, on_missed_code)
                                                        : convert_serial(source, sink, on_missed_code);
  if (!sink.close() && result == ConvertResult::done) result = ConvertResult::write_failed;
  return result;
}

}  // namespace kelsor
