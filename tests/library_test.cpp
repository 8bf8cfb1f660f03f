// The library's calls (include/kelsor/kelsor.h) held to the program they
// are the core of: the bytes of `kelsor -c` and the lines of `--check`,
// streams cut anywhere, code tables, files written all or nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kelsor/kelsor.h"
#include "sandbox.h"

namespace kelsor {

// Readable failures: a notice as its kind, code and line.
void PrintTo(const Notice& notice, std::ostream* os) {
  // The kind's numeric value is the index, so these names must stand in the order of the
  // enumerators of Notice::Kind. A new kind needs its name here too, or printing a failure would
  // read past the array.
  static const char* const kinds[] = {"missed_code", "missing_character", "invalid_bytes",
                                      "swallowed",   "read_as",           "looks_like"};
  *os << kinds[static_cast<int>(notice.kind)] << " " << notice.code << " line " << notice.line;
  if (notice.kind == Notice::Kind::swallowed) {
    *os << " bytes " << notice.bytes << " lines " << notice.lines << (notice.to_end ? " to the end" : "");
  }
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads have to stay in
// namespace kelsor with the types they print. Moved into the unnamed namespace below they would no
// longer be found, and failures would fall back to the generic form.
void PrintTo(const Finding& finding, std::ostream* os) {
  *os << finding.path << " ";
  // The finding borrows the notice's printer through a temporary that carries its kind, code and
  // first line. The temporary's other members keep their defaults, so the bytes and lines printed
  // for a swallowed finding are not its own; its real amount is the count after the "x".
  PrintTo(Notice{finding.kind, finding.code, finding.first_line}, os);
  *os << " x" << finding.count;
}

}  // namespace kelsor

namespace {

namespace fs = std::filesystem;
using kelsor::Encoding;
using kelsor::Eol;
using kelsor::Notice;
using kelsor::Options;
using kelsor::test::Sandbox;
using NK = kelsor::Notice::Kind;

const fs::path source_dir = KELSOR_SOURCE_DIR;

// Reads in binary, so line ends and invalid bytes arrive unchanged. A file that cannot be opened
// gives an empty string and no error, which leaves it to the caller's comparison to notice.
std::string bytes_of(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Sets the four options that most tests vary and leaves the rest (threads, codes, keep_lines,
// make_folders, on_block) as a new Options has them. A test that needs one of those sets it on the
// result.
Options options_of(Encoding from, Encoding to, Eol eol = Eol::keep, bool strict = false) {
  Options o;
  o.from = from;
  o.to = to;
  o.eol = eol;
  o.strict = strict;
  return o;
}

// The options of the program and the same options of the library.
struct OptionCase {
  // Shown by SCOPED_TRACE to tell which row failed.
  const char* name;
  // The program's words for the case; program_output() adds "-q -c in.txt" behind them.
  std::vector<std::string> args;
  Options options;
};

// Each row says one thing twice, once as arguments and once as library options, so both sides must
// be changed together. What the arguments leave out has to be spelled as the default on the right:
// {"-f", "gbk"} has no -t and so pairs with options_of(gbk, gb2312).
std::vector<OptionCase> option_cases() {
  return {
      {"defaults", {}, options_of(Encoding::gb2312, Encoding::gb2312)},
      {"to utf-8", {"-t", "utf-8"}, options_of(Encoding::gb2312, Encoding::utf8)},
      {"gbk to utf-8, lf",
       {"-f", "gbk", "-t", "utf-8", "--eol=lf"},
       options_of(Encoding::gbk, Encoding::utf8, Eol::lf)},
      {"gbk to gb2312", {"-f", "gbk"}, options_of(Encoding::gbk, Encoding::gb2312)},
      {"utf-8 to gb2312, crlf", {"-f", "utf-8", "--eol=crlf"}, options_of(Encoding::utf8, Encoding::gb2312, Eol::crlf)},
      {"utf-8 to utf-8, strict",
       {"-f", "utf-8", "-t", "utf-8", "--strict"},
       options_of(Encoding::utf8, Encoding::utf8, Eol::keep, true)},
      {"gb2312, strict", {"--strict"}, options_of(Encoding::gb2312, Encoding::gb2312, Eol::keep, true)},
      {"auto to utf-8", {"-f", "auto", "-t", "utf-8"}, options_of(Encoding::auto_detect, Encoding::utf8)},
  };
}

// What `kelsor ARGS -c` writes for `input`.
std::string program_output(Sandbox& box, const std::vector<std::string>& args, const std::string& input) {
  box.write("in.txt", input);
  // Emptied before the run, as one sandbox serves many cases in a row and the bytes of the last
  // case must not pass for those of this one.
  box.write("out.bin", "");
  std::vector<std::string> all = args;
  all.insert(all.end(), {"-q", "-c", "in.txt"});
  // Standard output goes straight to a file, and is read back from there as plain bytes.
  const auto r = box.run(all, {.stdout_to = box.path("out.bin").string()});
  // Strict cases run over text that has losses in it, so status 2 is let through like 0 and the
  // bytes are compared all the same. Another status is recorded as a failure with what the program
  // wrote to standard error, and the function still returns.
  EXPECT_TRUE(r.status == 0 || r.status == 2) << r.err;
  return box.read("out.bin");
}

// Text made of the pieces the converters treat apart (markup, escapes cut
// across lines, pairs, invalid bytes, every line end), in the encoding
// `from`, from a fixed seed.
std::string mixed_text(Encoding from, std::size_t size, std::uint32_t seed) {
  // The bytes D7 D6 are 字 in GB2312, so the escapes here are the same as those of the UTF-8 list.
  // A lone D7 or A1 is the first half of a pair: what the random choice puts behind it decides
  // whether it becomes a character or an invalid byte.
  static const std::vector<std::string> gb_pieces = {"\\bf{",
                                                     "}",
                                                     "\\par.",
                                                     "\\\xD7\xD6=15.",
                                                     "\\\xD7\xD6=99.",
                                                     "\\\xD7\xD6= 7.",
                                                     "\\\xD7\xD6=\r\n",
                                                     "\xB5\xDA\xD2\xBB",
                                                     "ABC 12, x",
                                                     "|",
                                                     "\r\n",
                                                     "\n",
                                                     "\r",
                                                     "\\\\",
                                                     "\\{",
                                                     "\\",
                                                     "\xFF",
                                                     "\x81\x40",
                                                     "\xA1",
                                                     "plain text ",
                                                     "\xD7",
                                                     "\\title{",
                                                     "\xB4\xBA\xCC\xEC"};
  // E5 AD is 字 (E5 AD 97) without its last byte, a character cut short. 한 and € are not in GB2312,
  // so with that output they give missing characters.
  static const std::vector<std::string> utf8_pieces = {
      "\\bf{", "}",         "\\par.",   "\\字=15.",    "\\字=99.", "\\字=-3.", "\\字=\r\n", "第一",
      "한",    "ABC 12, x", "|",        "\r\n",        "\n",       "\r",       "\\\\",      "\\{",
      "\\",    "\xFF",      "\xE5\xAD", "plain text ", "€",        "\\title{", "春天"};
  // Only utf8 takes the UTF-8 pieces. GB2312, GBK and auto_detect all get the GB pieces, so the
  // auto_detect row of option_cases() is tried on GB text.
  const auto& pieces = from == Encoding::utf8 ? utf8_pieces : gb_pieces;
  // The standard fixes the numbers that mt19937 gives for a seed, and the plain remainder below
  // keeps the choice of pieces fixed too. A std::uniform_int_distribution may choose differently
  // from one standard library to another, and a failure could then not be repeated elsewhere.
  std::mt19937 rng(seed);
  // Whole pieces are added until the size is reached, so the text can be longer than asked by less
  // than one piece. Callers that need the exact length use input.size().
  std::string text;
  while (text.size() < size) text += pieces[rng() % pieces.size()];
  return text;
}

// Outputs of megabytes compared without a diff of them: where they part.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  // std::mismatch is given no end for the second range, so the first is cut to the shorter length
  // to keep it from reading past the end of expected.
  const std::size_t common = std::min(got.size(), expected.size());
  // When one string is the beginning of the other, the offset is the shorter length: "abc" against
  // "abcd" gives common = 3 and a first difference at 3.
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(common), expected.begin()).first -
      got.begin());
  return ::testing::AssertionFailure() << got.size() << " bytes and " << expected.size()
                                       << " bytes, first different at " << at;
}

// Runs each row of option_cases() over each sample, once through convert() and once through the
// program, and compares the bytes. The program is the measure here, not a stored output.
TEST(LibraryConvert, SameBytesAsTheProgramOnTheSamples) {
  Sandbox box;
  for (const auto& sample : fs::directory_iterator(source_dir / "examples/docs")) {
    // The comparison is exact, so an extension in small letters is passed over.
    if (sample.path().extension() != ".TXT") continue;
    const std::string input = bytes_of(sample.path());
    for (const OptionCase& c : option_cases()) {
      SCOPED_TRACE(sample.path().filename().string() + ", " + c.name);
      EXPECT_EQ(kelsor::convert(input, c.options).output, program_output(box, c.args, input));
    }
  }
}

TEST(LibraryConvert, SameBytesAsTheProgramOnALargeInputWithAnyThreads) {
  Sandbox box;
  for (const OptionCase& c : option_cases()) {
    SCOPED_TRACE(c.name);
    // Above the threaded threshold (1 MiB): the block pipeline converts it.
    const std::string input = mixed_text(c.options.from, (std::size_t{3} << 20) / 2, 7);
    const std::string expected = program_output(box, c.args, input);
    Options one = c.options;
    // The run on one thread is the reference for notices, invalid bytes and ok, since the
    // program's run yields its converted bytes alone.
    one.threads = 1;
    const kelsor::Result serial = kelsor::convert(input, one);
    EXPECT_TRUE(same_bytes(serial.output, expected));
    for (const unsigned threads : {0U, 3U, 8U}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      Options o = c.options;
      o.threads = threads;
      const kelsor::Result r = kelsor::convert(input, o);
      EXPECT_TRUE(same_bytes(r.output, expected));
      // Blocks converted side by side must still tell their notices in input order and with lines
      // counted from the start of the whole input. Vector equality checks the order as well as the
      // content.
      EXPECT_EQ(r.notices, serial.notices);
      EXPECT_EQ(r.invalid_bytes, serial.invalid_bytes);
      EXPECT_EQ(r.ok, serial.ok);
    }
  }
}

struct Streamed {
  std::string output;
  // Taken after finish(), so it includes what is told only at the end of the input.
  kelsor::Report report;
};

// `input` fed in the pieces `cuts` make (offsets, ascending), then finished.
Streamed streamed(std::string_view input, const Options& options, const std::vector<std::size_t>& cuts) {
  // Feeds input[0, cut1), [cut1, cut2) and so on, then the rest, so an empty list of cuts gives a
  // single feed. Cuts must ascend and stay within the input: a smaller one would make `cut - from`
  // wrap around, and one past the end makes substr throw.
  kelsor::StreamConverter stream(options);
  Streamed s;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    // This form of feed() appends to a string given to it, while the last piece below uses the
    // form that returns one. Both are tried in each call of the helper, and the joined output must
    // come out the same.
    stream.feed(input.substr(from, cut - from), s.output);
    from = cut;
  }
  s.output += stream.feed(input.substr(from));
  s.output += stream.finish();
  // Read only now because an escape cut by the end of the input and the sum of the invalid bytes
  // are not told before finish().
  s.report = stream.report();
  return s;
}

