// What the option interface tells of an input's encoding (the hint that
// GB2312 is not what it holds, -f auto's choice), and a dry run that tells
// what the run will do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sandbox.h"

namespace {

using kelsor::test::Sandbox;

// Read as GB2312, 0x81 is the one invalid byte, since both bytes of a GB2312 pair lie in 0xA1 to
// 0xFE; 0x40 then stands alone as an ASCII character. That is why the check case below expects
// exactly 1 byte not valid.
const std::string gbk = "\x81\x40 gbk\n";                // 丂, which only GBK defines
// Read as GBK, E4 B8 makes a pair and AD, followed by a space, is left as one invalid byte. The
// case that names gbk after auto counts on this, and on all three bytes reaching U.NEW unchanged.
const std::string utf8 = "\xE4\xB8\xAD utf-8\n";         // 中
// Valid GB2312 throughout, so it draws no hint when it stands beside the others. It also holds a
// control word, which has to be gone from the output.
const std::string gb2312 = "\xD6\xD0 gb2312 \\par.\n";   // 中
// The lead 0xB0 is one GB2312 uses too, so only the trail 0x40 gives GBK away: a choice made from
// lead bytes alone would miss it.
const std::string gbk_trail = "\xB0\x40\xD6\xD0 gbk\n";  // a trail below 0xA1, then 中

// One run of the program and what must come of it. A case that leaves out the last members still
// demands an empty standard output, but says nothing of the files written.
struct EncodingCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args;
  int status;
  // The whole of stderr, compared exactly, so the order of the messages and the summary at the end
  // count as well.
  std::string err;
  std::string out = {};
  // Just the files named here are read back; another file left in the sandbox would go unnoticed.
  std::vector<std::pair<std::string, std::string>> outputs = {};
};

