#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "api/internal.h"
#include "file/block_sizes.h"
#include "file/file_conversion.h"
#include "file/line_counter.h"
#include "run/workers.h"
#include "text/encoding_guess.h"
#include "text/selected_converter.h"

namespace kelsor {

namespace {

// An input in memory, read as a file is: at offsets, on any thread.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  [[nodiscard]] std::ptrdiff_t read_at(std::span<unsigned char> buffer, std::uint64_t offset) const override {
    if (offset >= data_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(buffer.size(), data_.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer.data(), data_.data() + offset, n);
    return static_cast<std::ptrdiff_t>(n);
  }
  [[nodiscard]] std::uint64_t size() const override { return data_.size(); }
  [[nodiscard]] bool unchanged_since_open() const override { return true; }

 private:
  std::string_view data_;
};

// The output in memory the caller gave, large enough for any output.
class SpanSink final : public ByteSink {
 public:
  explicit SpanSink(std::span<char> out) : out_(out) {}
  bool write_all(std::span<const unsigned char> data) override {
    if (data.size() > out_.size() - size_) return false;
    std::memcpy(out_.data() + size_, data.data(), data.size());
    size_ += data.size();
    return true;
  }
  bool close() override { return true; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::span<char> out_;
  std::size_t size_ = 0;
};

// The output in memory. A string that cannot grow fails the write, which
// the conversion reports: memory ran out.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool write_all(std::span<const unsigned char> data) override {
    try {
      out_.append(reinterpret_cast<const char*>(data.data()), data.size());
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  bool close() override { return true; }

 private:
  std::string& out_;
};

LineEnds line_ends_of(Eol eol) {
  switch (eol) {
    case Eol::lf:
      return LineEnds::lf;
    case Eol::crlf:
      return LineEnds::crlf;
    case Eol::keep:
      break;
  }
  return LineEnds::keep;
}

InputEncoding input_encoding_of(Encoding from) {
  switch (from) {
    case Encoding::gbk:
      return InputEncoding::gbk;
    case Encoding::utf8:
      return InputEncoding::utf8;
    case Encoding::gb2312:
    case Encoding::auto_detect:  // until the input is looked at
      break;
  }
  return InputEncoding::gb2312;
}

// A notice of a converter fed here, at `line`: missed codes and missing
// characters kept in input order; of the invalid bytes, the first one's line
// only, for the one notice add_invalid() makes of them after.
void take_notice(TextNotice notice, std::uint64_t line, Report& report, std::uint64_t& first_invalid_line) {
  if (notice.kind != TextNotice::Kind::invalid_input) {
    report.notices.push_back(notice_of(notice, line));
  } else if (first_invalid_line == 0) {
    first_invalid_line = line;
  }
}

void add_invalid(Report& report, std::uint64_t count, std::uint64_t first_line, bool strict) {
  if (count == 0) return;
  report.notices.push_back({Notice::Kind::invalid_bytes, static_cast<std::int64_t>(count), first_line});
  report.invalid_bytes += count;
  if (strict) report.ok = false;
}

}  // namespace

Encodings encodings_of(const Options& options) {
  Encodings encodings;
  encodings.from = input_encoding_of(options.from);
  encodings.detect_from = options.from == Encoding::auto_detect;
  encodings.to = output_encoding_of(options.to);
  encodings.eol = line_ends_of(options.eol);
  encodings.check_gb2312 = options.strict;
  encodings.keep_lines = options.keep_lines;
  if (encodings.to == OutputEncoding::gb2312 && !options.codes.fits_gb2312()) {
    throw Error(Error::Kind::options,
                "the code table names characters GB2312 lacks: write UTF-8, or load it for GB2312");
  }
  encodings.codes = &options.codes.entries().chart;
  return encodings;
}

Encoding encoding_of(InputEncoding from) {
  switch (from) {
    case InputEncoding::gbk:
      return Encoding::gbk;
    case InputEncoding::utf8:
      return Encoding::utf8;
    case InputEncoding::gb2312:
      break;
  }
  return Encoding::gb2312;
}

Encoding choose_input_encoding(Encodings& encodings, std::string_view input) {
  if (encodings.detect_from) {
    const std::size_t head = std::min(input.size(), encoding_guess_bytes);
    encodings.from = guess_input_encoding({reinterpret_cast<const unsigned char*>(input.data()), head});
    encodings.detect_from = false;
  }
  return encoding_of(encodings.from);
}

unsigned pipeline_threads(const Options& options, const Encodings& encodings) {
  if (options.threads > 0) return options.threads;
  return decide_workers(worker_facts(), 1, encodings).pipeline;
}

std::size_t max_output_size(std::size_t input_size, const Options& options) {
  const Encodings encodings = encodings_of(options);
  if (encodings.classic()) return ByteConverter::max_output(input_size) + ByteConverter::max_finish_output;
  return CharacterConverter::max_output(input_size) + CharacterConverter::max_finish_output;
}

namespace {

// A small input, fed whole to one converter into `out` (room for the
// largest output): no buffers, threads or copies to set up, which would cost
// more than converting a few kilobytes.
Report convert_small(std::string_view input, char* out, std::size_t& size, const Options& options,
                     const Encodings& encodings) {
  Report report;
  LineCounter lines;
  std::uint64_t first_invalid_line = 0;
  SelectedConverter converter(encodings);
  converter.set_report([&](TextNotice notice) {
    take_notice(notice, lines.line_of_notice(notice, converter.notice_position()), report, first_invalid_line);
  });
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  auto* to = reinterpret_cast<unsigned char*>(out);
  lines.begin_block(data, input.size(), 0);
  size = converter.feed({data, input.size()}, to);
  size += converter.finish(to + size);
  lines.end_block();
  add_invalid(report, converter.take_invalid_count(), first_invalid_line, options.strict);
  fail_if_lost(report, options.strict);
  return report;
}

// A large input as the program converts a file: the same converters, the
// block pipeline on its threads.
Report convert_large(std::string_view input, ByteSink& sink, const Options& options, const Encodings& encodings) {
  Report report;
  MemorySource source(input);
  FileConversion conversion(pipeline_threads(options, encodings));
  if (options.on_block) conversion.set_progress(options.on_block);
  const ConvertResult done = conversion.convert_file(
      source, sink,
      [&report](TextNotice notice, std::uint64_t line) { report.notices.push_back(notice_of(notice, line)); }, true,
      encodings);
  // Memory alone fails a conversion in memory.
  if (done != ConvertResult::done) throw std::bad_alloc();
  const FileConversion::InvalidInput invalid = conversion.invalid_input();
  add_invalid(report, invalid.count, invalid.first_line, options.strict);
  fail_if_lost(report, options.strict);
  return report;
}

}  // namespace

Result convert(std::string_view input, const Options& options) {
  Encodings encodings = encodings_of(options);
  const Encoding read_as = choose_input_encoding(encodings, input);
  Result result;
  if (input.size() < threaded_from) {
    std::size_t size = 0;
    result.output.resize(max_output_size(input.size(), options));
    static_cast<Report&>(result) = convert_small(input, result.output.data(), size, options, encodings);
    result.output.resize(size);
    result.read_as = read_as;
    return result;
  }
  // Room for the largest output at once: a large output is never copied as
  // it grows, and the pages past its end are never touched.
  result.output.reserve(max_output_size(input.size(), options));
  StringSink sink(result.output);
  static_cast<Report&>(result) = convert_large(input, sink, options, encodings);
  result.read_as = read_as;
  return result;
}

Report convert_into(std::string_view input, std::span<char> out, std::size_t& size, const Options& options) {
  Encodings encodings = encodings_of(options);
  if (out.size() < max_output_size(input.size(), options)) {
    throw Error(Error::Kind::options, "the output's room is less than max_output_size() of the input");
  }
  const Encoding read_as = choose_input_encoding(encodings, input);
  Report report;
  if (input.size() < threaded_from) {
    report = convert_small(input, out.data(), size, options, encodings);
  } else {
    SpanSink sink(out);
    report = convert_large(input, sink, options, encodings);
    size = sink.size();
  }
  report.read_as = read_as;
  return report;
}

struct StreamConverter::State {
  explicit State(const Options& options) : codes(options.codes), strict(options.strict), asked(encodings_of(options)) {
    asked.codes = &codes.entries().chart;  // this copy's, which lives as long
    start();
  }