// Offsets of equal chunks, without 0 and without the end: every(3, 8) gives 3 and 6, hence chunks
// of 3, 3 and 2 bytes. A step as large as the size gives no cut at all. The step must be at least
// 1, or the loop would not end.
std::vector<std::size_t> every(std::size_t step, std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

// Holds a stream to the whole conversion in all that both tell: bytes, notices with their order,
// the count of invalid bytes and ok.
void expect_same(const Streamed& s, const kelsor::Result& whole) {
  EXPECT_EQ(s.output, whole.output);
  EXPECT_EQ(s.report.notices, whole.notices);
  EXPECT_EQ(s.report.invalid_bytes, whole.invalid_bytes);
  EXPECT_EQ(s.report.ok, whole.ok);
}

// Gives 3 * 2 * 3 * 2 = 36 combinations. auto_detect is left out because a stream chooses by its
// first chunk, so small chunks may rightly differ from the whole, and GBK is no output encoding
// here because the library refuses it.
std::vector<Options> every_combination() {
  std::vector<Options> all;
  for (const Encoding from : {Encoding::gb2312, Encoding::gbk, Encoding::utf8}) {
    for (const Encoding to : {Encoding::gb2312, Encoding::utf8}) {
      for (const Eol eol : {Eol::keep, Eol::lf, Eol::crlf}) {
        for (const bool strict : {false, true}) all.push_back(options_of(from, to, eol, strict));
      }
    }
  }
  return all;
}

// The names are found by the enumerators' values and there are three encodings, so options with
// auto_detect must not be passed.
std::string described(const Options& o) {
  static const char* const encodings[] = {"gb2312", "gbk", "utf-8"};
  static const char* const eols[] = {"keep", "lf", "crlf"};
  return std::string(encodings[static_cast<int>(o.from)]) + " to " + encodings[static_cast<int>(o.to)] + ", eol " +
         eols[static_cast<int>(o.eol)] + (o.strict ? ", strict" : "");
}

// The text is kept to some 160 bytes because each chunk size from 1 to its length is tried for
// each of the 36 combinations. A new line before the final escape keeps the random text's own
// ending from taking part in it.
TEST(LibraryStream, ChunksOfEverySizeGiveTheWholeConversion) {
  for (const Options& options : every_combination()) {
    SCOPED_TRACE(described(options));
    // Escapes, pairs and line ends all cut, and input that ends inside a
    // code escape, whose notice comes at finish().
    const std::string input =
        mixed_text(options.from, 160, 3) + "\n\\" + (options.from == Encoding::utf8 ? "字" : "\xD7\xD6") + "=9";
    const kelsor::Result whole = kelsor::convert(input, options);
    // Size 1 cuts between each two bytes, and the last size, the whole length, feeds the input in
    // one piece.
    for (std::size_t size = 1; size <= input.size(); ++size) {
      SCOPED_TRACE("chunks of " + std::to_string(size));
      expect_same(streamed(input, options, every(size, input.size())), whole);
    }
  }
}

// Goes on where the test above stops: a longer text with chunks of uneven length. One generator
// with a fixed seed supplies both the texts' seeds and the cuts, so adding a draw changes all that
// follows it.
TEST(LibraryStream, RandomCutsGiveTheWholeConversion) {
  std::mt19937 rng(11);
  for (const Options& options : every_combination()) {
    SCOPED_TRACE(described(options));
    const std::string input = mixed_text(options.from, 6000, rng());
    const kelsor::Result whole = kelsor::convert(input, options);
    for (int round = 0; round < 8; ++round) {
      std::vector<std::size_t> cuts;
      // The first cut lies in 0 to 39, and at 0 the stream begins with an empty chunk. After it
      // the first four rounds step by 1 to 8 bytes, which cuts most escapes, and the last four by
      // 1 to 700. The 1 that is added keeps the cuts ascending and the loop moving.
      for (std::size_t at = rng() % 40; at < input.size(); at += 1 + rng() % (round < 4 ? 8 : 700)) cuts.push_back(at);
      expect_same(streamed(input, options, cuts), whole);
    }
  }
}

// An empty chunk, one without data too, while a character is cut at the
// last chunk's end: nothing changes.
TEST(LibraryStream, EmptyChunksAmidCutCharactersChangeNothing) {
  for (const Options& options : every_combination()) {
    SCOPED_TRACE(described(options));
    const std::string input = mixed_text(options.from, 300, 5);
    const kelsor::Result whole = kelsor::convert(input, options);
    // Each place in the text is cut once, so the empty chunks fall inside pairs, UTF-8 sequences,
    // escapes and CR LF as well as between them.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
      kelsor::StreamConverter stream(options);
      Streamed s;
      stream.feed(std::string_view(input).substr(0, cut), s.output);
      // A default string_view has a null data pointer as well as no length, unlike the empty slice
      // fed after it, which points into the input.
      stream.feed(std::string_view(), s.output);
      stream.feed(std::string_view(input).substr(cut, 0), s.output);
      stream.feed(std::string_view(input).substr(cut), s.output);
      s.output += stream.finish();
      s.report = stream.report();
      expect_same(s, whole);
    }
  }
}

// Runs two inputs through one converter and holds each to a conversion of its own. The first ends
// with an open character, the state most likely to leak into the second.
TEST(LibraryStream, AFinishedStreamTakesANewInput) {
  const Options options = options_of(Encoding::utf8, Encoding::gb2312, Eol::lf, true);
  const std::string first = "a\n\\字=99.\xFF\n\xE5";  // ends inside a character
  const std::string second = "\n\n한\\字=98.\\字=55.";
  kelsor::StreamConverter stream(options);
  std::string first_out = stream.feed(first);
  first_out += stream.finish();
  const kelsor::Result first_whole = kelsor::convert(first, options);
  EXPECT_EQ(first_out, first_whole.output);
  EXPECT_EQ(stream.report().notices, first_whole.notices);
  // The options are strict and the first input has invalid bytes, so ok must be false.
  EXPECT_FALSE(stream.report().ok);

  // Lines count from 1 again, nothing of the first input carries over.
  std::string second_out = stream.feed(second);
  second_out += stream.finish();
  const kelsor::Result second_whole = kelsor::convert(second, options);
  EXPECT_EQ(second_out, second_whole.output);
  EXPECT_EQ(stream.report().notices,
            (std::vector<Notice>{{NK::missing_character, 0xD55C, 3}, {NK::missed_code, 55, 3}}));
  // The E5 that ended the first input would be counted here if it had been kept for the second.
  EXPECT_EQ(stream.report().invalid_bytes, 0U);
  // Strict: a missed code and a missing character are text lost too.
  EXPECT_FALSE(stream.report().ok);
}

