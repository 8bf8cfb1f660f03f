// Converting one file through the byte seam, with sources and sinks that fail
// on purpose: for every size class (serial, threaded, block multiples) and
// every way an input can end, the bytes and missed codes (with the lines of
// their escapes) must be those of one converter fed the whole input, and any read, write or close failure, or an
// input cut short or changed while it was read, must give its failure
// result, never success.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "file/file_conversion.h"
#include "file/line_counter.h"
#include "user_code_table.h"

namespace {

using kelsor::block_size;
using kelsor::ConvertResult;
using kelsor::pipeline_block_size;

// Several block workers, so that blocks finish out of order; a run decides
// its own count (run/workers.h).
constexpr unsigned pipeline_workers = 4;

// An input in memory that can fail as files do: a read error at one block,
// a file cut short after it was opened, or one changed while it was read.
struct SourceFaults {
  std::optional<std::uint64_t> failing_block;  // every read touching this block fails
  std::optional<std::size_t> cut_to;           // holds only this many bytes, whatever its size said
  bool changed = false;
};

class MemorySource final : public kelsor::ByteSource {
 public:
  explicit MemorySource(const std::string& bytes, SourceFaults faults = {}, std::optional<std::uint64_t> size = {})
      : bytes_(bytes), faults_(faults), size_(size.value_or(bytes.size())) {}

  [[nodiscard]] std::ptrdiff_t read_at(std::span<unsigned char> buffer, std::uint64_t offset) const override {
    const auto& block = faults_.failing_block;
    if (block && offset < (*block + 1) * block_size && offset + buffer.size() > *block * block_size) return -1;
    const std::size_t held = std::min(bytes_.size(), faults_.cut_to.value_or(bytes_.size()));
    if (offset >= held) return 0;
    const std::size_t n = std::min<std::size_t>(buffer.size(), held - offset);
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return static_cast<std::ptrdiff_t>(n);
  }
  [[nodiscard]] std::uint64_t size() const override { return size_; }
  [[nodiscard]] bool unchanged_since_open() const override { return !faults_.changed; }

 private:
  const std::string& bytes_;
  SourceFaults faults_;
  std::uint64_t size_;
};

class MemorySink final : public kelsor::ByteSink {
 public:
  MemorySink(std::optional<std::size_t> fail_past, bool close_fails)
      : fail_past_(fail_past), close_fails_(close_fails) {}

  bool write_all(std::span<const unsigned char> data) override {
    if (closes > 0) written_after_close = true;
    if (fail_past_ && bytes.size() + data.size() > *fail_past_) return false;
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return true;
  }
  bool close() override {
    ++closes;
    return !close_fails_;
  }

  std::string bytes;
  int closes = 0;
  bool written_after_close = false;