  void start() {
    encodings = asked;
    make_converter();
    lines = LineCounter();
    position = 0;
    invalid = 0;
    first_invalid_line = 0;
    report = Report();
    report.read_as = encoding_of(encodings.from);
    finished = false;
  }

  void make_converter() {
    converter = SelectedConverter(encodings, [this](TextNotice notice) {
      take_notice(notice, lines.line_of_notice(notice, converter.notice_position()), report, first_invalid_line);
    });
  }

  void feed(std::string_view chunk, std::string& out) {
    if (finished) start();
    // With auto_detect, the first chunk chooses, before any of it is converted.
    if (encodings.detect_from && !chunk.empty()) {
      report.read_as = choose_input_encoding(encodings, chunk);
      make_converter();
    }
    const auto* data = reinterpret_cast<const unsigned char*>(chunk.data());
    const std::size_t before = out.size();
    out.resize(before + SelectedConverter::max_output(chunk.size()));
    abandoned_on_throw(out, before, [&] {
      lines.begin_block(data, chunk.size(), position);
      const std::size_t produced =
          converter.feed({data, chunk.size()}, reinterpret_cast<unsigned char*>(out.data() + before));
      lines.end_block();
      out.resize(before + produced);
      position += chunk.size();
      invalid += converter.take_invalid_count();
    });
  }