// Reads the report between the feeds, not only at the end, and so fixes when each kind of notice
// appears: a missed code once its escape is complete, the invalid bytes not before finish().
TEST(LibraryStream, ReportTellsTheChunksFedSoFar) {
  kelsor::StreamConverter stream(options_of(Encoding::utf8, Encoding::utf8));
  stream.feed("x\\字=99.\n\xFF\n\\字=5");
  // The code on line 3 is not ended yet, the invalid byte not yet told.
  EXPECT_EQ(stream.report().notices, (std::vector<Notice>{{NK::missed_code, 99, 1}}));
  EXPECT_EQ(stream.report().invalid_bytes, 0U);
  stream.feed("5.\n");
  EXPECT_EQ(stream.report().notices, (std::vector<Notice>{{NK::missed_code, 99, 1}, {NK::missed_code, 55, 3}}));
  stream.finish();
  EXPECT_EQ(stream.report().notices,
            (std::vector<Notice>{{NK::missed_code, 99, 1}, {NK::missed_code, 55, 3}, {NK::invalid_bytes, 1, 2}}));
  EXPECT_EQ(stream.report().invalid_bytes, 1U);
}

struct NoticeCase {
  const char* name;
  std::string input;
  Options options;
  // Compared as a whole, so the order counts and a notice too many fails as one too few does.
  std::vector<Notice> notices;
  std::uint64_t invalid_bytes;
  bool ok;
};

// Holds convert() and a stream of single bytes to the same table of expected notices.
TEST(LibraryNotices, CarryTheirLinesAndOkFailsOnStrictLoss) {
  const NoticeCase cases[] = {
      {"missed code on line 3",
       "a\r\nb\n\\\xD7\xD6=99.\n",
       options_of(Encoding::gb2312, Encoding::gb2312),
       {{NK::missed_code, 99, 3}},
       0,
       true},
      {"a character GB2312 lacks, from UTF-8",
       "\xE4\xB8\x80\n\xE4\xBA\x8C\n\xED\x95\x9C\n",
       options_of(Encoding::utf8, Encoding::gb2312),
       {{NK::missing_character, 0xD55C, 3}},
       0,
       true},
      {"invalid bytes: how many, the first's line",
       "ok\n\n\xFFx\n\xFE\n",
       options_of(Encoding::utf8, Encoding::utf8),
       {{NK::invalid_bytes, 2, 3}},
       2,
       true},
      {"invalid bytes, strict",
       "ok\n\n\xFFx\n\xFE\n",
       options_of(Encoding::utf8, Encoding::utf8, Eol::keep, true),
       {{NK::invalid_bytes, 2, 3}},
       2,
       false},
      {"GB2312 to GB2312 unchecked", "a\n\xFF\n", options_of(Encoding::gb2312, Encoding::gb2312), {}, 0, true},
      {"GB2312 to GB2312, strict",
       "a\n\xFF\n",
       options_of(Encoding::gb2312, Encoding::gb2312, Eol::keep, true),
       {{NK::invalid_bytes, 1, 2}},
       1,
       false},
      {"in input order, the invalid bytes last",
       "\xED\x95\x9C\n\\\xE5\xAD\x97=99.\xFF",
       options_of(Encoding::utf8, Encoding::gb2312),
       {{NK::missing_character, 0xD55C, 1}, {NK::missed_code, 99, 2}, {NK::invalid_bytes, 1, 2}},
       1,
       true},
      {"a code the end of input cuts",
       "ab\\\xD7\xD6=9",
       options_of(Encoding::gb2312, Encoding::gb2312),
       {{NK::missed_code, 9, 1}},
       0,
       true},
      {"empty input", "", options_of(Encoding::utf8, Encoding::utf8, Eol::crlf, true), {}, 0, true},
      // Strict: any text lost fails, not only invalid bytes; markup that
      // ends as it should loses nothing.
      {"missed code, strict",
       "a\n\\\xD7\xD6=99.",
       options_of(Encoding::gb2312, Encoding::gb2312, Eol::keep, true),
       {{NK::missed_code, 99, 2}},
       0,
       false},
      {"a character GB2312 lacks, strict",
       "\xED\x95\x9C",
       options_of(Encoding::utf8, Encoding::gb2312, Eol::keep, true),
       {{NK::missing_character, 0xD55C, 1}},
       0,
       false},
      // Text swallowed, with its bytes and lines, in input order.
      {"a stray backslash, to the end",
       "a\n\\\xD7\xD6=5\nb\\x\n\nc",
       options_of(Encoding::gb2312, Encoding::gb2312),
       {{NK::missed_code, 5, 2}, {NK::swallowed, 0, 2, 7, 1, false}, {NK::swallowed, 0, 3, 5, 2, true}},
       0,
       true},
      {"\\bf at the end, strict",
       "x\r\n\\bf",
       options_of(Encoding::gb2312, Encoding::utf8, Eol::keep, true),
       {{NK::swallowed, 0, 2, 3, 0, true}},
       0,
       false},
      {"markup that loses nothing, strict",
       "\\bf{a}\\par.\n\\\xD7\xD6=15.\\",
       options_of(Encoding::gb2312, Encoding::utf8, Eol::keep, true),
       {},
       0,
       true},
  };
  for (const NoticeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const kelsor::Result r = kelsor::convert(c.input, c.options);
    EXPECT_EQ(r.notices, c.notices);
    EXPECT_EQ(r.invalid_bytes, c.invalid_bytes);
    EXPECT_EQ(r.ok, c.ok);
    // A stream of single bytes tells the same.
    const Streamed s = streamed(c.input, c.options, every(1, c.input.size()));
    // For the empty input every(1, 0) makes no cuts, so the stream gets one empty chunk and
    // finish(), and must still tell nothing.
    EXPECT_EQ(s.report.notices, c.notices);
    EXPECT_EQ(s.report.ok, c.ok);
  }
}

// Follows one table from the built-in entries through three reads, and checks after each that
// later lines replace earlier ones and that the rest stays.
TEST(LibraryCodeTable, BuiltInThenTablesReadOverIt) {
  kelsor::CodeTable table;
  EXPECT_EQ(table.character(15), U'\u53D1');  // 发
  EXPECT_FALSE(table.knows(99));
  // character() gives 0 for an unknown code. It gives 0 for a code set to "-" as well, so only
  // knows() tells the two apart.
  EXPECT_EQ(table.character(99), 0U);
  EXPECT_TRUE(table.fits_gb2312());
  const std::size_t built_in = table.size();

  // A line holds a code, its character and then free text, and one that begins with # is a
  // comment. The "-" enters code 15 as known with no character, in place of the built-in 发.
  table.read("# mine\n99  鑫  a note\n15 -\n");
  EXPECT_EQ(table.character(99), U'\u946B');
  EXPECT_TRUE(table.knows(15));
  EXPECT_EQ(table.character(15), 0U);
  // One more and not two: 99 is a new entry, while 15 replaces the one that was there.
  EXPECT_EQ(table.size(), built_in + 1);
  // A later table over the earlier one.
  table.read("99 U+9F99\n");
  EXPECT_EQ(table.character(99), U'\u9F99');

  Options options;
  options.to = Encoding::utf8;
  options.codes = table;
  // Code 99 gives 龙 from the later table, 15 gives nothing because of its "-", and 20 gives 干 from
  // the built-in entries that no read has touched.
  EXPECT_EQ(kelsor::convert("\\\xD7\xD6=99.\\\xD7\xD6=15.\\\xD7\xD6=20.", options).output, "龙干");
  // A copy keeps its entries when the original reads more.
  table.read("99 鑫\n");
  // The options took their copy while 99 was 龙, so the read above, which sets it to 鑫 in the
  // original, must not reach them.
  EXPECT_EQ(options.codes.character(99), U'\u9F99');
}