 private:
  std::optional<std::size_t> fail_past_;  // a write that would pass this many bytes fails
  bool close_fails_;
};

enum class Size { small, serial_blocks, serial_multiple, threaded, threaded_multiple };
enum class Ending { at_rest, in_sequence, in_code_escape, after_escape };
enum class Fault { none, read, cut_short, changed, write, close };

std::uint64_t byte_count(Size size) {
  switch (size) {
    case Size::small:
      return 1000;
    case Size::serial_blocks:  // more than one block, fewer than go to the threads
      return 2 * block_size + 5000;
    case Size::serial_multiple:
      return 3 * block_size;
    case Size::threaded:
      return kelsor::threaded_from + 2 * pipeline_block_size + 5000;
    case Size::threaded_multiple:
      return kelsor::threaded_from + 4 * pipeline_block_size;
  }
  return 0;
}

const std::string hz = "\\\xD7\xD6";  // the escape byte and the character 0xD7 0xD6

std::string ending_bytes(Ending ending) {
  // Each ending first closes whatever the text before left open.
  switch (ending) {
    case Ending::at_rest:
      return "\\par.Z";
    case Ending::in_sequence:
      return "\\par.\\bf abc";
    case Ending::in_code_escape:
      return "\\par." + hz + "=15";  // only the end of input resolves it
    case Ending::after_escape:
      return "\\par.\\";
  }
  return {};
}

// Marked-up text of exactly `size` bytes, whose block boundaries fall inside
// character-code escapes and control sequences, with a stretch of random
// markup in every block so that blocks begin in every kind of state.
std::string make_input(std::uint64_t size, Ending ending, std::size_t block) {
  const std::string tail = ending_bytes(ending);
  std::string s;
  const std::string line = "Hello \\bf{\xB4\xD6}|x " + hz + "=15. " + hz + "=123. \xD6\xD0\\par.  end\r\n";
  while (s.size() < size) s += line;
  unsigned seed = 1;
  const std::string alphabet = "\\{}.|%- aZ9\xD7\xD6=1\n\xB0\xA1";
  for (std::size_t k = 0; k * block < size; ++k) {
    const std::size_t at = k * block + 3000;
    for (std::size_t i = at; i < std::min<std::size_t>(at + 2000, size); ++i) {
      seed = seed * 1103515245u + 12345u;
      s[i] = alphabet[(seed >> 16) % alphabet.size()];
    }
  }
  // Every other boundary falls where the text is at rest, so that blocks
  // converted from a fresh start are kept; at the others the block before
  // ends inside a code escape, or inside a sequence longer than a block.
  for (std::size_t boundary = block; boundary + 8 < size; boundary += block) {
    const std::size_t index = boundary / block;
    if (index % 2 == 0) {
      const std::string rest = "\\par." + std::string(27, 'p');  // ends whatever came before
      s.replace(boundary - rest.size(), rest.size(), rest);
      s.replace(boundary, 8, std::string(8, 'q'));
    } else if (index % 3 == 0 && boundary + 2001 < size) {
      const std::size_t from = boundary - block + 100;
      s[from] = '\\';
      std::fill(s.begin() + static_cast<std::ptrdiff_t>(from + 1),
                s.begin() + static_cast<std::ptrdiff_t>(boundary + 2000), 'x');
      s[boundary + 2000] = '.';
    } else {
      const std::string cut = "a" + hz + "=27.";  // the boundary falls between 0xD7 and 0xD6
      s.replace(boundary - 3, cut.size(), cut);
    }
  }
  s.resize(size - tail.size());
  return s + tail;
}

// A missed code and the line (1 for the first) of its escape.
using Missed = std::pair<int, std::uint64_t>;

struct Converted {
  std::string bytes;
  std::vector<Missed> missed;
};

// What one converter fed the whole input gives: its bytes, its notices but
// invalid input with the line of each, and the invalid bytes it counted. A
// line ends at an LF, and at a CR no LF follows.
struct WholeInput {
  std::string bytes;
  std::vector<Missed> notices;
  std::uint64_t invalid = 0;
};

WholeInput converted_by_one(const std::string& input, const kelsor::Encodings& encodings) {
  WholeInput whole;
  kelsor::SelectedConverter one(encodings);
  std::vector<std::uint64_t> newlines;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\n' || (input[i] == '\r' && (i + 1 == input.size() || input[i + 1] != '\n'))) {
      newlines.push_back(i);
    }
  }
  one.set_report([&](kelsor::TextNotice n) {
    // Swallowed text is named by the line where its sequence began.
    const std::uint64_t at = one.notice_position() - (n.kind == kelsor::TextNotice::Kind::swallowed ? n.bytes : 0);
    const auto before = std::lower_bound(newlines.begin(), newlines.end(), at);
    const auto line = static_cast<std::uint64_t>(before - newlines.begin()) + 1;
    if (n.kind != kelsor::TextNotice::Kind::invalid_input) whole.notices.emplace_back(n.value, line);
  });
  std::vector<unsigned char> out(kelsor::SelectedConverter::max_output(input.size()) +
                                 kelsor::SelectedConverter::max_finish_output);
  std::size_t n = one.feed({reinterpret_cast<const unsigned char*>(input.data()), input.size()}, out.data());
  n += one.finish(out.data() + n);
  whole.bytes.assign(reinterpret_cast<const char*>(out.data()), n);
  whole.invalid = one.take_invalid_count();
  return whole;
}

