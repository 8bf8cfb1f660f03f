// Text a control sequence swallows is told, and with keep_lines a line end
// ends the sequence and is written. A table of documents, each in LF, CR LF
// and lone-CR form, converted by the byte converter and by the character
// converter checking GB2312, on every kernel, fed whole, byte by byte, cut
// at every position and after plain text of every length: the bytes and the
// notices with their kind, value, bytes, lines and line, which a line
// counter that sees the same feeds gives. Then large documents through the
// threaded block pipeline, where a sequence runs across blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "every_kernel.h"
#include "file/file_conversion.h"
#include "file/line_counter.h"
#include "text/kernels/kernel.h"
#include "text/selected_converter.h"

namespace {

using kelsor::test::on_every_kernel;

using kelsor::Encodings;
using kelsor::InputEncoding;
using kelsor::LineEnds;
using kelsor::OutputEncoding;
using kelsor::TextNotice;

constexpr auto swallowed = TextNotice::Kind::swallowed;
constexpr auto missed = TextNotice::Kind::missed_code;

struct Told {
  TextNotice::Kind kind;
  int value;
  std::uint64_t bytes;
  std::uint64_t lines;
  std::uint64_t line;
  friend bool operator==(const Told&, const Told&) = default;
};

struct Converted {
  std::string bytes;
  std::vector<Told> notices;
  friend bool operator==(const Converted&, const Converted&) = default;
};

std::ostream& operator<<(std::ostream& os, const Converted& c) {
  os << testing::PrintToString(c.bytes) << " notices:";
  for (const Told& t : c.notices) {
    os << " {" << (t.kind == swallowed ? "swallowed" : "other") << " value " << t.value << ", " << t.bytes << " bytes, "
       << t.lines << " lines, line " << t.line << '}';
  }
  return os;
}

Told told(const TextNotice& n, std::uint64_t line) { return {n.kind, n.value, n.bytes, n.lines, line}; }

// Converts `input` fed in pieces that end at each of `cuts`, a line counter
// going with the feeds as the library's stream converter keeps one.
Converted convert(const Encodings& encodings, const std::string& input, const std::vector<std::size_t>& cuts) {
  Converted result;
  kelsor::SelectedConverter converter(encodings);
  kelsor::LineCounter lines;
  converter.set_report([&](TextNotice n) {
    if (n.kind == TextNotice::Kind::invalid_input) return;
    result.notices.push_back(told(n, lines.line_of_notice(n, converter.notice_position())));
  });
  std::vector<unsigned char> out(kelsor::SelectedConverter::max_output(input.size()) +
                                 kelsor::SelectedConverter::max_finish_output);
  std::size_t written = 0;
  std::size_t begin = 0;
  auto feed_to = [&](std::size_t end) {
    const auto* data = reinterpret_cast<const unsigned char*>(input.data()) + begin;
    lines.begin_block(data, end - begin, begin);
    written += converter.feed({data, end - begin}, out.data() + written);
    lines.end_block();
    begin = end;
  };
  for (std::size_t cut : cuts) feed_to(cut);
  feed_to(input.size());
  written += converter.finish(out.data() + written);
  result.bytes.assign(reinterpret_cast<const char*>(out.data()), written);
  return result;
}

// The documents are written with "\n" for a line end; each runs as an LF,
// a CR LF and a lone-CR file, where the notices' bytes grow by the CRs a CR
// LF adds in the bytes they count.
enum class Eol { lf, crlf, cr };

std::string with_line_ends(const std::string& text, Eol eol) {
  std::string s;
  for (char c : text) {
    if (c != '\n') {
      s += c;
    } else {
      s += eol == Eol::lf ? "\n" : eol == Eol::crlf ? "\r\n" : "\r";
    }
  }
  return s;
}

// Text written as it is, outside markup: two hanzi.
const std::string ah = "\xB0\xA1";
const std::string zhong = "\xD6\xD0";
const std::string square = "\xA1\xF5";         // for a code the table lacks
const std::string hz = "\\\xD7\xD6";           // the escape of a character-code escape
const std::string full_stop = "\xA1\xA4";      // '.' outside markup
const std::string drive = "\xA3\xC3\xA3\xBA";  // "C:"

struct Case {
  const char* what;
  std::string input;  // "\n" for each line end
  bool keep_lines;
  std::string expected;  // likewise
  // The notices, `bytes` as in an LF file; `crlf_bytes` the line ends among
  // them that a CR LF file holds as two bytes.
  struct Expected {
    TextNotice::Kind kind;
    int value;
    std::uint64_t bytes;
    std::uint64_t crlf_bytes;
    std::uint64_t lines;
    std::uint64_t line;
  };
  std::vector<Expected> notices = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what << (c.keep_lines ? ", keep_lines" : ""); }

const Case cases[] = {
    {"a stray backslash swallows the rest",
     ah + "C:\\DOCS " + zhong + "\n" + ah + "\n" + zhong,
     false,
     ah + drive,
     {{swallowed, 1, 14, 2, 2, 1}}},
    {"a stray backslash costs the rest of its line", ah + "C:\\DOCS " + zhong + "\n" + ah + "\n" + zhong, true,
     ah + drive + "\n" + ah + "\n" + zhong},
    {"a one-digit code and a '.': the sequence runs two lines on",
     hz + "=7." + ah + "\n" + zhong + "\n" + ah + "." + zhong,
     false,
     square + zhong,
     {{missed, 7, 0, 0, 0, 1}, {swallowed, 0, 15, 2, 2, 1}}},
    {"a one-digit code and a '.': its line ends the sequence",
     hz + "=7." + ah + "\n" + zhong + "\n" + ah + "." + zhong,
     true,
     square + "\n" + zhong + "\n" + ah + full_stop + zhong,
     {{missed, 7, 0, 0, 0, 1}}},
    {"a sequence over one line end, on the second line",
     ah + "\n" + ah + "\\bf\n" + zhong + "{" + ah + "}",
     false,
     ah + "\n" + ah + ah,
     {{swallowed, 0, 7, 1, 1, 2}}},
    {"a sequence ends at its line", ah + "\n" + ah + "\\bf\n" + zhong + "{" + ah + "}", true,
     ah + "\n" + ah + "\n" + zhong + "{" + ah},
    {"a sequence over many lines",
     ah + "\n" + zhong + "\\x\n\n\n" + ah + "." + zhong,
     false,
     ah + "\n" + zhong + zhong,
     {{swallowed, 0, 8, 3, 3, 2}}},
    {"a sequence over many lines, each kept", ah + "\n" + zhong + "\\x\n\n\n" + ah + "." + zhong, true,
     ah + "\n" + zhong + "\n\n\n" + ah + full_stop + zhong},
    {"a sequence to the end of the input", ah + "\n" + "\\bf", false, ah + "\n", {{swallowed, 1, 3, 0, 0, 2}}},
    {"a sequence to the end under keep_lines", ah + "\n" + "\\bf", true, ah + "\n", {{swallowed, 1, 3, 0, 0, 2}}},
    {"an escape character as the last byte", ah + "\n\\", false, ah + "\n"},
    {"a code at the end", ah + hz + "=15", false, ah + "\xB7\xA2"},
    {"a code and its third digit at the end", hz + "=09" + "7", true, "\xD7\xBC"},
    {"a code and its third digit, then text to the end",
     hz + "=09" + "7xy",
     false,
     "\xD7\xBC",
     {{swallowed, 1, 9, 0, 0, 1}}},
    {"an escape character and a line end",
     ah + "\\\n" + zhong + "." + ah,
     false,
     ah + ah,
     {{swallowed, 0, 5, 1, 1, 1}}},
    {"an escape character before a line end ends there", ah + "\\\n" + zhong + "." + ah, true,
     ah + "\n" + zhong + full_stop + ah},
    {"a line end in a code's field is told, also under keep_lines",
     "\n" + hz + "=\n" + ah + "." + zhong,
     true,
     "\n" + zhong,
     {{swallowed, 0, 8, 1, 1, 2}}},
    {"a line end as a code's separator", hz + "\n=5." + ah, false, ah, {{swallowed, 0, 7, 1, 1, 1}}},
    {"a line end as the byte after a code's field is the sequence's",
     hz + "=12\n" + ah + "." + zhong,
     false,
     square + zhong,
     {{missed, 12, 0, 0, 0, 1}, {swallowed, 0, 10, 1, 1, 1}}},
    {"a line end as the byte after a code's field ends its sequence",
     hz + "=12\n" + ah + "." + zhong,
     true,
     square + "\n" + ah + full_stop + zhong,
     {{missed, 12, 0, 0, 0, 1}}},
    {"a code lead without its trail before a line end",
     "\\\xD7\n" + ah + "." + zhong,
     false,
     zhong,
     {{swallowed, 0, 6, 1, 1, 1}}},
    {"a code lead without its trail ends at the line end", "\\\xD7\n" + ah + "." + zhong, true,
     "\n" + ah + full_stop + zhong},
    {"a sequence ended by the next escape",
     "\\x\n" + ah + "\\par." + zhong,
     false,
     zhong,
     {{swallowed, 0, 5, 1, 1, 1}}},
    {"a code written, then its sequence over a line end",
     hz + "=15x\n" + ah + "." + zhong,
     false,
     "\xB7\xA2" + zhong,
     {{swallowed, 0, 11, 1, 1, 1}}},
    {"a code written, then its sequence to the end",
     hz + "=15x\n" + ah,
     false,
     "\xB7\xA2",
     {{swallowed, 1, 10, 1, 1, 1}}},
    {"plain sequences and literal escapes are never told", "\\par." + ah + "\\bf{" + zhong + "}\\\\\n\\{\n", false,
     ah + zhong + "\\\n{\n"},
    {"two sequences, each told on its own line",
     "\\a\n" + ah + "\\b\n\n" + zhong + "." + ah,
     false,
     ah,
     {{swallowed, 0, 5, 1, 1, 1}, {swallowed, 0, 7, 2, 2, 2}}},
};

class Swallowed : public testing::TestWithParam<std::tuple<Case, Eol>> {
 protected:
  // The case as the file its line ends make, and what converting it gives.
  void SetUp() override {
    const auto& [c, eol] = GetParam();
    input_ = with_line_ends(c.input, eol);
    expected_.bytes = with_line_ends(c.expected, eol);
    for (const Case::Expected& n : c.notices) {
      const std::uint64_t bytes = n.bytes + (eol == Eol::crlf ? n.crlf_bytes : 0);
      expected_.notices.push_back({n.kind, n.value, bytes, n.lines, n.line});
    }
  }