// read() must take a text whole or not at all, and the error it throws must carry enough to find
// the bad line.
TEST(LibraryCodeTable, AnErrorNamesItsLineAndLeavesTheTableAsItWas) {
  struct Case {
    const char* name;
    std::string text;
    Encoding to;
    std::uint64_t line;
    std::string reason;
  };
  const Case cases[] = {
      {"not a number", "99 鑫\nx 鑫\n", Encoding::gb2312, 2, "not a code and a character (the code is a number)"},
      {"a code twice", "93 鑫\n\n93 龙\n", Encoding::utf8, 3, "code 93 is given twice (first on line 1)"},
      {"out of range", "92 鑫\n1000 鑫\n", Encoding::gb2312, 2, "code 1000 is out of range (-9 to 999)"},
      {"GB2312 lacks it", "91 鑫\n96 한\n", Encoding::gb2312, 2,
       "U+D55C is not in GB2312, which the outputs are written in (-t utf-8 writes any)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelsor::CodeTable table;
    // An entry read earlier, to show that a failed read keeps what other reads added and does not
    // fall back to the built-in table.
    table.read("55 龙\n");
    try {
      // The third argument is no file to open but the name the error gives for the text, which
      // comes back in path() and in front of what().
      table.read(c.text, c.to, "mine.txt");
      ADD_FAILURE() << "read";
    } catch (const kelsor::Error& e) {
      EXPECT_EQ(e.kind(), kelsor::Error::Kind::table);
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.path(), "mine.txt");
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(std::string(e.what()), "mine.txt:" + std::to_string(c.line) + ": " + c.reason);
    }
    EXPECT_EQ(table.character(55), U'\u9F99');
    // These are the codes that the four texts try to set, good lines included. In the first text
    // 99 is fine and only the line after it is bad, yet 99 must stay unknown. The codes have to be
    // ones the built-in table lacks, or the check would fail for another reason.
    for (const int code : {91, 92, 93, 96, 99}) EXPECT_FALSE(table.knows(code)) << code;
  }
}

TEST(LibraryCodeTable, LoadsFilesAndRefusesWhatCannotBeRead) {
  Sandbox box;
  box.write("codes.txt", "99 한\n");
  // The output encoding has to be given here, since 한 is not in GB2312 and a table meant for such
  // outputs would be refused.
  const kelsor::CodeTable table = kelsor::CodeTable::load(box.path("codes.txt"), Encoding::utf8);
  EXPECT_EQ(table.character(99), U'\uD55C');
  EXPECT_FALSE(table.fits_gb2312());
  // A file named "-" is that file, not standard input.
  box.write("-", "98 龙\n");
  // The name "-" alone must be passed, without a folder, so the sandbox has to be the current
  // folder for the length of the call. That setting belongs to the whole process and is put back
  // right after.
  const fs::path here = fs::current_path();
  fs::current_path(box.dir());
  const kelsor::CodeTable dash = kelsor::CodeTable::load("-");
  fs::current_path(here);
  EXPECT_EQ(dash.character(98), U'\u9F99');

  try {
    static_cast<void>(kelsor::CodeTable::load(box.path("none.txt")));
    ADD_FAILURE() << "loaded";
  } catch (const kelsor::Error& e) {
    // A table that cannot be opened has the kind file, unlike a missing input of convert_file(),
    // which is refused.
    EXPECT_EQ(e.kind(), kelsor::Error::Kind::file);
    EXPECT_EQ(e.path(), box.path("none.txt").string());
  }
}

// A table read from a file is an input of every conversion with it: no
// output replaces it, under whichever name, and copies of the table know it.
TEST(LibraryCodeTable, NoConversionWithItWritesOverItsFile) {
  Sandbox box;
  box.write("codes.txt", "99 U+9F99\n");
  box.write("in.doc", "\\\xD7\xD6=99.");
  // A second name for the same file, so comparing paths would not be enough to recognise it: the
  // table has to be known by the file itself.
  fs::create_hard_link(box.path("codes.txt"), box.path("link.txt"));
  Options options;
  options.to = Encoding::utf8;
  options.codes = kelsor::CodeTable::load(box.path("codes.txt"), Encoding::utf8);
  // The copy, not the original, is used for the refusals, as what a table knows of its file must
  // go with it when options are copied.
  const Options copied = options;
  for (const char* output : {"codes.txt", "link.txt"}) {
    SCOPED_TRACE(output);
    try {
      static_cast<void>(kelsor::convert_file(box.path("in.doc"), box.path(output), copied));
      ADD_FAILURE() << "written";
    } catch (const kelsor::Error& e) {
      EXPECT_EQ(e.kind(), kelsor::Error::Kind::refused);
      EXPECT_EQ(e.path(), box.path(output).string());
      EXPECT_EQ(e.reason(), "not written: a code table it reads stands at this name");
    }
    // Both output names lead to this one file, so reading it under one name shows the damage done
    // through either.
    EXPECT_EQ(box.read("codes.txt"), "99 U+9F99\n");
  }
  static_cast<void>(kelsor::convert_file(box.path("in.doc"), box.path("out.txt"), options));
  // These three bytes are U+9F99 in UTF-8. The table serves as long as the output has a name that
  // is not its own file.
  EXPECT_EQ(box.read("out.txt"), "\xE9\xBE\x99");
  // The exact list shows that neither the refused calls nor the one that succeeded left a
  // temporary file.
  EXPECT_EQ(box.list(), (std::vector<std::string>{"codes.txt", "in.doc", "link.txt", "out.txt"}));
}

// Each pair of options is tried on convert(), StreamConverter and convert_file(), which must all
// refuse it with the kind options.
TEST(LibraryCodeTable, OptionsThatCannotGoTogetherAreRefused) {
  kelsor::CodeTable utf8_only;
  utf8_only.read("99 한\n", Encoding::utf8);
  Options for_gb2312;
  for_gb2312.codes = utf8_only;
  Options gbk_out;
  gbk_out.to = Encoding::gbk;
  const std::pair<const char*, Options> cases[] = {{"a table GB2312 cannot hold", for_gb2312}, {"GBK output", gbk_out}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const Options& options = c.second;
    // Takes the call as a lambda, so an expression, a constructor and a call with files go through
    // the same check. An exception that is not a kelsor::Error is not caught here and fails the
    // test.
    const auto expect_options_error = [](auto&& call) {
      try {
        call();
        ADD_FAILURE() << "accepted";
      } catch (const kelsor::Error& e) {
        EXPECT_EQ(e.kind(), kelsor::Error::Kind::options);
      }
    };
    expect_options_error([&] { static_cast<void>(kelsor::convert("x", options)); });
    // The constructor must throw by itself: nothing is fed, so an error that waited for the first
    // chunk would be missed.
    expect_options_error([&] { kelsor::StreamConverter stream(options); });
    // Neither path exists. An error of the kind options, and not one about a file, shows that the
    // options are judged before the files are looked at.
    expect_options_error(
        [&] { static_cast<void>(kelsor::convert_file("/nonexistent-in", "/nonexistent-out", options)); });
  }
  // For UTF-8 outputs the table serves.
  for_gb2312.to = Encoding::utf8;
  EXPECT_EQ(kelsor::convert("\\\xD7\xD6=99.", for_gb2312).output, "한");
}

// A folder for files the library writes, with the names in it.
class Folder {
 public:
  // Keeps a reference, so the sandbox must outlive the folder; the tests declare it first.
  explicit Folder(Sandbox& box) : box_(box) {}
  fs::path operator/(const std::string& name) const { return box_.path(name); }
  [[nodiscard]] std::vector<std::string> names() const { return box_.list(); }

 private:
  Sandbox& box_;
};

// Uses lstat, so a link would be told by its own mode and not by its target's. The mask 07777
// drops the file type and keeps the permission bits. If the call fails, the failure is recorded
// and the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The parameter is the value of KELSOR_TEMPORARY, which the library reads from the environment.
// Tests of this class check that writing is all or nothing, and that must hold for both ways of
// keeping the unfinished output.
class LibraryFile : public ::testing::TestWithParam<const char*> {
 protected:
  // The umask is set because the permissions expected below are worked out with 022, whatever the
  // user's own is.
  void SetUp() override {
    ::umask(022);
    // Temporary outputs with a name, or without one until complete.
    ::setenv("KELSOR_TEMPORARY", GetParam(), 1);
  }
  // Unset again, so that tests outside this class run with the library's own choice.
  void TearDown() override { ::unsetenv("KELSOR_TEMPORARY"); }
};

// Runs each TEST_P of this class twice, once with each value.
INSTANTIATE_TEST_SUITE_P(Temporaries, LibraryFile, ::testing::Values("named", "any"));