Converted convert_whole(const std::string& input) {
  Converted c;
  kelsor::ByteConverter converter;
  std::ptrdiff_t counted_to = 0;  // positions come in order: count on from the last
  std::uint64_t lines = 1;
  auto add = [&](int value, std::uint64_t position) {
    const auto at = static_cast<std::ptrdiff_t>(position);
    lines += static_cast<std::uint64_t>(std::count(input.begin() + counted_to, input.begin() + at, '\n'));
    counted_to = at;
    c.missed.emplace_back(value, lines);
  };
  converter.set_missed([&](int code) { add(code, converter.missed_code_position()); });
  // Swallowed text, by the line where its sequence began.
  converter.set_swallowed([&](kelsor::TextNotice n) { add(n.value, converter.notice_position() - n.bytes); });
  std::vector<unsigned char> out(kelsor::ByteConverter::max_output(input.size()) +
                                 kelsor::ByteConverter::max_finish_output);
  std::size_t n = converter.feed({reinterpret_cast<const unsigned char*>(input.data()), input.size()}, out.data());
  n += converter.finish(out.data() + n);
  c.bytes.assign(reinterpret_cast<const char*>(out.data()), n);
  return c;
}

// Where two large strings first differ (npos when equal); gtest's own diff
// of megabytes would not end.
std::size_t first_difference(const std::string& a, const std::string& b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end() && ib == b.end()) return std::string::npos;
  return static_cast<std::size_t>(ia - a.begin());
}

struct Case {
  std::string input;
  Converted expected;
};

const Case& case_for(Size size, Ending ending) {
  static std::map<std::pair<Size, Ending>, Case> cases;
  auto [it, added] = cases.try_emplace({size, ending});
  if (added) {
    // The blocks of the path the size takes.
    const std::size_t block = byte_count(size) < kelsor::threaded_from ? block_size : pipeline_block_size;
    it->second.input = make_input(byte_count(size), ending, block);
    it->second.expected = convert_whole(it->second.input);
  }
  return it->second;
}

class ConvertFile : public testing::TestWithParam<std::tuple<Size, Ending, Fault>> {
 protected:
  kelsor::FileConversion converter_{pipeline_workers};  // as in a run: one for every file
};

TEST_P(ConvertFile, SameAsOneConverterOrAFailure) {
  const auto [size, ending, fault] = GetParam();
  const Case& c = case_for(size, ending);
  ASSERT_EQ(c.input.size(), byte_count(size));

  SourceFaults source_faults;
  if (fault == Fault::read) source_faults.failing_block = c.input.size() / block_size / 2;
  if (fault == Fault::cut_short) source_faults.cut_to = c.input.size() - 10;
  source_faults.changed = fault == Fault::changed;
  std::optional<std::size_t> fail_past;
  if (fault == Fault::write) fail_past = c.expected.bytes.size() / 2;
  MemorySource source(c.input, source_faults);
  MemorySink sink(fail_past, fault == Fault::close);
  std::vector<Missed> missed;
  const auto on_missed = [&](kelsor::TextNotice notice, std::uint64_t line) {
    missed.emplace_back(notice.value, line);
  };

  const ConvertResult result = converter_.convert_file(source, sink, on_missed, /*count_lines=*/true);

  EXPECT_EQ(sink.closes, 1) << "the sink is closed once, also after a failure";
  EXPECT_FALSE(sink.written_after_close);
  switch (fault) {
    case Fault::none:
      EXPECT_EQ(result, ConvertResult::done);
      EXPECT_EQ(first_difference(sink.bytes, c.expected.bytes), std::string::npos) << "in the output";
      EXPECT_EQ(missed, c.expected.missed);
      break;
    case Fault::read:
    case Fault::cut_short:
    case Fault::changed:
      EXPECT_EQ(result, ConvertResult::read_failed);
      break;
    case Fault::write:
      EXPECT_EQ(result, ConvertResult::write_failed);
      break;
    case Fault::close:
      EXPECT_EQ(result, ConvertResult::write_failed);
      EXPECT_EQ(first_difference(sink.bytes, c.expected.bytes), std::string::npos) << "written before the close";
      break;
  }
}