  void finish(std::string& out) {
    if (finished) start();
    const std::size_t before = out.size();
    out.resize(before + SelectedConverter::max_finish_output);
    abandoned_on_throw(out, before, [&] {
      const std::size_t produced = converter.finish(reinterpret_cast<unsigned char*>(out.data() + before));
      out.resize(before + produced);
      invalid += converter.take_invalid_count();
      add_invalid(report, invalid, first_invalid_line, strict);
      fail_if_lost(report, strict);
    });
    finished = true;
  }

  // A notice that cannot be kept (memory ran out) throws from inside the
  // converter, which is then halfway through a chunk: the output goes back
  // to what it was, and the next call begins a new input.
  template <typename Step>
  void abandoned_on_throw(std::string& out, std::size_t before, Step step) {
    try {
      step();
    } catch (...) {
      out.resize(before);
      finished = true;
      throw;
    }
  }

  CodeTable codes;
  bool strict;
  Encodings asked;      // as the options ask
  Encodings encodings;  // this input's: with auto_detect, as its first chunk chose
  SelectedConverter converter;
  LineCounter lines;
  std::uint64_t position = 0;
  std::uint64_t invalid = 0;
  std::uint64_t first_invalid_line = 0;
  Report report;
  bool finished = false;
};

StreamConverter::StreamConverter(const Options& options) : state_(std::make_unique<State>(options)) {}
StreamConverter::StreamConverter(StreamConverter&&) noexcept = default;
StreamConverter& StreamConverter::operator=(StreamConverter&&) noexcept = default;
StreamConverter::~StreamConverter() = default;

std::string StreamConverter::feed(std::string_view chunk) {
  std::string out;
  state_->feed(chunk, out);
  return out;
}

void StreamConverter::feed(std::string_view chunk, std::string& out) { state_->feed(chunk, out); }

std::string StreamConverter::finish() {
  std::string out;
  state_->finish(out);
  return out;
}

void StreamConverter::finish(std::string& out) { state_->finish(out); }

const Report& StreamConverter::report() const { return state_->report; }

}  // namespace kelsor