// Compares the file that convert_file() writes with what convert() returns for the same bytes,
// then its mode with the input's.
TEST_P(LibraryFile, WritesWhatConvertGivesWithTheInputsPermissions) {
  Sandbox box;
  const Folder dir(box);
  const std::string input = mixed_text(Encoding::utf8, 3000, 5);
  // Odd bytes in the names: a backslash, a line end, a byte that is no UTF-8, a leading '-'.
  const std::pair<std::string, std::string> names[] = {{"in.txt", "out.txt"}, {"a\\b\n\xFF.txt", "-\xFE\\c.txt"}};
  for (const auto& [in, out] : names) {
    // Worked out with umask 022: 0444 gains the owner's write bit and becomes 0644, while 0640 and
    // 0604 have it already and lose nothing. No case has the write bit for the group or others,
    // which the umask would take away.
    for (const mode_t mode : {0640U, 0444U, 0604U}) {
      SCOPED_TRACE(in + " " + std::to_string(mode));
      box.write(in, input);
      // Set after the file is written, since one of mode 0444 could not be opened for writing by
      // an ordinary user.
      fs::permissions(dir / in, static_cast<fs::perms>(mode));
      const Options options = options_of(Encoding::utf8, Encoding::gb2312, Eol::crlf);
      const kelsor::Report report = kelsor::convert_file(dir / in, dir / out, options);
      const kelsor::Result whole = kelsor::convert(input, options);
      EXPECT_EQ(box.read(out), whole.output);
      EXPECT_EQ(report.notices, whole.notices);
      EXPECT_EQ(report.invalid_bytes, whole.invalid_bytes);
      // The input's bits, the owner's write bit added, less the umask.
      EXPECT_EQ(mode_of(dir / out), (mode | 0200U) & ~022U);
      // Both files are removed so the next mode starts with new ones. With them gone the folder
      // must be empty, which would also bring a forgotten temporary file to light.
      fs::remove(dir / in);
      fs::remove(dir / out);
      EXPECT_EQ(dir.names(), std::vector<std::string>{});
    }
  }
}

// Each case sets up one obstacle and expects an error that names the right path, with all names
// and contents in the folder unchanged.
TEST_P(LibraryFile, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    // Called once in.txt is there, so that it can link to it.
    std::function<void(Sandbox&)> make;
    std::string input, output, named;  // `named`: the path the error names
    int error_number;                  // what opening it to write (or read) would give; 0: no errno says it
    // Most rows expect a refusal and leave this out; the missing output folder gives its own kind.
    kelsor::Error::Kind kind = kelsor::Error::Kind::refused;
  };
  const Case cases[] = {
      {"the output is the input", [](Sandbox&) {}, "in.txt", "in.txt", "in.txt", 0},
      {"the output is the input by a hard link",
       [](Sandbox& box) { fs::create_hard_link(box.path("in.txt"), box.path("hard.txt")); }, "in.txt", "hard.txt",
       "hard.txt", 0},
      {"the output is a link",
       [](Sandbox& box) {
         // The link's target is relative and so is looked up in the sandbox, where the link
         // stands.
         box.write("target.txt", "target");
         fs::create_symlink("target.txt", box.path("out.txt"));
       },
       "in.txt", "out.txt", "out.txt", 0},
      {"the output is a folder", [](Sandbox& box) { box.mkdir("out.txt"); }, "in.txt", "out.txt", "out.txt", EISDIR},
      {"the output is read-only",
       [](Sandbox& box) {
         box.write("out.txt", "old");
         fs::permissions(box.path("out.txt"), fs::perms::owner_read | fs::perms::group_read);
       },
       "in.txt", "out.txt", "out.txt", EACCES},
      // Not a refusal: the system would not create it there.
      {"the output's folder is missing", [](Sandbox&) {}, "in.txt", "no/out.txt", "no/out.txt", ENOENT,
       kelsor::Error::Kind::file},
      {"the input is missing", [](Sandbox&) {}, "none.txt", "out.txt", "none.txt", ENOENT},
      {"the input is a folder", [](Sandbox& box) { box.mkdir("sub"); }, "sub", "out.txt", "sub", EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, since the files and links of one would change what the next one
    // meets.
    Sandbox box;
    const Folder dir(box);
    box.write("in.txt", "\\bf{in}");
    c.make(box);
    const std::vector<std::string> before = dir.names();
    // Read before the call even where a case makes no such file, so the comparison after it needs
    // no distinction.
    const std::string target = box.read("target.txt");
    try {
      static_cast<void>(kelsor::convert_file(dir / c.input, dir / c.output));
      ADD_FAILURE() << "converted";
    } catch (const kelsor::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.path(), (dir / c.named).string());
      EXPECT_FALSE(e.reason().empty());
      // 0 is a value to be met as well: a hard link to the input or a symbolic link at the output
      // is refused by the library's own rule, and no errno may be claimed for it.
      EXPECT_EQ(e.error_number(), c.error_number);
    }
    EXPECT_EQ(dir.names(), before);
    EXPECT_EQ(box.read("in.txt"), "\\bf{in}");
    EXPECT_EQ(box.read("target.txt"), target);
    // symlink_status does not follow links, so an out.txt that is a link or a folder is passed
    // over here. That leaves the read-only case, whose file held "old".
    if (fs::is_regular_file(fs::symlink_status(dir / "out.txt"))) {
      EXPECT_EQ(box.read("out.txt"), "old");
    }
  }
}

// convert_file() and check() refuse an input as the program refuses a file
// named to it, before it is opened (a FIFO would be waited on), and in the
// program's words; nothing is written.
TEST(LibraryNamedInput, RefusedAsTheProgramRefusesIt) {
  Sandbox box;
  box.mkdir("sub");
  // A FIFO has no writer here, so a call that opened it for reading would hang the test instead of
  // failing it. Without the FIFO the case would mean nothing, hence ASSERT.
  ASSERT_EQ(::mkfifo(box.path("fifo.txt").c_str(), 0644), 0);
  box.write("setup.exe", "MZ");
  box.write("notes.old.BAK", "n");
  box.write("x.y.NEW", "o");
  // The last extension alone decides and is told as it is written: notes.old.BAK is refused for
  // BAK and x.y.NEW for NEW.
  const std::string skip_listed = " are programs, archives, system files or outputs";
  const struct {
    std::string input;
    std::string reason;
    int error_number;
  } cases[] = {
      {box.path("sub").string(), "is a folder", EISDIR},
      {box.path("fifo.txt").string(), "not converted: not a regular file", 0},
      {"/dev/null", "not converted: not a regular file", 0},
      {box.path("setup.exe").string(), "not converted: files with the extension exe" + skip_listed, 0},
      {box.path("notes.old.BAK").string(), "not converted: files with the extension BAK" + skip_listed, 0},
      {box.path("x.y.NEW").string(), "not converted: files with the extension NEW" + skip_listed, 0},
  };
  const std::vector<std::string> before = box.list();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The same input goes to both calls, and both must give the same kind, reason, path and errno.
    // The lambdas refer to the loop's case, so they are made anew for each.
    const std::function<void()> calls[] = {
        [&] { static_cast<void>(kelsor::convert_file(c.input, box.path("out.txt"))); },
        [&] { static_cast<void>(kelsor::check(std::vector<fs::path>{c.input})); },
    };
    for (const auto& call : calls) {
      try {
        call();
        ADD_FAILURE() << "not refused";
      } catch (const kelsor::Error& e) {
        EXPECT_EQ(e.kind(), kelsor::Error::Kind::refused);
        EXPECT_EQ(e.reason(), c.reason);
        EXPECT_EQ(e.path(), c.input);
        EXPECT_EQ(e.error_number(), c.error_number);
      }
    }
    // The program's refusal of the same name, in the same words (a folder's
    // adds how -r takes it).
    const kelsor::test::RunResult program = box.run({"-d", "out", c.input});
    EXPECT_EQ(program.status, 1);
    // Only the beginning is compared, because the program's line for a folder goes on after the
    // shared words.
    EXPECT_TRUE(program.err.starts_with("kelsor: " + c.input + ": " + c.reason)) << program.err;
    // Covers the program's run too: the folder "out" given with -d must not have been made for an
    // input that was refused.
    EXPECT_EQ(box.list(), before);
  }
}