const char* const size_names[] = {"Small", "SerialBlocks", "SerialMultiple", "Threaded", "ThreadedMultiple"};
const char* const ending_names[] = {"AtRest", "InSequence", "InCodeEscape", "AfterEscape"};
const char* const fault_names[] = {"NoFault", "ReadFails", "CutShort", "Changed", "WriteFails", "CloseFails"};

void PrintTo(Size size, std::ostream* os) { *os << size_names[static_cast<int>(size)]; }
void PrintTo(Ending ending, std::ostream* os) { *os << ending_names[static_cast<int>(ending)]; }
void PrintTo(Fault fault, std::ostream* os) { *os << fault_names[static_cast<int>(fault)]; }

std::string case_name(const testing::TestParamInfo<ConvertFile::ParamType>& info) {
  const auto [size, ending, fault] = info.param;
  return std::string(size_names[static_cast<int>(size)]) + ending_names[static_cast<int>(ending)] +
         fault_names[static_cast<int>(fault)];
}

INSTANTIATE_TEST_SUITE_P(Seam, ConvertFile,
                         testing::Combine(testing::Values(Size::small, Size::serial_blocks, Size::serial_multiple,
                                                          Size::threaded, Size::threaded_multiple),
                                          testing::Values(Ending::at_rest, Ending::in_sequence, Ending::in_code_escape,
                                                          Ending::after_escape),
                                          testing::Values(Fault::none, Fault::read, Fault::cut_short, Fault::changed,
                                                          Fault::write, Fault::close)),
                         case_name);

// Characters and escapes cut by every block boundary, invalid bytes among
// them: serially and on threads, the bytes, the notices with their lines and
// the invalid-byte count are those of one converter fed the whole input.
TEST(ConvertFileEncodings, SameAsOneConverter) {
  using kelsor::Encodings;
  using kelsor::InputEncoding;
  using kelsor::LineEnds;
  using kelsor::OutputEncoding;
  // A code's field may hold a newline and the invalid byte after it: the
  // code is reported after that byte, and named by the line of its escape.
  const std::string utf8_line = "中文 \\字=16. \\bf{粗}|\\字=15.\xFF a\\字=5\n\xFF\r\n";
  const std::string gb_line = "\xD6\xD0 " + hz + "=16. \\bf{\xB4\xD6}|\x80\xB0 a" + hz + "=5\n\xFF\r\n";
  const struct {
    const char* what;
    Encodings encodings;
    const std::string& line;
  } cases[] = {
      {"GB2312 to UTF-8", {InputEncoding::gb2312, OutputEncoding::utf8, LineEnds::lf}, gb_line},
      {"GBK to UTF-8", {InputEncoding::gbk, OutputEncoding::utf8, LineEnds::keep}, gb_line},
      {"UTF-8 to GB2312", {InputEncoding::utf8, OutputEncoding::gb2312, LineEnds::crlf}, utf8_line},
      {"UTF-8 to UTF-8", {InputEncoding::utf8, OutputEncoding::utf8, LineEnds::keep}, utf8_line},
  };
  kelsor::FileConversion converter(pipeline_workers);
  for (const auto& c : cases) {
    // Serially, and on threads with a block boundary at every byte of the line.
    for (const auto& [blocks, block] :
         {std::pair{std::size_t{3}, block_size}, {c.line.size() + 2, pipeline_block_size}}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << blocks << " blocks");
      std::string input;
      while (input.size() < blocks * block) input += c.line;
      input.resize(blocks * block);
      for (std::size_t k = 1; k < blocks; ++k) {
        const std::string spot = "\r\n.." + c.line;
        input.replace(k * block - 4 - k % c.line.size(), spot.size(), spot);
      }

      const WholeInput whole = converted_by_one(input, c.encodings);
      std::vector<Missed> file_notices;
      ASSERT_GT(whole.invalid, 0U);

      MemorySource source(input, {});
      MemorySink sink({}, false);
      const auto on_notice = [&](kelsor::TextNotice notice, std::uint64_t line) {
        file_notices.emplace_back(notice.value, line);
      };
      ASSERT_EQ(converter.convert_file(source, sink, on_notice, true, c.encodings), ConvertResult::done);
      EXPECT_EQ(first_difference(sink.bytes, whole.bytes), std::string::npos) << "in the output";
      EXPECT_EQ(file_notices, whole.notices);
      EXPECT_EQ(converter.invalid_input().count, whole.invalid);
      EXPECT_EQ(converter.invalid_input().first_line, 1U);
    }
  }
}

