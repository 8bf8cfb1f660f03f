// Text that markup swallows, run as a user would meet it: documents (a stray
// backslash, a one-digit code, sequences over one and many lines and to the
// end, a backslash as the last byte) through both interfaces, with and
// without --keep-lines, under --check and --strict, small and threaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_output.h"
#include "sandbox.h"

namespace {

using kelsor::test::banner;
using kelsor::test::RunOptions;
using kelsor::test::Sandbox;
using kelsor::test::wide;

std::string summary(int converted, int failed, int missed, const std::string& losses) {
  return "kelsor: " + std::to_string(converted) + " converted, 0 refused, " + std::to_string(failed) + " failed, " +
         std::to_string(missed) + (missed == 1 ? " missed code" : " missed codes") + losses + "\n";
}

const std::string code_escape = "\\\xD7\xD6=";  // the escape character and the character for "character"
const std::string white_square = "\xA1\xF5";
const std::string keep_hint = " (--keep-lines ends it at its line's end)";

// 文件在 C:\DOCS 目录里, then 99 lines: nothing ends the sequence the stray
// backslash begins.
std::string stray_backslash() {
  std::string text = "\xCE\xC4\xBC\xFE\xD4\xDA C:\\DOCS \xC4\xBF\xC2\xBC\xC0\xEF\n";
  for (int i = 2; i <= 100; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}
std::string stray_backslash_kept() {
  std::string text = "\xCE\xC4\xBC\xFE\xD4\xDA  " + wide("C") + "\xA3\xBA\n";  // 文件在, two spaces, Ｃ：
  for (int i = 2; i <= 100; ++i) text += wide("line") + "  " + wide(std::to_string(i)) + "\n";
  return text;
}

// From the stray backslash to the end.
std::size_t swallowed_by_stray() { return stray_backslash().size() - stray_backslash().find('\\'); }

struct LossCase {
  const char* name;
  std::string input;
  std::string codes;        // a --codes table, or none
  std::string told;         // the notice lines of `-c A.TXT`
  int missed;               // missed codes
  std::string losses;       // what the summary names after them
  std::string output;       // what `-c A.TXT` writes, and the classic A.NEW
  std::string kept_told;    // the notice lines with --keep-lines
  std::string kept_losses;  // and its summary's losses
  std::string kept_output;  // what it writes
  std::string rows;         // --check's rows
  std::string classic;      // the classic interface's lines after "Reformating: A.TXT \n"
};

const LossCase loss_cases[] = {
    {"StrayBackslashSwallowsTheRestOfTheFile", stray_backslash(), "",
     "kelsor: A.TXT:1: a control sequence from here drops " + std::to_string(swallowed_by_stray()) +
         " bytes and 100 line ends, to the end of the input" + keep_hint + "\n",
     0, ", 1 control sequence swallowed " + std::to_string(swallowed_by_stray()) + " bytes",
     "\xCE\xC4\xBC\xFE\xD4\xDA  " + wide("C") + "\xA3\xBA",
     // The sequence ends at its line's end, which drops none: nothing to tell.
     "", "", stray_backslash_kept(), "A.TXT\tswallowed\t" + std::to_string(swallowed_by_stray()) + "\t1\n",
     "Find a control sequence that swallows " + std::to_string(swallowed_by_stray()) + " bytes and 100 line ends .\n"},
    // The '.' is the code's second byte, so the sequence runs on to the next one.
    {"OneDigitCodeTakesTheDotAndTwoLines", "a" + code_escape + "7.b\nc\nd.e", "",
     "kelsor: A.TXT:1: character code 7 is not in the table; written as " + white_square +
         "\n"
         "kelsor: A.TXT:1: a control sequence from here drops 12 bytes and 2 line ends, to line 3" +
         keep_hint + "\n",
     1, ", 1 control sequence swallowed 12 bytes", wide("a") + white_square + wide("e"),
     "kelsor: A.TXT:1: character code 7 is not in the table; written as " + white_square + "\n", "",
     wide("a") + white_square + "\n" + wide("c") + "\n" + wide("d") + "\xA1\xA4" + wide("e"),
     "A.TXT\t7\t1\t1\nA.TXT\tswallowed\t12\t1\n",
     "Find a missed Chinese character, the code of \\HZ is:    7 .\n"
     "Find a control sequence that swallows 12 bytes and 2 line ends .\n"},
    // A table that knows the code leaves no missed code, and the lines are
    // still swallowed: told all the same.
    {"OneDigitCodeTheTableKnows", "a" + code_escape + "7.b\nc\nd.e", "7 -\n",
     "kelsor: A.TXT:1: a control sequence from here drops 12 bytes and 2 line ends, to line 3" + keep_hint + "\n", 0,
     ", 1 control sequence swallowed 12 bytes", wide("a") + wide("e"), "", "",
     wide("a") + "\n" + wide("c") + "\n" + wide("d") + "\xA1\xA4" + wide("e"), "A.TXT\tswallowed\t12\t1\n", ""},
    {"SequenceOverOneLineEnd", "x\\title A\nB{C}", "",
     "kelsor: A.TXT:1: a control sequence from here drops 11 bytes and 1 line end, to line 2" + keep_hint + "\n", 0,
     ", 1 control sequence swallowed 11 bytes", wide("x") + wide("C"), "", "",
     wide("x") + "\n" + wide("B") + "{" + wide("C"), "A.TXT\tswallowed\t11\t1\n",
     "Find a control sequence that swallows 11 bytes and 1 line ends .\n"},
    // A CR LF is one line end; the sequence begins on line 2.
    {"SequenceOverCrLfLines", "a\r\n\\x\r\n\r\ny.b", "",
     "kelsor: A.TXT:2: a control sequence from here drops 8 bytes and 2 line ends, to line 4" + keep_hint + "\n", 0,
     ", 1 control sequence swallowed 8 bytes", wide("a") + "\r\n" + wide("b"), "", "",
     wide("a") + "\r\n\r\n\r\n" + wide("y") + "\xA1\xA4" + wide("b"), "A.TXT\tswallowed\t8\t2\n",
     "Find a control sequence that swallows 8 bytes and 2 line ends .\n"},
    {"SequenceToTheEndOnItsLine", "ab\n\\bf", "",
     "kelsor: A.TXT:2: a control sequence from here drops 3 bytes, to the end of the input\n", 0,
     ", 1 control sequence swallowed 3 bytes", wide("ab") + "\n",
     "kelsor: A.TXT:2: a control sequence from here drops 3 bytes, to the end of the input\n",
     ", 1 control sequence swallowed 3 bytes", wide("ab") + "\n", "A.TXT\tswallowed\t3\t2\n",
     "Find a control sequence that swallows 3 bytes and 0 line ends .\n"},
    // A line end in a code's field stays in the field under --keep-lines too,
    // so the notice does not offer it: `1\n` is the field, 5 its third digit.
    {"LineEndInTheCodeField", "a" + code_escape + "1\n5.b", "",
     "kelsor: A.TXT:1: a control sequence from here drops 8 bytes and 1 line end, to line 2\n", 0,
     ", 1 control sequence swallowed 8 bytes", wide("a") + "\xB7\xA2" + wide("b"),
     "kelsor: A.TXT:1: a control sequence from here drops 8 bytes and 1 line end, to line 2\n",
     ", 1 control sequence swallowed 8 bytes", wide("a") + "\xB7\xA2" + wide("b"), "A.TXT\tswallowed\t8\t1\n",
     "Find a control sequence that swallows 8 bytes and 1 line ends .\n"},
    // One in the field and one after it: --keep-lines keeps the second.
    {"LineEndsInTheFieldAndAfterIt", "a" + code_escape + "1\n5\nc.b", "",
     "kelsor: A.TXT:1: a control sequence from here drops 10 bytes and 2 line ends, to line 3" + keep_hint + "\n", 0,
     ", 1 control sequence swallowed 10 bytes", wide("a") + "\xB7\xA2" + wide("b"),
     "kelsor: A.TXT:1: a control sequence from here drops 7 bytes and 1 line end, to line 2\n",
     ", 1 control sequence swallowed 7 bytes", wide("a") + "\xB7\xA2\n" + wide("c") + "\xA1\xA4" + wide("b"),
     "A.TXT\tswallowed\t10\t1\n", "Find a control sequence that swallows 10 bytes and 2 line ends .\n"},
    // What drops nothing, or only the markup it is, is never told.
    {"BackslashAsTheLastByte", "ab\\", "", "", 0, "", wide("ab"), "", "", wide("ab"), "", ""},
    {"SequencesThatEndAsTheyShould", "\\par.x\\bf{y}\n" + code_escape + "20.", "", "", 0, "",
     wide("x") + wide("y") + "\n\xB8\xC9", "", "", wide("x") + wide("y") + "\n\xB8\xC9", "", ""},
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class TextLoss : public testing::TestWithParam<LossCase> {};

TEST_P(TextLoss, ToldByBothInterfacesAndKeptWithKeepLines) {
  const LossCase& c = GetParam();
  Sandbox box;
  box.write("A.TXT", c.input);
  std::vector<std::string> codes;
  if (!c.codes.empty()) {
    box.write("codes.txt", c.codes);
    codes = {"--codes=codes.txt"};
  }
  const auto with = [&codes](std::vector<std::string> args) {
    args.insert(args.begin(), codes.begin(), codes.end());
    return args;
  };
  const bool lossy = !c.rows.empty();

  const auto r = box.run(with({"-c", "A.TXT"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, c.told + summary(1, 0, c.missed, c.losses));
  EXPECT_EQ(r.out, c.output);

  const auto kept = box.run(with({"--keep-lines", "-c", "A.TXT"}));
  EXPECT_EQ(kept.status, 0);
  EXPECT_EQ(kept.err, c.kept_told + summary(1, 0, c.missed, c.kept_losses));
  EXPECT_EQ(kept.out, c.kept_output);

  const auto checked = box.run(with({"--check", "A.TXT"}));
  EXPECT_EQ(checked.status, lossy ? 1 : 0);
  EXPECT_EQ(checked.out, c.rows);

  const auto strict = box.run(with({"--strict", "A.TXT"}));
  EXPECT_EQ(strict.status, lossy ? 2 : 0);
  EXPECT_EQ(box.exists("A.NEW"), !lossy);
  if (lossy) {
    EXPECT_NE(strict.err.find("kelsor: A.TXT: not converted (--strict): "), std::string::npos) << strict.err;
  }

  // The classic interface takes no table.
  if (!c.codes.empty()) return;
  box.write("A.NEW", "");
  const auto classic = box.run({"A.TXT"});
  EXPECT_EQ(classic.status, 0);
  EXPECT_EQ(classic.err, banner + "Reformating: A.TXT \n" + c.classic);
  EXPECT_EQ(box.read("A.NEW"), c.output);
}

INSTANTIATE_TEST_SUITE_P(Documents, TextLoss, testing::ValuesIn(loss_cases),
                         [](const testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// Threaded (an input past threaded_from, 4 MiB) on every kernel: a sequence
// over two lines near the start, another from far on to the end, each named
// by its escape's line, with the same bytes and rows as a small input gives.
TEST(TextLossThreaded, LargeInputToldAsASmallOne) {
  std::string input;
  int line = 1;
  const auto add_lines = [&](int n) {
    for (int i = 0; i < n; ++i, ++line) input += "\xB5\xDA\xD2\xBB plain text line\n";
  };
  add_lines(9);
  const int first = line;
  input += "x\\note\nagain\n{y}\n";  // line 10, to line 12
  line += 3;
  add_lines(200000);
  const int second = line;
  const std::size_t stray = input.size() + 2;
  input += "C:\\DOCS\n";
  ++line;
  add_lines(50000);
  ASSERT_GT(input.size(), std::size_t{5} << 20);
  const std::string tail_bytes = std::to_string(input.size() - stray);
  const std::string total = std::to_string(13 + input.size() - stray);

  for (const char* kernel : {"", "portable"}) {
    SCOPED_TRACE(kernel);
    Sandbox box;
    box.write("A.TXT", input);
    RunOptions options;
    if (*kernel != '\0') options.environment = {{"KELSOR_KERNEL", kernel}};
    const auto checked = box.run({"--check", "A.TXT"}, options);
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.out, "A.TXT\tswallowed\t" + total + "\t" + std::to_string(first) + "\n");

    const auto r = box.run({"-d", "out", "A.TXT"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kelsor: A.TXT:" + std::to_string(first) +
                         ": a control sequence from here drops 13 bytes and 2 line ends, to line " +
                         std::to_string(first + 2) + keep_hint + "\nkelsor: A.TXT:" + std::to_string(second) +
                         ": a control sequence from here drops " + tail_bytes +
                         " bytes and 50001 line ends, to the end of the input" + keep_hint + "\n" +
                         summary(1, 0, 0, ", 2 control sequences swallowed " + total + " bytes"));

    const auto classic = box.run({"A.TXT"}, options);
    EXPECT_EQ(classic.status, 0);
    EXPECT_EQ(classic.err, banner + "Reformating: A.TXT \n" +
                               "Find a control sequence that swallows 13 bytes and 2 line ends .\n"
                               "Find a control sequence that swallows " +
                               tail_bytes + " bytes and 50001 line ends .\n");
    EXPECT_EQ(box.read("A.NEW"), box.read("out/A.NEW"));
  }
}

}  // namespace