// The system takes a name only up to a NUL: "out.txt\0.NEW" would replace
// out.txt, "in.txt\0x" read in.txt. Every call refuses such a name, wherever
// the NUL stands, before any call of the system is made with it.
TEST(LibraryNames, HoldingANulAreRefusedNamingThem) {
  using Kind = kelsor::Error::Kind;
  Sandbox box;
  box.write("in.txt", "\\bf{in}");
  box.write("out.txt", "precious");
  box.write("codes.txt", "99 U+9F99\n");
  // Built from a count and a character, since the literal "\0" would be taken as a C string that
  // ends at once and would give an empty string.
  const std::string nul(1, '\0');
  const std::string dir = box.dir().string() + "/";
  struct Case {
    std::string name;  // the name the error names, with its NUL
    std::function<void()> call;
    Kind kind;
    std::string reason;
  };
  const std::string cannot_open = "cannot open: a file name cannot hold a NUL byte";
  // A NUL in front would leave the system an empty name, and one in the middle or at the end would
  // leave it the name of in.txt, which exists. The last two would therefore be converted if the
  // name were not refused first.
  const std::string in_middle = dir + "in.txt" + nul + "x", at_start = nul + dir + "in.txt",
                    at_end = dir + "in.txt" + nul;
  // Cut at its NUL this is out.txt, whose content "precious" is read after each case.
  const std::string out = dir + "out.txt" + nul + ".NEW", codes = dir + "codes.txt" + nul;
  const std::vector<Case> cases = {
      {in_middle, [&] { kelsor::convert_file(in_middle, dir + "new.txt"); }, Kind::refused, cannot_open},
      {at_start, [&] { kelsor::convert_file(at_start, dir + "new.txt"); }, Kind::refused, cannot_open},
      {at_end, [&] { kelsor::convert_file(at_end, dir + "new.txt"); }, Kind::refused, cannot_open},
      {out, [&] { kelsor::convert_file(dir + "in.txt", out); }, Kind::file,
       "cannot be written: a file name cannot hold a NUL byte"},
      {at_end,
       [&] {
         // The first path is a good one. One bad name among several must still refuse the whole
         // call, and the error must name that one.
         kelsor::check(std::vector<fs::path>{dir + "in.txt", at_end});
       },
       Kind::refused, cannot_open},
      {dir + nul, [&] { kelsor::plan_tree(dir + nul, dir + "mirror"); }, Kind::file,
       "a file name cannot hold a NUL byte"},
      {dir + "mirror" + nul, [&] { kelsor::plan_tree(dir, dir + "mirror" + nul); }, Kind::file,
       "a file name cannot hold a NUL byte"},
      {codes, [&] { kelsor::CodeTable::load(codes); }, Kind::file,
       "cannot read this table: a file name cannot hold a NUL byte"},
  };
  for (const Case& c : cases) {
    // Several cases share a reason, so the index is added to tell them apart; it is worked out
    // from the element's place in the vector.
    SCOPED_TRACE(c.reason + " " + std::to_string(&c - cases.data()));
    try {
      c.call();
      ADD_FAILURE() << "not refused";
    } catch (const kelsor::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      // path() gives the whole name with its NUL in it, and std::string compares beyond it.
      EXPECT_EQ(e.path(), c.name);
      EXPECT_EQ(e.reason(), c.reason);
      // what() is a C string: the NUL is spelled out.
      EXPECT_NE(std::string(e.what()).find("\\x00"), std::string::npos) << e.what();
    }
    // Neither new.txt nor mirror may be in the list, so no call got as far as making a file or a
    // folder.
    EXPECT_EQ(box.list(), (std::vector<std::string>{"codes.txt", "in.txt", "out.txt"}));
    EXPECT_EQ(box.read("out.txt"), "precious");
  }
}

// With make_folders the folders that stand are the caller's, as named, links
// and all; those to make are made one at a time below them, and a link met
// there (here one to a folder not there yet, which would be made elsewhere)
// is refused and named.
TEST_P(LibraryFile, MakesFoldersNeverThroughALink) {
  Sandbox box;
  const Folder dir(box);
  box.write("in.txt", "\\bf{in}");
  box.mkdir("base");
  box.mkdir("elsewhere");
  // The link stands where a folder would have to be made, and its target does not exist. To a
  // plain look-up base/new seems to be missing, and making folders through it would create
  // elsewhere/gone.
  fs::create_directory_symlink(box.path("elsewhere/gone"), box.path("base/new"));
  Options options;
  options.make_folders = true;
  try {
    static_cast<void>(kelsor::convert_file(dir / "in.txt", dir / "base/new/deeper/out.txt", options));
    ADD_FAILURE() << "converted";
  } catch (const kelsor::Error& e) {
    EXPECT_EQ(e.kind(), kelsor::Error::Kind::refused);
    // The error names the link itself and not the output asked for, which lies two levels further
    // down.
    EXPECT_EQ(e.path(), (dir / "base/new").string());
    EXPECT_EQ(e.reason(), "not written: a symbolic link stands at this name");
  }
  // Nothing was made behind the link, and base still holds the link and nothing more.
  EXPECT_TRUE(fs::is_empty(box.path("elsewhere")));
  EXPECT_EQ(box.list("base"), std::vector<std::string>{"new"});
  // Once the link's folder stands, it is among the caller's folders.
  box.mkdir("elsewhere/gone");
  EXPECT_NO_THROW(static_cast<void>(kelsor::convert_file(dir / "in.txt", dir / "base/new/deeper/out.txt", options)));
  // The same call now goes through: base/new leads to a folder that stands, so only "deeper" is
  // left to make, and it is made behind the link.
  EXPECT_TRUE(fs::is_regular_file(box.path("elsewhere/gone/deeper/out.txt")));
}

// A `..` among the folders to make is taken by its name: what it climbs out
// of is not made, and one that climbs above the folders that stand is left
// for the system to take there.
TEST_P(LibraryFile, MakesFoldersWithDotDotByTheirNames) {
  Sandbox box;
  const Folder dir(box);
  box.write("in.txt", "\\bf{in}");
  box.mkdir("base");
  Options options;
  options.make_folders = true;
  // The first path comes down to base/made/out.txt by name alone, past new and x. The second
  // climbs out of new and then out of base, which stands, and ends at made/out.txt beside it.
  for (const char* out : {"base/new/../made/x/../out.txt", "base/new/../../made/out.txt"}) {
    SCOPED_TRACE(out);
    EXPECT_NO_THROW(static_cast<void>(kelsor::convert_file(dir / "in.txt", dir / out, options)));
  }
  EXPECT_TRUE(fs::is_regular_file(box.path("base/made/out.txt")));
  EXPECT_TRUE(fs::is_regular_file(box.path("made/out.txt")));
  // Exact lists again: "new" in base, or "x" in base/made, would mean that a folder was made only
  // to be climbed out of.
  EXPECT_EQ(box.list("base"), std::vector<std::string>{"made"});
  EXPECT_EQ(box.list("base/made"), std::vector<std::string>{"out.txt"});
}

TEST_P(LibraryFile, StrictWithInvalidBytesWritesNothing) {
  Sandbox box;
  const Folder dir(box);
  box.write("in.txt", "good\n\xFF\n");
  box.write("out.txt", "earlier output");
  for (const Encoding from : {Encoding::gb2312, Encoding::utf8}) {
    const kelsor::Report report =
        kelsor::convert_file(dir / "in.txt", dir / "out.txt", options_of(from, Encoding::utf8, Eol::keep, true));
    // A strict loss is no exception: the call returns a report with ok false and its notices, and
    // the caller has to look at ok to learn that nothing was written.
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.notices, (std::vector<Notice>{{NK::invalid_bytes, 1, 2}}));
    EXPECT_EQ(box.read("out.txt"), "earlier output");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.txt", "out.txt"}));
  }
  // Without strict the same input is converted.
  const kelsor::Report lax =
      kelsor::convert_file(dir / "in.txt", dir / "out.txt", options_of(Encoding::utf8, Encoding::utf8));
  EXPECT_TRUE(lax.ok);
  EXPECT_EQ(box.read("out.txt"), kelsor::convert("good\n\xFF\n", options_of(Encoding::utf8, Encoding::utf8)).output);
}