// The strings above must stay defined before this table: it copies them during dynamic
// initialization, which follows the order of definition within a source file.
const EncodingCase encoding_cases[] = {
    {"HintForGbkAndUtf8ReadAsGb2312",
     {{"G.TXT", gbk}, {"T.TXT", gbk_trail}, {"U.TXT", utf8}, {"P.TXT", gb2312}},
     {"--", "G.TXT", "T.TXT", "U.TXT", "P.TXT"},
     0,
     "kelsor: G.TXT: looks like GBK: try -f gbk\n"
     "kelsor: T.TXT: looks like GBK: try -f gbk\n"
     "kelsor: U.TXT: looks like UTF-8: try -f utf-8\n"
     "kelsor: 4 converted, 0 refused, 0 failed, 0 missed codes\n"},
    {"HintWithGb2312Named",
     {{"U.TXT", utf8}},
     {"-f", "GB2312", "U.TXT"},
     0,
     "kelsor: U.TXT: looks like UTF-8: try -f utf-8\n"
     "kelsor: 1 converted, 0 refused, 0 failed, 0 missed codes\n"},
    {"NoHintWithAnotherEncodingNamed",
     {{"G.TXT", gbk}},
     {"-f", "gbk", "G.TXT"},
     0,
     "kelsor: 1 converted, 0 refused, 0 failed, 0 missed codes\n"},
    {"HintIsANoticeThatMaxNoticesHolds",
     {{"G.TXT", gbk}},
     {"--max-notices=0", "G.TXT"},
     0,
     "kelsor: G.TXT: 1 more notice not shown\n"
     "kelsor: 1 converted, 0 refused, 0 failed, 0 missed codes\n"},
    {"HintQuietWithQ", {{"G.TXT", gbk}}, {"-q", "G.TXT"}, 0, ""},
    {"HintListedByCheckWithoutMakingItUnclean",
     // ģ in UTF-8, a character of GB2312 as well.
     {{"U.TXT", "\xC4\xA3\n"}, {"P.TXT", gb2312}},
     {"--check", "U.TXT", "P.TXT"},
     0,
     "kelsor: 2 checked, 0 refused, 0 failed, 0 missed codes (0 distinct)\n",
     "U.TXT\tlooks-like-UTF-8\t0\t0\n"},
    {"HintListedBeforeTheFindings",
     {{"G.TXT", gbk}},
     {"--check", "G.TXT"},
     1,
     "kelsor: 1 checked, 0 refused, 0 failed, 0 missed codes (0 distinct), 1 byte not valid GB2312\n",
     "G.TXT\tlooks-like-GBK\t0\t0\nG.TXT\tinvalid\t1\t1\n"},
    {"AutoReadsEachAsItLooks",
     {{"G.TXT", gbk}, {"U.TXT", utf8}, {"P.TXT", gb2312}},
     {"-v", "-f", "auto", "-t", "utf-8", "G.TXT", "U.TXT", "P.TXT"},
     0,
     "kelsor: G.TXT: read as GBK\n"
     "kelsor: G.TXT: converted into G.NEW\n"
     "kelsor: U.TXT: read as UTF-8\n"
     "kelsor: U.TXT: converted into U.NEW\n"
     "kelsor: P.TXT: read as GB2312\n"
     "kelsor: P.TXT: converted into P.NEW\n"
     "kelsor: 3 converted, 0 refused, 0 failed, 0 missed codes\n",
     "",
     {{"G.NEW", "\xE4\xB8\x82  \xEF\xBD\x87\xEF\xBD\x82\xEF\xBD\x8B\n"},
      {"U.NEW", "\xE4\xB8\xAD  \xEF\xBD\x95\xEF\xBD\x94\xEF\xBD\x86\xE2\x80\x94\xEF\xBC\x98\n"},
      {"P.NEW", "\xE4\xB8\xAD  \xEF\xBD\x87\xEF\xBD\x82\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x91\xEF\xBC\x92  \n"}}},
    {"AutoQuietWithoutV",
     {{"G.TXT", gbk}},
     {"-f", "auto", "G.TXT"},
     0,
     "kelsor: 1 converted, 0 refused, 0 failed, 0 missed codes\n",
     "",
     {{"G.NEW", "\x81\x40  \xA3\xE7\xA3\xE2\xA3\xEB\n"}}},
    {"AutoListedByCheck",
     {{"G.TXT", gbk_trail}, {"U.TXT", utf8}, {"P.TXT", gb2312}},
     {"--check", "-f", "auto", "G.TXT", "U.TXT", "P.TXT"},
     0,
     "kelsor: 3 checked, 0 refused, 0 failed, 0 missed codes (0 distinct)\n",
     "G.TXT\tread-as-GBK\t0\t0\nU.TXT\tread-as-UTF-8\t0\t0\nP.TXT\tread-as-GB2312\t0\t0\n"},
    // A byte order mark makes it UTF-8, whatever follows.
    {"AutoNamesItsChoiceInNotices",
     {{"U.TXT", "\xEF\xBB\xBF\xE4\xB8\xAD\xFF\n"}},
     {"-f", "auto", "-t", "utf-8", "U.TXT"},
     0,
     "kelsor: U.TXT:1: 1 byte not valid UTF-8 (the first on this line); written as U+FFFD\n"
     "kelsor: 1 converted, 0 refused, 0 failed, 0 missed codes, 1 byte not valid in the encoding its input was "
     "read as\n"},
    {"AutoCheckCountsInvalidBytesAsRead",
     {{"U.TXT", "\xEF\xBB\xBF\xE4\xB8\xAD\xFF\n"}},
     {"--check", "-f", "auto", "U.TXT"},
     1,
     "kelsor: 1 checked, 0 refused, 0 failed, 0 missed codes (0 distinct), 1 byte not valid in the encoding its "
     "input was read as\n",
     "U.TXT\tread-as-UTF-8\t0\t0\nU.TXT\tinvalid\t1\t1\n"},
    {"AutoThenAnotherEncodingReadsThatOne",
     {{"U.TXT", utf8}},
     {"-v", "-f", "auto", "-f", "gbk", "U.TXT"},
     0,
     "kelsor: U.TXT:1: 1 byte not valid GBK (the first on this line); passed through\n"
     "kelsor: U.TXT: converted into U.NEW\nkelsor: 1 converted, 0 refused, 0 failed, 0 missed codes, 1 byte not "
     "valid GBK\n",
     "",
     {{"U.NEW", "\xE4\xB8\xAD  \xA3\xF5\xA3\xF4\xA3\xE6\xA1\xAA\xA3\xB8\n"}}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EncodingCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class Encodings : public testing::TestWithParam<EncodingCase> {};

// The checks are EXPECT rather than ASSERT, so one failing run shows its status, messages and
// outputs together.
TEST_P(Encodings, ToldAsAUserExpects) {
  const EncodingCase& c = GetParam();
  Sandbox box;
  for (const auto& [name, bytes] : c.files) box.write(name, bytes);
  const auto r = box.run(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, c.out);
  for (const auto& [name, bytes] : c.outputs) EXPECT_EQ(box.read(name), bytes) << name;
}

// The last argument makes each case's name part of the test's name. GoogleTest stops the program
// on a duplicate, or on a name with characters other than letters, digits and underscores, so new
// cases must keep to that.
INSTANTIATE_TEST_SUITE_P(Posix, Encodings, testing::ValuesIn(encoding_cases),
                         [](const testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

// Standard input with -f auto: its first 64 KiB are read to choose, then
// converted before the rest, from a pipe as from a file.
TEST(StandardInput, AutoChoosesFromItsStartAndConvertsItAll) {
  Sandbox box;
  // Each line is 15 bytes, so the loop stops at 13654 lines, 204810 bytes. The first 64 KiB hold
  // 4369 whole lines (65535 bytes) and the backslash of the next, so the point where choosing ends
  // cuts a control word in two, and the conversion has to carry on across it.
  std::string text;
  while (text.size() < 200 * 1024) text += "\\bf{\xE4\xB8\xAD\xE6\x96\x87} |\r\n";
  box.write("in.txt", text);
  // Outputs this large go to files: a pipe the test reads after the run would fill.
  const auto converted = [&](std::vector<std::string> args, kelsor::test::RunOptions options) {
    // Emptied before each run, so that bytes of an earlier conversion cannot pass for this one's.
    box.write("out.bin", "");
    options.stdout_to = box.path("out.bin").string();
    const auto r = box.run(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    return std::make_pair(box.read("out.bin"), r.err);
  };
  // The conversion with its encoding named is the yardstick: both runs on standard input below
  // must give the same bytes.
  const std::string named = converted({"-q", "-f", "utf-8", "-t", "utf-8", "-c", "in.txt"}, {}).first;
  // Guards the comparisons below: two outputs that were empty, or ended with the first 64 KiB,
  // could be equal and prove nothing.
  ASSERT_GT(named.size(), 64U * 1024);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);  // the program holds no end of its own to wait on
  // The text is larger than a Linux pipe holds by default (64 KiB), so writing it all before the
  // run starts would block for good. The thread feeds the pipe while the program reads, and
  // closing the write end gives the program its end of input.
  std::thread writer([&] {
    for (std::size_t at = 0; at < text.size();) {
      // A write may take only part of what is offered, so the loop goes on from where the last one
      // stopped.
      const ssize_t n = ::write(ends[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
  });
  const auto piped = converted({"-f", "auto", "-t", "utf-8", "-v", "-"}, {.stdin_fd = ends[0]});
  // The read end is closed only after the writer is done; with no reader left, a write would raise
  // SIGPIPE in the test itself.
  writer.join();
  ::close(ends[0]);
  EXPECT_EQ(piped.first, named);
  EXPECT_EQ(piped.second,
            "kelsor: standard input: read as UTF-8\n"
            "kelsor: standard input: converted into standard output\n"
            "kelsor: 1 converted, 0 refused, 0 failed, 0 missed codes\n");

  // A file as standard input, from where its offset stands.
  const int file = ::open(box.path("in.txt").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  const std::string from_file = converted({"-q", "-f", "auto", "-t", "utf-8", "-"}, {.stdin_fd = file}).first;
  ::close(file);
  EXPECT_EQ(from_file, named);

  // A dry run leaves standard input unread, and so tells no choice.
  const auto dry = box.run({"-n", "-v", "-f", "auto", "-"}, {.stdin_data = "\x81\x40"});
  // The two bytes are a GBK character, so if the program had looked at them, -v would have added a
  // line naming its choice.
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.err,
            "kelsor: standard input: would be converted into standard output\n"
            "kelsor: dry run: 1 would be converted, 0 refused, 0 failed; the inputs were not converted\n");
}

// A dry run tells what the run does, line for line ("would be converted"
// for "converted"), with the run's status: it looks at the first bytes the
// run looks at, and names each output once.
TEST(DryRun, TellsWhatTheRunDoes) {
  // Built by count, because a literal turned into a std::string ends at its first NUL.
  const std::string nul(1, '\0');
  // A skipped binary does not take up its output name, so B.DOC may still become B.NEW; of two
  // texts, the first takes the name and the second is refused with status 1.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> args;
    int status;
    std::string err;  // the run's, without its summary
  } cases[] = {
      {"a binary", {{"B.TXT", "x" + nul}}, {"B.TXT"}, 0, "kelsor: B.TXT: skipped: binary file\n"},
      {"a binary before a text of the same output name",
       {{"B.TXT", "x" + nul}, {"B.DOC", "b"}},
       {"B.TXT", "B.DOC"},
       0,
       "kelsor: B.TXT: skipped: binary file\nkelsor: B.DOC: converted into B.NEW\n"},
      {"two texts of the same output name",
       {{"A.TXT", "a"}, {"A.DOC", "b"}},
       {"A.TXT", "A.DOC"},
       1,
       "kelsor: A.TXT: converted into A.NEW\n"
       "kelsor: A.DOC: not converted: its output A.NEW comes from an earlier input\n"},
      {"-f auto",
       {{"G.TXT", gbk}},
       {"-f", "auto", "G.TXT"},
       0,
       "kelsor: G.TXT: read as GBK\nkelsor: G.TXT: converted into G.NEW\n"},
      {"the hint",
       {{"U.TXT", utf8}},
       {"U.TXT"},
       0,
       "kelsor: U.TXT: looks like UTF-8: try -f utf-8\nkelsor: U.TXT: converted into U.NEW\n"},
  };
  // The search starts before the final newline, so it finds the end of the line before the last:
  // "a\nb\n" gives "a\n". A lone summary line gives an empty string, and so does empty input,
  // where the wrapped position is harmless to rfind.
  const auto without_summary = [](const std::string& err) {
    const std::size_t last = err.rfind('\n', err.size() - 2);
    return last == std::string::npos ? std::string() : err.substr(0, last + 1);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dry_err = c.err;
    // Turns "B.DOC: converted into B.NEW" into "B.DOC: would be converted into B.NEW". A "not
    // converted: its output" line does not match and stays the same in both runs. Stepping on by 2
    // passes the colon just written, so the search moves ahead.
    for (std::size_t at = 0; (at = dry_err.find(": converted into ", at)) != std::string::npos; at += 2) {
      dry_err.replace(at, 2, ": would be ");
    }
    for (const bool dry : {true, false}) {
      // A sandbox for each run, so that outputs of one cannot change what the other finds.
      Sandbox box;
      for (const auto& [name, bytes] : c.files) box.write(name, bytes);
      std::vector<std::string> args = {"-v"};
      if (dry) args.emplace_back("-n");
      args.insert(args.end(), c.args.begin(), c.args.end());
      const auto r = box.run(args);
      EXPECT_EQ(r.status, c.status) << (dry ? "dry run" : "run");
      // The summary is left out because a dry run words it differently; every line before it has
      // to agree.
      EXPECT_EQ(without_summary(r.err), dry ? dry_err : c.err) << (dry ? "dry run" : "run");
    }
  }
}

}  // namespace
