#include "convert_file.h"

#include <new>

namespace kelsor {

bool FileConverter::prepare(const ByteSource& source, Converter::MissedCode on_missed_code) {
  source_ = nullptr;
  pipeline_.reset();
  try {
    // Blocks that stay in the processor's cache between the read, the
    // conversion and the write; the memory used is the same for any file.
    if (!in_) in_ = std::make_unique<unsigned char[]>(block_size);
    if (!out_) out_ = std::make_unique<unsigned char[]>(block_output_bound);
    on_missed_code_ = std::move(on_missed_code);
    if (source.size() >= threaded_from && source.size() != ByteSource::unknown_size)
      pipeline_ = BlockPipeline::start(source, on_missed_code_);
  } catch (const std::bad_alloc&) {
    pipeline_.reset();
    return false;
  }
  source_ = &source;
  return true;
}

ConvertResult FileConverter::convert_stream(ByteSink& sink) {
  Converter converter(on_missed_code_);
  for (std::uint64_t offset = 0;; offset += block_size) {
    const std::ptrdiff_t got = source_->read_at({in_.get(), block_size}, offset);
    if (got < 0) return ConvertResult::read_failed;
    const auto length = static_cast<std::size_t>(got);
    std::size_t produced = converter.feed({in_.get(), length}, out_.get());
    if (length < block_size) produced += converter.finish(out_.get() + produced);
    if (!sink.write_all({out_.get(), produced})) return ConvertResult::write_failed;
    if (length < block_size) return ConvertResult::done;
  }
}

ConvertResult FileConverter::convert_serial(ByteSink& sink) {
  Converter converter(on_missed_code_);
  const std::uint64_t size = source_->size();
  std::uint64_t offset = 0;
  do {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, size - offset));
    // A read that comes back short met an input cut since it was opened.
    const std::ptrdiff_t got = source_->read_at({in_.get(), length}, offset);
    if (got < 0 || static_cast<std::size_t>(got) != length) return ConvertResult::read_failed;
    offset += length;
    std::size_t produced = converter.feed({in_.get(), length}, out_.get());
    if (offset == size) produced += converter.finish(out_.get() + produced);
    if (!sink.write_all({out_.get(), produced})) return ConvertResult::write_failed;
  } while (offset < size);
  return ConvertResult::done;
}

ConvertResult FileConverter::convert(ByteSink& sink) {
  if (source_->size() == ByteSource::unknown_size) return convert_stream(sink);
  if (source_->size() == 0) {
    // Some files say they are empty and are not (those of /proc): one read
    // tells, and such an input is not what it said it was.
    unsigned char probe = 0;
    if (source_->read_at({&probe, 1}, 0) != 0) return ConvertResult::read_failed;
  }
  ConvertResult result = ConvertResult::done;
  if (pipeline_) {
    result = pipeline_->run(sink);
    pipeline_.reset();  // its threads are done with the sink before it closes
  } else {
    result = convert_serial(sink);
  }
  if (result == ConvertResult::done && !source_->unchanged_since_open()) result = ConvertResult::read_failed;
  return result;
}

void FileConverter::release() {
  pipeline_.reset();
  source_ = nullptr;
}

ConvertResult FileConverter::convert_prepared(ByteSink& sink) {
  const ConvertResult result = convert(sink);
  release();
  if (!sink.close() && result == ConvertResult::done) return ConvertResult::write_failed;
  return result;
}

ConvertResult FileConverter::convert_file(const ByteSource& source, ByteSink& sink,
                                          Converter::MissedCode on_missed_code) {
  if (!prepare(source, std::move(on_missed_code))) {
    sink.close();
    return ConvertResult::write_failed;
  }
  return convert_prepared(sink);
}

}  // namespace kelsor