// A user's code table reaches every block: serially and on threads, with
// a block boundary at every byte of a line of code escapes, the bytes and
// missed codes with their lines are those of one converter fed the whole
// input, which wrote by the table.
TEST(ConvertFileCodeTable, SameAsOneConverter) {
  using kelsor::InputEncoding;
  using kelsor::LineEnds;
  using kelsor::OutputEncoding;
  const kelsor::CodeChart* const user = &kelsor::testing_codes::user_code_table();
  const std::string line = "\xD6\xD0 " + hz + "=99. a" + hz + "=15.|" + hz + "=07.b" + hz + "=16." + hz + "=-9.\r\n";
  const struct {
    const char* what;
    kelsor::Encodings encodings;
    std::string added;  // what code 99 writes
  } cases[] = {
      {"classic GB2312", {InputEncoding::gb2312, OutputEncoding::gb2312, LineEnds::keep, false, user}, "\xF6\xCE"},
      {"GB2312 to UTF-8", {InputEncoding::gb2312, OutputEncoding::utf8, LineEnds::lf, false, user}, "鑫"},
  };
  kelsor::FileConversion converter(pipeline_workers);
  for (const auto& c : cases) {
    for (const auto& [blocks, block] :
         {std::pair{std::size_t{3}, block_size}, {line.size() + 2, pipeline_block_size}}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << blocks << " blocks");
      std::string input;
      while (input.size() < blocks * block) input += line;
      input.resize(blocks * block);
      for (std::size_t k = 1; k < blocks; ++k) {
        const std::string spot = "\r\n.." + line;  // ends what the line cut before left open
        input.replace(k * block - 4 - k % line.size(), spot.size(), spot);
      }

      const WholeInput whole = converted_by_one(input, c.encodings);
      std::vector<Missed> file_missed;
      ASSERT_NE(whole.bytes.find(c.added), std::string::npos) << "written by the table";

      MemorySource source(input, {});
      MemorySink sink({}, false);
      const auto on_notice = [&](kelsor::TextNotice notice, std::uint64_t at) {
        file_missed.emplace_back(notice.value, at);
      };
      ASSERT_EQ(converter.convert_file(source, sink, on_notice, true, c.encodings), ConvertResult::done);
      EXPECT_EQ(first_difference(sink.bytes, whole.bytes), std::string::npos) << "in the output";
      EXPECT_EQ(file_missed, whole.notices);
    }
  }
}

// A file that says it is empty is read once to tell: some are not (those
// of /proc), and one that cannot be read must not pass for empty.
TEST(ConvertFileEmpty, EmptyOnlyWhenReallyEmpty) {
  const std::string nothing;
  const std::string something = "text";
  struct {
    const char* what;
    const std::string& bytes;
    SourceFaults faults;
    ConvertResult result;
  } cases[] = {
      {"empty", nothing, {}, ConvertResult::done},
      {"says empty, holds bytes", something, {}, ConvertResult::read_failed},
      {"says empty, cannot be read",
       nothing,
       {.failing_block = 0, .cut_to = {}, .changed = false},
       ConvertResult::read_failed},
  };
  kelsor::FileConversion converter(pipeline_workers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source(c.bytes, c.faults, 0);
    MemorySink sink({}, false);
    EXPECT_EQ(converter.convert_file(source, sink, {}), c.result);
    EXPECT_EQ(sink.bytes, "");
    EXPECT_EQ(sink.closes, 1);
  }
}