  [[nodiscard]] std::vector<Encodings> settings() const {
    const bool keep = std::get<0>(GetParam()).keep_lines;
    return {{.keep_lines = keep},
            {.from = InputEncoding::gb2312, .to = OutputEncoding::gb2312, .check_gb2312 = true, .keep_lines = keep}};
  }

  std::string input_;
  Converted expected_;
};

TEST_P(Swallowed, ToldWhateverTheCuts) {
  on_every_kernel([&] {
    for (const Encodings& e : settings()) {
      SCOPED_TRACE(e.check_gb2312 ? "character converter" : "byte converter");
      EXPECT_EQ(convert(e, input_, {}), expected_) << "whole";
      std::vector<std::size_t> every;
      for (std::size_t i = 1; i < input_.size(); ++i) every.push_back(i);
      EXPECT_EQ(convert(e, input_, every), expected_) << "byte by byte";
      for (std::size_t i = 0; i <= input_.size(); ++i) EXPECT_EQ(convert(e, input_, {i}), expected_) << "cut at " << i;
    }
  });
}

// Plain text before a case moves it across the lanes of the vector rounds.
TEST_P(Swallowed, ToldAfterPlainText) {
  on_every_kernel([&] {
    for (const Encodings& e : settings()) {
      std::string prefix, converted_prefix;
      for (std::size_t length = 0; length < 130; ++length) {
        Converted expected = expected_;
        expected.bytes = converted_prefix + expected.bytes;
        EXPECT_EQ(convert(e, prefix + input_, {}), expected) << "after " << length << " plain bytes";
        prefix += "\"\xB0\xA1"[length % 3];
        converted_prefix += "\"\xB0\xA1"[length % 3];
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Documents, Swallowed,
                         testing::Combine(testing::ValuesIn(cases), testing::Values(Eol::lf, Eol::crlf, Eol::cr)));

// The character converter writes a line end that ends a sequence as it
// writes one outside, by --eol; and counts what it swallows in bytes, its
// units being characters.
struct EncodedCase {
  const char* what;
  Encodings encodings;
  std::string input;
  std::string expected;
  std::vector<Told> notices = {};
};

void PrintTo(const EncodedCase& c, std::ostream* os) { *os << c.what; }

class SwallowedEncoded : public testing::TestWithParam<EncodedCase> {};

TEST_P(SwallowedEncoded, ToldWhateverTheCuts) {
  const EncodedCase& c = GetParam();
  const Converted expected{c.expected, c.notices};
  on_every_kernel([&] {
    EXPECT_EQ(convert(c.encodings, c.input, {}), expected) << "whole";
    for (std::size_t i = 0; i <= c.input.size(); ++i) EXPECT_EQ(convert(c.encodings, c.input, {i}), expected) << i;
  });
}

constexpr Encodings keep_lf{.to = OutputEncoding::utf8, .eol = LineEnds::lf, .keep_lines = true};
constexpr Encodings keep_crlf{.eol = LineEnds::crlf, .keep_lines = true};
constexpr Encodings utf8_in{.from = InputEncoding::utf8, .to = OutputEncoding::utf8};
constexpr Encodings utf8_keep{.from = InputEncoding::utf8, .to = OutputEncoding::utf8, .keep_lines = true};
constexpr Encodings gbk_in{.from = InputEncoding::gbk};

const EncodedCase encoded_cases[] = {
    {"CR LF ending a sequence written as LF", keep_lf, "\\x\r\n\xB0\xA1\\y\r\r\n", "\n啊\n\n"},
    {"lone CR ending a sequence written as CR LF", keep_crlf, "\\x\r\xB0\xA1\\y\n", "\r\n\xB0\xA1\r\n"},
    {"UTF-8: a one-digit code and a '.'",
     utf8_in,
     "\\字=7.文\n字.中",
     "□中",
     {{missed, 7, 0, 0, 1}, {swallowed, 0, 15, 1, 1}}},
    {"UTF-8: the code's line ends it", utf8_keep, "\\字=7.文\n字.中", "□\n字·中", {{missed, 7, 0, 0, 1}}},
    {"UTF-8: to the end", utf8_in, "a\n\\文件\n", "ａ\n", {{swallowed, 1, 8, 1, 2}}},
    {"GBK: a trail '\\' inside a sequence is no escape",
     gbk_in,
     "\\x\x81\x5C\n\xB0\xA1.\xB0\xA1",
     "\xB0\xA1",
     {{swallowed, 0, 8, 1, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Encodings, SwallowedEncoded, testing::ValuesIn(encoded_cases));

// The threaded pipeline: blocks converted side by side, and again from the
// state the block before left, give the notices of one converter, named by
// the line of their escape character; a stray backslash swallows megabytes
// across blocks.
class MemorySource final : public kelsor::ByteSource {
 public:
  explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
  [[nodiscard]] std::ptrdiff_t read_at(std::span<unsigned char> buffer, std::uint64_t offset) const override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(buffer.size(), bytes_.size() - offset);
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return static_cast<std::ptrdiff_t>(n);
  }
  [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
  [[nodiscard]] bool unchanged_since_open() const override { return true; }

 private:
  const std::string& bytes_;
};

class StringSink final : public kelsor::ByteSink {
 public:
  bool write_all(std::span<const unsigned char> data) override {
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return true;
  }
  bool close() override { return true; }
  std::string bytes;
};

// The line ends of an input, counted apart from the line counter: each CR,
// and each LF no CR comes before.
std::vector<std::uint64_t> line_ends_of(const std::string& input) {
  std::vector<std::uint64_t> ends;
  for (std::uint64_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\n' ? i == 0 || input[i - 1] != '\r' : input[i] == '\r') ends.push_back(i);
  }
  return ends;
}

// One converter fed the whole input; a notice's line is that of the byte it
// concerns, a swallowed sequence's that of its escape character.
Converted converted_by_one(const Encodings& encodings, const std::string& input) {
  Converted result;
  kelsor::SelectedConverter one(encodings);
  const std::vector<std::uint64_t> ends = line_ends_of(input);
  one.set_report([&](TextNotice n) {
    if (n.kind == TextNotice::Kind::invalid_input) return;
    const std::uint64_t at = one.notice_position() - (n.kind == swallowed ? n.bytes : 0);
    const auto before = std::lower_bound(ends.begin(), ends.end(), at) - ends.begin();
    result.notices.push_back(told(n, static_cast<std::uint64_t>(before) + 1));
  });
  std::vector<unsigned char> out(kelsor::SelectedConverter::max_output(input.size()) +
                                 kelsor::SelectedConverter::max_finish_output);
  std::size_t n = one.feed({reinterpret_cast<const unsigned char*>(input.data()), input.size()}, out.data());
  n += one.finish(out.data() + n);
  result.bytes.assign(reinterpret_cast<const char*>(out.data()), n);
  return result;
}

// A large document: lines of text with every case of the table strewn
// across it, some on block boundaries, a stray backslash that swallows more
// than a block and ends at a '.', and one that swallows the last block to
// the end.
struct Large {
  std::string input;
  std::uint64_t long_line = 0;   // the line of the first stray backslash
  std::uint64_t long_bytes = 0;  // what it swallows, through its '.'
  std::uint64_t long_lines = 0;
  std::uint64_t end_line = 0, end_bytes = 0, end_lines = 0;  // the one to the end
};

Large make_large(Eol eol) {
  const std::string line = with_line_ends(ah + zhong + " text, " + ah + "\n", eol);
  const std::size_t size = 5 * kelsor::pipeline_block_size / 2 + 1000;
  Large l;
  std::string& s = l.input;
  std::size_t next_case = 0;
  std::uint64_t lines = 0;
  auto add_line = [&] {
    s += line;
    ++lines;
  };
  while (s.size() < kelsor::pipeline_block_size / 2) add_line();
  // Across the first block boundary.
  s += "\\DOCS ";
  l.long_line = lines + 1;
  const std::size_t long_from = s.size() - 6;
  std::uint64_t dropped = 0;
  while (s.size() < kelsor::pipeline_block_size + 5000) {
    add_line();
    ++dropped;
  }
  s += ".";
  l.long_bytes = s.size() - long_from;
  l.long_lines = dropped;
  while (s.size() < 2 * kelsor::pipeline_block_size + 100000) {
    // A case every few lines; some fall across the second boundary.
    add_line();
    if (lines % 7 == 0) {
      const std::string c = with_line_ends(cases[next_case++ % std::size(cases)].input, eol);
      s += c;
      lines += static_cast<std::uint64_t>(std::count(c.begin(), c.end(), eol == Eol::cr ? '\r' : '\n'));
      s += with_line_ends("\\par.\n", eol);  // ends whatever the case left open
      ++lines;
    }
  }
  s += "\\bf ";
  l.end_line = lines + 1;
  const std::size_t end_from = s.size() - 4;
  while (s.size() < size) {
    add_line();
    ++l.end_lines;
  }
  l.end_bytes = s.size() - end_from;
  return l;
}

TEST(SwallowedThreaded, SameAsOneConverterAcrossBlocks) {
  for (const Eol eol : {Eol::lf, Eol::crlf, Eol::cr}) {
    const Large large = make_large(eol);
    ASSERT_GT(large.input.size(), kelsor::threaded_from);
    for (const bool keep : {false, true}) {
      for (const bool check : {false, true}) {
        const Encodings e{.check_gb2312 = check, .keep_lines = keep};
        SCOPED_TRACE(testing::Message() << "line ends " << static_cast<int>(eol) << (keep ? ", keep_lines" : "")
                                        << (check ? ", checked" : ""));
        const Converted one = converted_by_one(e, large.input);
        if (!keep) {
          // The two stray backslashes, as the document was made.
          const auto has = [&](const Told& t) {
            return std::find(one.notices.begin(), one.notices.end(), t) != one.notices.end();
          };
          EXPECT_TRUE(has({swallowed, 0, large.long_bytes, large.long_lines, large.long_line}));
          EXPECT_TRUE(has({swallowed, 1, large.end_bytes, large.end_lines, large.end_line}));
        }
        kelsor::FileConversion conversion(4);
        Converted threaded;
        MemorySource source(large.input);
        StringSink sink;
        ASSERT_EQ(conversion.convert_file(
                      source, sink,
                      [&](TextNotice n, std::uint64_t line) { threaded.notices.push_back(told(n, line)); }, true, e),
                  kelsor::ConvertResult::done);
        threaded.bytes = sink.bytes;
        EXPECT_TRUE(threaded.bytes == one.bytes) << "the bytes differ";
        EXPECT_EQ(threaded.notices, one.notices);
      }
    }
  }
}

}  // namespace