// keep_lines is the program's --keep-lines: the same bytes, small and
// threaded, and not those of a conversion without it.
TEST(LibraryConvert, KeepLinesAsTheProgramsKeepLines) {
  Sandbox box;
  // 20000 bytes stay below the size from which threads are used, and 5 << 20 = 5242880 bytes are
  // well above it.
  for (const std::size_t size : {std::size_t{20000}, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    for (const auto& [args, options] :
         {std::pair{std::vector<std::string>{"--keep-lines"}, options_of(Encoding::gb2312, Encoding::gb2312)},
          std::pair{std::vector<std::string>{"--keep-lines", "-f", "utf-8", "-t", "utf-8", "--eol=crlf"},
                    options_of(Encoding::utf8, Encoding::utf8, Eol::crlf)}}) {
      const std::string input = mixed_text(options.from, size, 21);
      // The row's own options stay without keep_lines, as they are needed again for the comparison
      // at the end.
      Options kept = options;
      kept.keep_lines = true;
      const std::string output = kelsor::convert(input, kept).output;
      EXPECT_TRUE(same_bytes(output, program_output(box, args, input)));
      // Shows that the option does something to this text. Without it, the equality above could
      // also hold if both sides ignored the option.
      EXPECT_NE(output, kelsor::convert(input, options).output);
    }
  }
}

// Strict, any text lost fails the file as invalid bytes do: what stood at
// the output stays.
TEST_P(LibraryFile, StrictWithAnyLossWritesNothing) {
  Sandbox box;
  const Folder dir(box);
  const struct {
    const char* name;
    std::string input;
    Options options;
    std::vector<Notice> notices;
  } cases[] = {
      {"missed code",
       "good\n\\\xD7\xD6=99.",
       options_of(Encoding::gb2312, Encoding::gb2312, Eol::keep, true),
       {{NK::missed_code, 99, 2}}},
      {"a character GB2312 lacks",
       "\xED\x95\x9C",
       options_of(Encoding::utf8, Encoding::gb2312, Eol::keep, true),
       {{NK::missing_character, 0xD55C, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written anew for each case, because the lax conversion at the end of the one
    // before has replaced out.txt.
    box.write("in.txt", c.input);
    box.write("out.txt", "earlier output");
    const kelsor::Report report = kelsor::convert_file(dir / "in.txt", dir / "out.txt", c.options);
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.notices, c.notices);
    EXPECT_EQ(box.read("out.txt"), "earlier output");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.txt", "out.txt"}));
    // Without strict the same input is converted, and told the same.
    Options lax = c.options;
    lax.strict = false;
    const kelsor::Report converted = kelsor::convert_file(dir / "in.txt", dir / "out.txt", lax);
    EXPECT_TRUE(converted.ok);
    // Strict changes whether the file is written and what ok says, but not what is told: the
    // notices are the same in both runs.
    EXPECT_EQ(converted.notices, c.notices);
    EXPECT_EQ(box.read("out.txt"), kelsor::convert(c.input, lax).output);
  }
}

// What a caller's on_block throws to stop a conversion.
struct Stopped {};

// First records what on_block is told in a complete run, then throws from it at the first and the
// last of those calls. Stopped derives from nothing, so catching it by its type shows that it
// comes out as it was thrown.
TEST_P(LibraryFile, OnBlockHearsEachBlockAndWhatItThrowsStopsTheConversionBeforeItsOutputIsInPlace) {
  Sandbox box;
  const Folder dir(box);
  const fs::path in = dir / "in.txt";
  // One block, and blocks on the pipeline's threads.
  for (const std::size_t size : {std::size_t{3000}, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    const std::string input = mixed_text(Encoding::gb2312, size, 11);
    box.write("in.txt", input);
    box.write("out.txt", "earlier output");
    std::vector<std::uint64_t> heard;
    Options options;
    // The numbers are sums and not the sizes of single blocks, so the last must equal the input's
    // length. It counts the bytes read, not those written.
    options.on_block = [&heard](std::uint64_t done) { heard.push_back(done); };
    static_cast<void>(kelsor::convert_file(in, dir / "out.txt", options));
    EXPECT_EQ(box.read("out.txt"), kelsor::convert(input).output);
    // Growing, up to the whole input.
    ASSERT_FALSE(heard.empty());
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_EQ(heard.back(), input.size());
    // The count of this complete run says which call is the last one in the runs that are stopped.
    // If the small input is one block, both stops are its first call.
    const std::size_t blocks = heard.size();

    // Stopped at the first block and at the last, just before the output
    // would take its name: what stood there stays, nothing is left beside it.
    for (const std::size_t stop_at : {std::size_t{1}, blocks}) {
      SCOPED_TRACE(stop_at);
      box.write("out.txt", "earlier output");
      // check() writes no output but is stopped in the same way. With stop_at at the last block it
      // must make at least as many calls as convert_file() did, or nothing would be thrown.
      for (const auto& call : std::vector<std::function<void(const Options&)>>{
               [&](const Options& o) { static_cast<void>(kelsor::convert_file(in, dir / "out.txt", o)); },
               [&](const Options& o) { static_cast<void>(kelsor::check(std::vector<fs::path>{in}, o)); },
           }) {
        std::size_t calls = 0;
        options.on_block = [&calls, stop_at](std::uint64_t /*done*/) {
          if (++calls == stop_at) throw Stopped{};
        };
        EXPECT_THROW(call(options), Stopped);
        // The throw must end the conversion: a further call after it would raise the count above
        // stop_at.
        EXPECT_EQ(calls, stop_at);
        EXPECT_EQ(box.read("out.txt"), "earlier output");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.txt", "out.txt"}));
      }
    }
  }
  // In memory, from the size converted in blocks on.
  const std::string large = mixed_text(Encoding::gb2312, std::size_t{5} << 20, 12);
  Options options;
  options.on_block = [](std::uint64_t done) {
    if (done > 0) throw Stopped{};
  };
  EXPECT_THROW(static_cast<void>(kelsor::convert(large, options)), Stopped);
  // convert_into() writes into room that the caller provides, so the string is first given the
  // largest size the output can have.
  std::string out(kelsor::max_output_size(large.size()), '\0');
  std::size_t size = 0;
  EXPECT_THROW(static_cast<void>(kelsor::convert_into(large, out, size, options)), Stopped);
}

// The findings of `kelsor --check ARGS PATHS`, read back from its lines.
std::vector<kelsor::Finding> program_findings(Sandbox& box, const std::vector<std::string>& args,
                                              const std::vector<fs::path>& paths) {
  std::vector<std::string> all = args;
  all.emplace_back("--check");
  for (const fs::path& p : paths) all.push_back(p.string());
  const auto r = box.run(all);
  // Status 1 is how a check ends that found something, so it is no failure here.
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
  std::vector<kelsor::Finding> findings;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    kelsor::Finding f;
    std::string what;
    std::getline(fields, f.path, '\t');
    std::getline(fields, what, '\t');
    fields >> f.count >> f.first_line;
    // A name that is neither GBK nor UTF-8 is taken for GB2312.
    const auto encoding_named = [](std::string_view name) {
      return static_cast<std::int64_t>(name == "GBK"     ? Encoding::gbk
                                       : name == "UTF-8" ? Encoding::utf8
                                                         : Encoding::gb2312);
    };
    if (what == "invalid") {
      f.kind = NK::invalid_bytes;
    } else if (what == "swallowed") {
      f.kind = NK::swallowed;
    } else if (what.starts_with("read-as-")) {
      f.kind = NK::read_as;
      // 8 is the length of "read-as-", and the 11 further down that of "looks-like-"; what is left
      // is the encoding's name.
      f.code = encoding_named(std::string_view(what).substr(8));
    } else if (what.starts_with("looks-like-")) {
      f.kind = NK::looks_like;
      f.code = encoding_named(std::string_view(what).substr(11));
    } else if (what.starts_with("U+")) {
      f.kind = NK::missing_character;
      // "U+D55C" without its first two characters is read in base 16 and gives 0xD55C, the form
      // the library uses.
      f.code = std::stoll(what.substr(2), nullptr, 16);
    } else {
      // A plain number is a missed code. The kind stays as a new Finding has it, and stoll takes
      // the sign of codes such as -3.
      f.code = std::stoll(what);
    }
    findings.push_back(f);
  }
  return findings;
}

// Compares check() with the program over four files and four sets of options, then writes out the
// findings of one file in full, so that an error made by both sides would not go unseen.
TEST(LibraryCheck, FindsWhatTheProgramsCheckTells) {
  Sandbox box;
  box.write("a.txt", "\\字=99.\n\\字=-3.한\n\\字=99.\xFF\xFE\n€\n\\字=5.\n\n");
  box.write("clean.txt", "\\字=15.\n");
  box.write("b.txt", "x\n\n\xC0 \\字=99.");
  box.write("large.txt", mixed_text(Encoding::utf8, (std::size_t{3} << 20) / 2, 9));
  const std::vector<fs::path> paths = {box.path("a.txt"), box.path("clean.txt"), box.path("b.txt"),
                                       box.path("large.txt")};
  const struct {
    std::vector<std::string> args;
    Options options;
  } cases[] = {
      {{"-f", "utf-8"}, options_of(Encoding::utf8, Encoding::gb2312)},
      {{"-f", "utf-8", "-t", "utf-8"}, options_of(Encoding::utf8, Encoding::utf8)},
      {{}, {}},
      {{"-f", "auto"}, options_of(Encoding::auto_detect, Encoding::gb2312)},
  };
  for (const auto& c : cases) {
    const std::vector<kelsor::Finding> findings = kelsor::check(paths, c.options);
    // The order counts here too: files as they were given, and within a file the order spelled out
    // below.
    EXPECT_EQ(findings, program_findings(box, c.args, paths));
  }
  const std::vector<kelsor::Finding> a =
      kelsor::check(std::vector<fs::path>{box.path("a.txt")}, options_of(Encoding::utf8, Encoding::gb2312));
  const std::string at = box.path("a.txt").string();
  // Codes come first in rising order (-3, 5, 99), then characters (20AC, D55C), invalid bytes and
  // swallowed text. A finding is kind, code, count and first line, so the two invalid bytes are a
  // count of 2 with code 0, whereas a notice has them as its code. The 9 swallowed bytes are
  // `\字=5.`, 1 + 3 + 1 + 1 + 1, and two line ends.
  EXPECT_EQ(a, (std::vector<kelsor::Finding>{{at, NK::missed_code, -3, 1, 2},
                                             {at, NK::missed_code, 5, 1, 5},
                                             {at, NK::missed_code, 99, 2, 1},
                                             {at, NK::missing_character, 0x20AC, 1, 4},
                                             {at, NK::missing_character, 0xD55C, 1, 2},
                                             {at, NK::invalid_bytes, 0, 2, 3},
                                             // `\字=5.` takes the '.', and its sequence the two line ends.
                                             {at, NK::swallowed, 0, 9, 5}}));

  // Read as GB2312, UTF-8 looks like UTF-8; with auto_detect a clean input
  // tells what it was read as, and nothing else.
  const std::string clean = box.path("clean.txt").string();
  const std::vector<kelsor::Finding> hinted = kelsor::check(std::vector<fs::path>{box.path("clean.txt")});
  ASSERT_FALSE(hinted.empty());
  // The code is the encoding, and count and line are 0 because the hint concerns the whole input.
  // Only the first finding is compared, as reading UTF-8 as GB2312 may bring others.
  EXPECT_EQ(hinted.front(), (kelsor::Finding{clean, NK::looks_like, static_cast<std::int64_t>(Encoding::utf8), 0, 0}));
  EXPECT_EQ(
      kelsor::check(std::vector<fs::path>{box.path("clean.txt")}, options_of(Encoding::auto_detect, Encoding::gb2312)),
      (std::vector<kelsor::Finding>{{clean, NK::read_as, static_cast<std::int64_t>(Encoding::utf8), 0, 0}}));

  // One input that cannot be opened fails the whole call, though the other is there and has
  // findings: they are not returned.
  try {
    static_cast<void>(kelsor::check(std::vector<fs::path>{box.path("a.txt"), box.path("none.txt")}));
    ADD_FAILURE() << "checked";
  } catch (const kelsor::Error& e) {
    EXPECT_EQ(e.kind(), kelsor::Error::Kind::refused);  // as the program refuses what it cannot open
    EXPECT_EQ(e.path(), box.path("none.txt").string());
  }
}

// auto_detect reads each input as its first 64 KiB look, in every call, with
// the bytes and notices of the encoding it chose named outright.
TEST(LibraryAutoDetect, ReadsEachInputAsItsFirstBytesLook) {
  const struct {
    const char* what;
    std::string input;
    Encoding read_as;
  } cases[] = {
      {"GBK", "\\bf{\x81\x40}\\par.\n", Encoding::gbk},
      {"UTF-8", "\\bf{\xE4\xB8\xAD}\\\xE5\xAD\x97=99.\n", Encoding::utf8},
      {"GB2312", "\\bf{\xD6\xD0}\\\xD7\xD6=99.\n", Encoding::gb2312},
      // Above the threaded threshold; pairs only GBK defines among its pieces.
      {"large GBK", mixed_text(Encoding::gbk, (std::size_t{3} << 20) / 2, 5), Encoding::gbk},
  };
  Sandbox box;
  const Options detecting = options_of(Encoding::auto_detect, Encoding::utf8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The measure is the same input with its encoding named, so the detection may change nothing
    // but the choice itself.
    const kelsor::Result named = kelsor::convert(c.input, options_of(c.read_as, Encoding::utf8));
    const kelsor::Result r = kelsor::convert(c.input, detecting);
    EXPECT_EQ(r.read_as, c.read_as);
    EXPECT_TRUE(same_bytes(r.output, named.output));
    EXPECT_EQ(r.notices, named.notices);

    // The room is worked out with the options as well as the length. Only the first `size` bytes
    // of it are output afterwards, so the comparison cuts the rest off.
    std::string room(kelsor::max_output_size(c.input.size(), detecting), '\0');
    std::size_t size = 0;
    const kelsor::Report into = kelsor::convert_into(c.input, room, size, detecting);
    EXPECT_EQ(into.read_as, c.read_as);
    EXPECT_TRUE(same_bytes(room.substr(0, size), named.output));

    // A first chunk of 64 KiB chooses as the whole input does.
    kelsor::StreamConverter stream(detecting);
    // The short inputs are smaller than 64 KiB. They go in whole with the first feed, and the
    // second gets an empty piece, which must not choose again.
    const std::size_t first = std::min<std::size_t>(c.input.size(), 64 * 1024);
    std::string streamed = stream.feed(c.input.substr(0, first));
    streamed += stream.feed(c.input.substr(first));
    streamed += stream.finish();
    EXPECT_EQ(stream.report().read_as, c.read_as);
    EXPECT_TRUE(same_bytes(streamed, named.output));

    box.write("in.txt", c.input);
    const kelsor::Report file = kelsor::convert_file(box.path("in.txt"), box.path("in.new"), detecting);
    EXPECT_EQ(file.read_as, c.read_as);
    EXPECT_TRUE(same_bytes(box.read("in.new"), named.output));
  }

  // The first chunk chooses: later UTF-8 after ASCII is read as GB2312.
  kelsor::StreamConverter stream(detecting);
  static_cast<void>(stream.feed("ascii "));
  static_cast<void>(stream.feed("\xE4\xB8\xAD"));
  static_cast<void>(stream.finish());
  // The six ASCII bytes fit each encoding and settle on GB2312. The character in the next chunk
  // comes too late to change that, though the whole input at once would look like UTF-8.
  EXPECT_EQ(stream.report().read_as, Encoding::gb2312);
  // A new input chooses anew.
  static_cast<void>(stream.feed("\xE4\xB8\xAD"));
  static_cast<void>(stream.finish());
  EXPECT_EQ(stream.report().read_as, Encoding::utf8);

  try {
    // auto_detect says how to read and is no encoding to write in, so as an output it is refused
    // with the other options that cannot be met.
    static_cast<void>(kelsor::convert("a", options_of(Encoding::gb2312, Encoding::auto_detect)));
    ADD_FAILURE() << "converted";
  } catch (const kelsor::Error& e) {
    EXPECT_EQ(e.kind(), kelsor::Error::Kind::options);
  }
}

// The macro is fixed when this test is compiled and version() answers from the library, so the two
// part if the test is linked with a library that does not match its header.
TEST(LibraryVersion, IsTheHeaders) { EXPECT_EQ(kelsor::version(), KELSOR_VERSION_STRING); }

// Calls on different objects at once give what each gives alone (and,
// under ThreadSanitizer, share nothing unguarded).
TEST(LibraryThreads, ConversionsOnSeveralThreadsAtOnce) {
  const Options options = options_of(Encoding::gbk, Encoding::utf8, Eol::lf);
  const std::string large = mixed_text(Encoding::gbk, (std::size_t{3} << 20) / 2, 13);
  const std::string small = mixed_text(Encoding::gbk, 5000, 17);
  // Both results are made before a thread is started, and serve as the measure for what the
  // threads get.
  const kelsor::Result large_alone = kelsor::convert(large, options);
  const kelsor::Result small_alone = kelsor::convert(small, options);
  Sandbox box;
  box.write("in.txt", small);
  // Given their full size here, so the threads need no lock: each writes to its own element and no
  // vector grows while they run.
  std::vector<kelsor::Result> large_got(4), small_got(4);
  std::vector<std::string> files_got(4);
  std::vector<char32_t> read_got(4);
  {
    std::latch start(4);
    // Declared after the latch, so it is destroyed first. Its destructor joins the threads, and
    // the block around it therefore ends only when all results are written and nobody uses the
    // latch any more.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      // The index is copied, since the loop goes on counting while the thread runs; the rest is
      // shared by reference and lives outside the block.
      threads.emplace_back([&, t] {
        // All at once, so that whatever they share is used side by side.
        start.arrive_and_wait();
        for (int round = 0; round < 20; ++round) {
          kelsor::CodeTable table;
          // Threads with an even index read 龙 for the code and the others 鑫. A table shared
          // between them by mistake would show as the wrong character in read_got.
          table.read("99 " + std::string(t % 2 == 0 ? "龙" : "鑫") + "\n", Encoding::utf8);
          read_got[t] = table.character(99);
        }
        Options threaded = options;
        // Each of the four conversions starts threads of its own, so several block pipelines run
        // side by side in one process.
        threaded.threads = 2;
        large_got[t] = kelsor::convert(large, threaded);
        kelsor::StreamConverter stream(options);
        // 97 is odd, so the chunks soon cut two-byte characters in half; substr shortens the last
        // one to what is left.
        for (std::size_t at = 0; at < small.size(); at += 97) {
          stream.feed(std::string_view(small).substr(at, 97), small_got[t].output);
        }
        stream.finish(small_got[t].output);
        small_got[t].notices = stream.report().notices;
        // All four read the same input file but write to names of their own, so a mix-up of their
        // temporary outputs would show in the contents.
        const fs::path out = box.path("out" + std::to_string(t));
        static_cast<void>(kelsor::convert_file(box.path("in.txt"), out, options));
        files_got[t] = bytes_of(out);
      });
    }
  }
  // Compared on the main thread, after all others have ended.
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_TRUE(same_bytes(large_got[t].output, large_alone.output));
    EXPECT_EQ(large_got[t].notices, large_alone.notices);
    EXPECT_EQ(small_got[t].output, small_alone.output);
    EXPECT_EQ(small_got[t].notices, small_alone.notices);
    EXPECT_EQ(files_got[t], small_alone.output);
    EXPECT_EQ(read_got[t], t % 2 == 0 ? U'\u9F99' : U'\u946B');
  }
}

}  // namespace