// Lines counted block by block, whatever the blocks' sizes, also for a
// position in the bytes kept from the blocks before. A CR LF, a lone CR and
// a lone LF each end one line; the LF of a CR LF is on the CR's line.
TEST(LineCounter, SameLinesForAnyBlocks) {
  const struct {
    const char* what;
    std::string bytes;  // drawn from at random
  } cases[] = {{"LF", "\naa"}, {"lone CR", "aa\r"}, {"CR LF, lone CR and LF", "a\r\n\r\n\r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text(300, 'a');
    unsigned seed = 3;
    for (char& ch : text) {
      seed = seed * 1103515245u + 12345u;
      ch = c.bytes[(seed >> 16) % c.bytes.size()];
    }
    const auto expected_line = [&](std::size_t at) {
      std::uint64_t line = 1;
      for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++line;
      }
      return line;
    };
    for (std::size_t block = 1; block <= 40; ++block) {
      kelsor::LineCounter lines;
      std::size_t asked = 0;
      for (std::size_t start = 0; start < text.size(); start += block) {
        const std::size_t size = std::min(block, text.size() - start);
        lines.begin_block(reinterpret_cast<const unsigned char*>(text.data()) + start, size, start);
        // Ask in order: from up to 31 bytes before the block to its end; then
        // once more, out of order, for the block's first byte.
        for (std::size_t at = std::max(asked, start >= 31 ? start - 31 : 0); at < start + size; at += 3) {
          ASSERT_EQ(lines.line_of(at), expected_line(at)) << "blocks of " << block << ", position " << at;
          asked = at;
        }
        ASSERT_EQ(lines.line_of(start), expected_line(start)) << "blocks of " << block << ", back to " << start;
        lines.end_block();
      }
    }
  }
}

// Every kind of line end, serially and on threads, with a CR LF cut by every
// block boundary: each line's missed code is named by its own line.
TEST(ConvertFileLines, EachLineEndEndsOneLine) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::uint64_t>> ends;  // taken in turn: the bytes, the lines they end
  } cases[] = {
      {"LF", {{"\n", 1}}},
      {"CR LF", {{"\r\n", 1}}},
      {"lone CR", {{"\r", 1}}},
      {"mixed", {{"\r", 1}, {"\r\n", 1}, {"\n", 1}, {"\n\r", 2}, {"\r\r\n\n", 3}}},
  };
  const std::string code = "a" + hz + "=16.";
  const std::size_t longest = code.size() + 4;
  kelsor::FileConversion converter(pipeline_workers);
  for (const auto& c : cases) {
    for (const std::size_t block : {block_size, pipeline_block_size}) {
      SCOPED_TRACE(testing::Message() << c.what << ", blocks of " << block);
      std::string input;
      std::vector<Missed> expected;
      std::uint64_t line = 1;
      for (std::size_t k = 0; input.size() < 3 * block; ++k) {
        std::string text = code;
        auto end = c.ends[k % c.ends.size()];
        const std::size_t boundary = (input.size() / block + 1) * block;
        if (boundary - input.size() <= code.size() + 1 + longest) {
          // This line's CR LF is cut: the CR ends one block, the LF begins the next.
          text.append(boundary - 1 - input.size() - code.size(), ' ');
          end = {"\r\n", 1};
        }
        expected.emplace_back(16, line);
        line += end.second;
        input += text + end.first;
      }
      ASSERT_EQ(input.substr(block - 1, 2), "\r\n");
      ASSERT_EQ(input.substr(2 * block - 1, 2), "\r\n");

      MemorySource source(input, {});
      MemorySink sink({}, false);
      std::vector<Missed> missed;
      const auto on_notice = [&](kelsor::TextNotice notice, std::uint64_t at) {
        missed.emplace_back(notice.value, at);
      };
      ASSERT_EQ(converter.convert_file(source, sink, on_notice, /*count_lines=*/true), ConvertResult::done);
      // The first that differs: gtest's print of all of them would not end.
      ASSERT_EQ(missed.size(), expected.size());
      const auto [got, want] = std::mismatch(missed.begin(), missed.end(), expected.begin());
      if (got != missed.end()) {
        ADD_FAILURE() << "notice " << got - missed.begin() << ": line " << got->second << ", not " << want->second;
      }
    }
  }
}

