#include "file/file_conversion.h"

#include <new>

#include "file/line_counter.h"

namespace kelsor {

bool FileConversion::reserve() {
  try {
    // Blocks that stay in the processor's cache between the read, the
    // conversion and the write; the memory used is the same for any file.
    if (!in_) in_ = allocate_block_buffer(block_size);
    if (!out_) out_ = allocate_block_buffer(block_output_bound);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::span<unsigned char> FileConversion::spare_buffer() {
  if (!reserve()) return {};
  return {in_.get(), block_size};
}

bool FileConversion::prepare(const ByteSource& source, NoticeAt on_notice, bool count_lines,
                             const Encodings& encodings) {
  source_ = nullptr;
  pipeline_.reset();
  invalid_ = {};
  if (!reserve()) return false;
  try {
    on_notice_ = std::move(on_notice);
    // The first invalid byte's line is kept for the one report after.
    on_text_notice_ = [this](TextNotice notice, std::uint64_t line) {
      if (notice.kind != TextNotice::Kind::invalid_input) {
        if (on_notice_) on_notice_(notice, line);
      } else if (invalid_.first_line == 0) {
        invalid_.first_line = line;
      }
    };
    count_lines_ = count_lines;
    encodings_ = encodings;
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (source.size() >= threaded_from && source.size() != ByteSource::unknown_size && pipeline_workers_ > 0) {
    // Without the threads or their blocks, the serial loop converts it in
    // the buffers it has already: a large input needs no more than a small one.
    try {
      pipeline_ = BlockPipeline::start(source, encodings_, on_text_notice_, count_lines, on_progress_,
                                       pipeline_workers_, block_buffers_);
    } catch (const std::bad_alloc&) {
      pipeline_.reset();
    }
  }
  source_ = &source;
  return true;
}

// The serial loop, over `size` bytes or, for a stream, up to its end.
ConvertResult FileConversion::convert_blocks(ByteSink& sink, std::uint64_t size) {
  const bool stream = size == ByteSource::unknown_size;
  SelectedConverter converter(encodings_);
  LineCounter lines;
  converter.set_report([&](TextNotice notice) {
    on_text_notice_(notice, count_lines_ ? lines.line_of_notice(notice, converter.notice_position()) : 0);
  });
  std::uint64_t offset = 0;
  for (;;) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, size - offset));
    const std::ptrdiff_t got = source_->read_at({in_.get(), length}, offset);
    if (got < 0) return ConvertResult::read_failed;
    // A file's read that comes back short met an input cut since it was
    // opened; a stream's ends it.
    if (!stream && static_cast<std::size_t>(got) != length) return ConvertResult::read_failed;
    const auto n = static_cast<std::size_t>(got);
    const bool last = stream ? n < block_size : offset + n == size;
    if (count_lines_) lines.begin_block(in_.get(), n, offset);
    std::size_t produced = converter.feed({in_.get(), n}, out_.get());
    if (last) produced += converter.finish(out_.get() + produced);
    if (count_lines_) lines.end_block();
    invalid_.count += converter.take_invalid_count();
    offset += n;
    if (!sink.write_all({out_.get(), produced})) return ConvertResult::write_failed;
    if (on_progress_) on_progress_(offset);
    if (last) return ConvertResult::done;
  }
}

ConvertResult FileConversion::convert(ByteSink& sink) {
  if (source_->size() == 0) {
    // Some files say they are empty and are not (those of /proc): one read
    // tells, and such an input is not what it said it was.
    unsigned char probe = 0;
    if (source_->read_at({&probe, 1}, 0) != 0) return ConvertResult::read_failed;
  }
  ConvertResult result = ConvertResult::done;
  if (pipeline_) {
    // Its threads are done with the sink before the sink closes, also when
    // a report of ours throws.
    try {
      result = pipeline_->run(sink);
      invalid_.count = pipeline_->invalid_count();
    } catch (...) {
      pipeline_.reset();
      throw;
    }
    pipeline_.reset();
  } else {
    result = convert_blocks(sink, source_->size());
  }
  if (result == ConvertResult::done && !source_->unchanged_since_open()) result = ConvertResult::read_failed;
  return result;
}

void FileConversion::release() {
  pipeline_.reset();
  source_ = nullptr;
}

ConvertResult FileConversion::convert_prepared(ByteSink& sink) {
  const ConvertResult result = convert(sink);
  release();
  if (!sink.close() && result == ConvertResult::done) return ConvertResult::write_failed;
  return result;
}

ConvertResult FileConversion::convert_file(const ByteSource& source, ByteSink& sink, NoticeAt on_notice,
                                           bool count_lines, const Encodings& encodings) {
  if (!prepare(source, std::move(on_notice), count_lines, encodings)) {
    sink.close();
    return ConvertResult::out_of_memory;
  }
  return convert_prepared(sink);
}

}  // namespace kelsor