// Each side of the pipeline kept waiting in turn, over many more blocks than
// it has slots, so that every slot is reused: workers held back by a slow
// writer, the committer and writer by slow reads, and a write that fails
// while workers wait for their slots. The output is the one pass's, a
// failure ends the conversion, and the same FileConversion, with the blocks
// it kept, converts the next input whole.
TEST(ConvertFileThreads, SlowSidesAndEverySlotReused) {
  struct SlowSource final : kelsor::ByteSource {
    SlowSource(const std::string& bytes, std::chrono::microseconds delay) : inner(bytes), delay(delay) {}
    [[nodiscard]] std::ptrdiff_t read_at(std::span<unsigned char> buffer, std::uint64_t offset) const override {
      std::this_thread::sleep_for(delay);
      return inner.read_at(buffer, offset);
    }
    [[nodiscard]] std::uint64_t size() const override { return inner.size(); }
    [[nodiscard]] bool unchanged_since_open() const override { return inner.unchanged_since_open(); }
    MemorySource inner;
    std::chrono::microseconds delay;
  };
  struct SlowSink final : kelsor::ByteSink {
    SlowSink(std::optional<std::size_t> fail_past, std::chrono::microseconds delay)
        : inner(fail_past, false), delay(delay) {}
    bool write_all(std::span<const unsigned char> data) override {
      std::this_thread::sleep_for(delay);
      return inner.write_all(data);
    }
    bool close() override { return inner.close(); }
    MemorySink inner;
    std::chrono::microseconds delay;
  };
  using std::chrono::microseconds;
  const struct {
    const char* what;
    microseconds read_delay;
    microseconds write_delay;
    bool write_fails;
  } cases[] = {
      {"slow writer", microseconds{0}, microseconds{3000}, false},
      {"slow reads", microseconds{3000}, microseconds{0}, false},
      {"slow writer that fails", microseconds{0}, microseconds{3000}, true},
      {"fast, after the failure", microseconds{0}, microseconds{0}, false},
  };
  const std::size_t blocks = 2 * (pipeline_workers + 3) + 1;  // the slots, twice over
  const std::string input = make_input(blocks * pipeline_block_size - 100, Ending::in_sequence, pipeline_block_size);
  const WholeInput expected = converted_by_one(input, {});
  kelsor::FileConversion converter(pipeline_workers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlowSource source(input, c.read_delay);
    SlowSink sink(c.write_fails ? std::optional{expected.bytes.size() / 3} : std::nullopt, c.write_delay);
    std::vector<Missed> missed;
    const auto on_missed = [&](kelsor::TextNotice notice, std::uint64_t line) {
      missed.emplace_back(notice.value, line);
    };
    const ConvertResult result = converter.convert_file(source, sink, on_missed, /*count_lines=*/true);
    EXPECT_EQ(sink.inner.closes, 1);
    if (c.write_fails) {
      EXPECT_EQ(result, ConvertResult::write_failed);
      continue;
    }
    EXPECT_EQ(result, ConvertResult::done);
    EXPECT_EQ(first_difference(sink.inner.bytes, expected.bytes), std::string::npos) << "in the output";
    EXPECT_EQ(missed, expected.notices);
  }
}

}  // namespace
