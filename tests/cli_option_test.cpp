// The option interface run as a user would: each option, the switch between
// the two interfaces, standard input and output, many operands, a tree with
// two files of one name, dry runs, and the status of each outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "expected_output.h"
#include "sandbox.h"

namespace {

using kelsor::test::banner;
using kelsor::test::RunOptions;
using kelsor::test::RunResult;
using kelsor::test::Sandbox;
using kelsor::test::sanitized;
using kelsor::test::wide;
namespace fs = kelsor::test::fs;

const std::string hint = "Try 'kelsor --help' for more information.\n";

// `lacking`: characters GB2312 lacks, named only when there are some;
// `losses`: the other losses the summary names after them.
std::string summary(int converted, int refused, int failed, int missed = 0, int lacking = 0,
                    const std::string& losses = "") {
  return "kelsor: " + std::to_string(converted) + " converted, " + std::to_string(refused) + " refused, " +
         std::to_string(failed) + " failed, " + std::to_string(missed) +
         (missed == 1 ? " missed code" : " missed codes") +
         (lacking == 0
              ? ""
              : ", " + std::to_string(lacking) + (lacking == 1 ? " character" : " characters") + " not in GB2312") +
         losses + "\n";
}

struct OptionCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // made before the run; unchanged after
  std::vector<std::string> args;
  int status;
  std::string err;
  std::string out = {};
  std::vector<std::pair<std::string, std::string>> outputs = {};  // every file the run makes, with its bytes
  RunOptions options = {};
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

const std::string hz99 = "\\\xD7\xD6=99.";  // a character code that is not in the table
const std::string nul(1, '\0');

const OptionCase option_cases[] = {
    {"UnknownOption", {{"A.TXT", "a"}}, {"--bogus", "A.TXT"}, 64, "kelsor: unknown option: --bogus\n" + hint},
    {"OptionWithoutItsValue", {{"A.TXT", "a"}}, {"-v", "A.TXT", "-d"}, 64, "kelsor: option needs a value: -d\n" + hint},
    {"QuietAndVerbose",
     {{"A.TXT", "a"}},
     {"-q", "-v", "A.TXT"},
     64,
     "kelsor: -q and -v ask for opposite things\n" + hint},
    {"TwoPlacesForTheOutputs",
     {{"A.TXT", "a"}},
     {"-c", "-d", "out", "A.TXT"},
     64,
     "kelsor: -d, -o and -c each say where the outputs go: give one of them\n" + hint},
    {"OutputNamedForSeveralInputs",
     {{"A.TXT", "a"}, {"B.TXT", "b"}},
     {"-o", "R.TXT", "?.TXT"},
     64,
     "kelsor: -o names the output of one input, and 2 were given\n" + hint},
    {"SeveralOperandsAsXargsGivesThem",
     {{"A.TXT", "a"}, {"B.TXT", "b"}, {"d/C.TXT", "c"}},
     {"-v", "A.TXT", "B.TXT", "d/C.TXT"},
     0,
     "kelsor: A.TXT: converted into A.NEW\nkelsor: B.TXT: converted into B.NEW\n"
     "kelsor: d/C.TXT: converted into C.NEW\n" +
         summary(3, 0, 0),
     "",
     {{"A.NEW", wide("a")}, {"B.NEW", wide("b")}, {"C.NEW", wide("c")}}},
    // A file where the output's folder would be: the reason is that one.
    {"OutputFolderNameTakenByAFile",
     {{"A.TXT", "a"}, {"out", "a file"}},
     {"-d", "out/sub", "A.TXT"},
     2,
     "kelsor: out/sub/: cannot make this folder: Not a directory\n" + summary(0, 0, 1)},
    {"PatternOperandsMatchedByKelsor",
     {{"A.TXT", "a"}, {"B.DOC", "b"}},
     {"-d", "out", "*.TXT"},
     0,
     summary(1, 0, 0),
     "",
     {{"out/A.NEW", wide("a")}}},
    {"DashDashBeforeAFileNamedLikeAnOption",
     {{"-x.TXT", "x"}},
     {"--", "-x.TXT"},
     0,
     summary(1, 0, 0),
     "",
     {{"-x.NEW", wide("x")}}},
    // Options after the operands, as getopt_long permutes them: any
    // argument beginning with '-' chooses this interface, not only the first.
    {"OptionsAfterAnOperand",
     {{"A.TXT", "a"}},
     {"A.TXT", "-t", "utf-8", "-d", "out"},
     0,
     summary(1, 0, 0),
     "",
     {{"out/A.NEW", "ａ"}}},
    {"ToStandardOutputAfterAnOperand", {{"A.TXT", "a"}}, {"A.TXT", "-c"}, 0, summary(1, 0, 0), wide("a")},
    {"DashAfterAnOperandIsStandardInput",
     {{"A.TXT", "a"}},
     {"A.TXT", "-"},
     0,
     summary(2, 0, 0),
     wide("in"),
     {{"A.NEW", wide("a")}},
     {.stdin_data = "in"}},
    {"DashDashAfterAnOperand",
     {{"A.TXT", "a"}, {"-x.TXT", "x"}},
     {"A.TXT", "--", "-x.TXT"},
     0,
     summary(2, 0, 0),
     "",
     {{"A.NEW", wide("a")}, {"-x.NEW", wide("x")}}},
    {"UnknownOptionAfterAnOperand", {{"A.TXT", "a"}}, {"A.TXT", "-z"}, 64, "kelsor: unknown option: -z\n" + hint},
    // In a cluster the unknown letter is named, not the argument before it.
    {"UnknownOptionInACluster", {{"A.TXT", "a"}}, {"-q", "-xv", "A.TXT"}, 64, "kelsor: unknown option: -x\n" + hint},
    {"ClusterEndingInAnOptionWithoutItsValue",
     {{"A.TXT", "a"}},
     {"-q", "-vd"},
     64,
     "kelsor: option needs a value: -d\n" + hint},
    {"DotSlashKeepsTheClassicInterface",
     {{"-x.TXT", "x"}},
     {"./-x.TXT"},
     0,
     banner + "Reformating: ./-x.TXT \n",
     "",
     {{"-x.NEW", wide("x")}}},
    {"StandardInputToStandardOutput",
     {},
     {"-"},
     0,
     summary(1, 0, 0),
     wide("Hi") + "\t",
     {},
     {.stdin_data = "\\bf{Hi}|"}},
    {"NoOperandIsStandardInput", {}, {"-q"}, 0, "", wide("x"), {}, {.stdin_data = "x"}},
    {"StandardInputIntoANamedOutput",
     {},
     {"-o", "R.TXT"},
     0,
     summary(1, 0, 0),
     "",
     {{"R.TXT", wide("in")}},
     {.stdin_data = "in"}},
    // -o names a file, or - for standard output.
    {"OutputDashIsStandardOutput", {{"A.TXT", "a"}}, {"-o", "-", "A.TXT"}, 0, summary(1, 0, 0), wide("a")},
    {"OutputEmpty", {{"A.TXT", "a"}}, {"-o", "", "A.TXT"}, 64, "kelsor: -o needs a file name\n" + hint},
    {"OutputEndingInASeparator",
     {{"A.TXT", "a"}},
     {"-o", "out/", "A.TXT"},
     64,
     "kelsor: -o names a file, not the folder out/\n" + hint},
    {"OutputAnExistingFolder",
     {{"A.TXT", "a"}, {"out/K.TXT", "k"}},
     {"-o", "out", "A.TXT"},
     64,
     "kelsor: -o names a file, not the folder out\n" + hint},
    {"OutputNamedExactly",
     {{"A.TXT", "a"}},
     {"-o", "result.txt", "A.TXT"},
     0,
     summary(1, 0, 0),
     "",
     {{"result.txt", wide("a")}}},
    {"ToStandardOutputOneAfterAnother",
     {{"A.TXT", "a"}, {"B.TXT", "b"}},
     {"-c", "A.TXT", "B.TXT"},
     0,
     summary(2, 0, 0),
     wide("ab")},
    {"StandardOutputThatCannotBeWritten",
     {{"A.TXT", "a"}},
     {"-c", "A.TXT"},
     2,
     "kelsor: standard output: cannot be written: No space left on device\n" + summary(0, 0, 1),
     "",
     {},
     {.stdout_to = "/dev/full"}},
    // Help, version and the audit's report are outputs as any other: a
    // write error is told with the system's reason, and fails the run.
    {"HelpThatCannotBeWritten",
     {},
     {"--help"},
     2,
     "kelsor: write error: No space left on device\n",
     "",
     {},
     {.stdout_to = "/dev/full"}},
    {"VersionThatCannotBeWritten",
     {},
     {"-V"},
     2,
     "kelsor: write error: No space left on device\n",
     "",
     {},
     {.stdout_to = "/dev/full"}},
    {"CheckReportThatCannotBeWritten",
     {{"A.TXT", "x" + hz99}},
     {"--check", "A.TXT"},
     2,
     "kelsor: standard output: cannot be written: No space left on device\n"
     "kelsor: 1 checked, 0 refused, 1 failed, 1 missed code (1 distinct)\n",
     "",
     {},
     {.stdout_to = "/dev/full"}},
    {"SuffixInPlaceOfNew",
     {{"A.TXT", "a"}, {"B.TXT", "b"}},
     {"-s", "utf", "A.TXT", "--suffix=.txt", "B.TXT"},
     0,
     summary(2, 0, 0),
     "",
     {{"A.txt", wide("a")}, {"B.txt", wide("b")}}},
    {"TwoInputsForOneOutputName",
     {{"A.TXT", "a"}, {"sub/A.DOC", "s"}},
     {"-d", "out", "A.TXT", "sub/A.DOC"},
     1,
     "kelsor: sub/A.DOC: not converted: its output out/A.NEW comes from an earlier input\n" + summary(1, 1, 0),
     "",
     {{"out/A.NEW", wide("a")}}},
    {"TreeKeepsItsPaths",
     {{"docs/README.TXT", "1"}, {"docs/sub/README.TXT", "2"}, {"docs/.hidden/H.TXT", "h"}, {"docs/sub/P.EXE", "p"}},
     {"-r", "-d", "out", "docs"},
     0,
     "kelsor: 2 converted, 1 skipped by name, 0 refused, 0 failed, 0 missed codes\n",
     "",
     {{"out/README.NEW", wide("1")}, {"out/sub/README.NEW", wide("2")}}},
    // No output lands on another input of the run, whichever job comes first
    // and however the path is spelled; each input is converted in its turn.
    // The tree leaves its output folder out, so the later input is named.
    {"OutputsNeverReplaceLaterInputs",
     {{"docs/A.TXT", "top"}, {"docs/sub/A.TXT", "precious"}},
     {"-r", "-s", "TXT", "-d", "docs/sub", "docs", "docs/sub/A.TXT"},
     1,
     "kelsor: docs/sub/A.TXT: not written: another input of this run stands at this name\n"
     "kelsor: docs/sub/A.TXT: not written: the input itself stands at this name\n" +
         summary(0, 2, 0)},
    // What an earlier run left in the output folder is no input; the files
    // beside that folder, and above it, are.
    {"TreeLeavesOutItsOutputFolder",
     {{"docs/A.TXT", "a"}, {"docs/sub/B.TXT", "b"}, {"docs/sub/out/OLD.TXT", "old"}},
     {"-r", "-s", "utf", "-d", "docs/sub/out", "docs"},
     0,
     summary(2, 0, 0),
     "",
     {{"docs/sub/out/A.utf", wide("a")}, {"docs/sub/out/sub/B.utf", wide("b")}}},
    {"OutputsNeverReplaceLaterPatternMatches",
     {{"docs/A.TXT", "top"}, {"docs/sub/A.TXT", "precious"}},
     {"-s", "TXT", "-d", "./docs/sub", "docs/*.TXT", "docs/sub/*.TXT"},
     1,
     "kelsor: ./docs/sub/A.TXT: not written: another input of this run stands at this name\n"
     "kelsor: ./docs/sub/A.TXT: not written: the input itself stands at this name\n" +
         summary(0, 2, 0)},
    {"OutputsNeverReplaceEarlierInputs",
     {{"in/R.TXT", "r"}, {"out/R.TXT", "precious"}},
     {"-d", "out", "-s", "TXT", "out/R.TXT", "in/R.TXT"},
     1,
     "kelsor: out/R.TXT: not written: the input itself stands at this name\n"
     "kelsor: out/R.TXT: not written: another input of this run stands at this name\n" +
         summary(0, 2, 0)},
    {"FolderWithoutRecursive",
     {{"docs/A.TXT", "a"}},
     {"-v", "docs"},
     1,
     "kelsor: docs: is a folder (-r converts the files in it)\n" + summary(0, 1, 0)},
    {"DryRunWritesNothing",
     {{"A.TXT", "a"}, {"B.EXE", "b"}},
     {"-n", "-d", "out", "A.TXT", "B.EXE"},
     1,
     "kelsor: A.TXT: would be converted into out/A.NEW\n"
     "kelsor: B.EXE: not converted: files with the extension EXE are programs, archives, system files or outputs\n"
     "kelsor: dry run: 1 would be converted, 1 refused, 0 failed; the inputs were not converted\n"},
    {"NothingMatches", {{"A.TXT", "a"}}, {"-v", "Z*.TXT"}, 1, "kelsor: Z*.TXT: no file matches\n" + summary(0, 1, 0)},
    {"MissedCodesNameTheirFile",
     {{"A.TXT", "x" + hz99}},
     {"--", "A.TXT"},
     0,
     "kelsor: A.TXT:1: character code 99 is not in the table; written as \xA1\xF5\n" + summary(1, 0, 0, 1),
     "",
     {{"A.NEW", wide("x") + "\xA1\xF5"}}},
    // Messages follow the locale: a UTF-8 one gets UTF-8, whatever the
    // outputs' encoding; LC_ALL is asked before LANG.
    {"MessagesInAUtf8Locale",
     {{"A.TXT", "x" + hz99}},
     {"--", "A.TXT"},
     0,
     "kelsor: A.TXT:1: character code 99 is not in the table; written as \xE2\x96\xA1\n" + summary(1, 0, 0, 1),
     "",
     {{"A.NEW", wide("x") + "\xA1\xF5"}},
     {.environment = {{"LANG", "zh_CN.UTF-8"}}}},
    // U+009B is CSI to a UTF-8 terminal: a name cannot send it one.
    {"C1ControlInANameShownEscapedInAUtf8Locale",
     {{"c\xC2\x9B\xC3\xA9.txt", "x"}},
     {"-n", "--", "c\xC2\x9B\xC3\xA9.txt"},
     0,
     "kelsor: c\\xC2\\x9B\xC3\xA9.txt: would be converted into c\\xC2\\x9B\xC3\xA9.NEW\n"
     "kelsor: dry run: 1 would be converted, 0 refused, 0 failed; the inputs were not converted\n",
     "",
     {},
     {.environment = {{"LANG", "C.UTF-8"}}}},
    // Byte 0x9B is CSI to a terminal that reads 8-bit controls; a GB2312
    // character beside it is kept.
    {"C1ControlInANameShownEscapedInTheCLocale",
     {{"\xD6\xD0" "c\x9B" "2J.txt", "x"}},
     {"-n", "--", "\xD6\xD0" "c\x9B" "2J.txt"},
     0,
     "kelsor: \xD6\xD0" "c\\x9B2J.txt: would be converted into \xD6\xD0" "c\\x9B2J.NEW\n"
     "kelsor: dry run: 1 would be converted, 0 refused, 0 failed; the inputs were not converted\n",
     "",
     {},
     {.environment = {{"LANG", "C"}}}},
    // In a GBK locale a lead byte 0x81-0x9F and its trail are a character;
    // such a byte without its trail is a control still.
    {"C1ControlInANameShownEscapedInAGbkLocale",
     {{"\x81\x40" "c\x9B" "2J.txt", "x"}},
     {"-n", "--", "\x81\x40" "c\x9B" "2J.txt"},
     0,
     "kelsor: \x81\x40" "c\\x9B2J.txt: would be converted into \x81\x40" "c\\x9B2J.NEW\n"
     "kelsor: dry run: 1 would be converted, 0 refused, 0 failed; the inputs were not converted\n",
     "",
     {},
     {.environment = {{"LC_ALL", "zh_CN.GBK"}}}},
    // A GBK lead byte without its trail is no character: shown raw, it
    // would take the `\` of the escape after it for its trail, and a name
    // holding a line end (A1 0A) would show as one holding A1 5C then n.
    {"LeadByteWithoutItsTrailShownEscapedInAGbkLocale",
     {{"x\xA1\n.txt", "x"}, {"x\xA1\\n.txt", "y"}, {"z\xA1", "z"}},
     {"-n", "--", "x\xA1\n.txt", "x\xA1\\n.txt", "z\xA1"},
     0,
     "kelsor: x\\xA1\\n.txt: would be converted into x\\xA1\\n.NEW\n"
     "kelsor: x\xA1\\n.txt: would be converted into x\xA1\\n.NEW\n"
     "kelsor: z\\xA1: would be converted into z\\xA1.NEW\n"
     "kelsor: dry run: 3 would be converted, 0 refused, 0 failed; the inputs were not converted\n",
     "",
     {},
     {.environment = {{"LC_ALL", "zh_CN.GBK"}}}},
    // Four bytes are one character in a GB18030 locale, and none in a GBK one.
    {"FourByteCharacterKeptInAGb18030Locale",
     {{"\x81\x30\x81\x30" "\xE3\x32\x9A\x33.txt", "x"}},
     {"-n", "--", "\x81\x30\x81\x30" "\xE3\x32\x9A\x33.txt"},
     0,
     "kelsor: \x81\x30\x81\x30" "\xE3\x32\x9A\x33.txt: would be converted into \x81\x30\x81\x30" "\xE3\x32\x9A\x33.NEW\n"
     "kelsor: dry run: 1 would be converted, 0 refused, 0 failed; the inputs were not converted\n",
     "",
     {},
     {.environment = {{"LC_ALL", "zh_CN.GB18030"}}}},
    {"FourByteCharacterEscapedInAGbkLocale",
     {{"\x81\x30\x81\x30" "\xE3\x32\x9A\x33.txt", "x"}},
     {"-n", "--", "\x81\x30\x81\x30" "\xE3\x32\x9A\x33.txt"},
     0,
     "kelsor: \\x810\\x810\\xE32\\x9A3.txt: would be converted into \\x810\\x810\\xE32\\x9A3.NEW\n"
     "kelsor: dry run: 1 would be converted, 0 refused, 0 failed; the inputs were not converted\n",
     "",
     {},
     {.environment = {{"LC_ALL", "zh_CN.GBK"}}}},
    // A name holding the four characters \x1B is not shown as one holding
    // ESC: its backslash is doubled, as --check's report does.
    {"BackslashInANameShownDoubled",
     {{"\\x1B.txt", "x"}, {"\x1B.txt", "y"}},
     {"-n", "--", "\\x1B.txt", "\x1B.txt"},
     0,
     "kelsor: \\\\x1B.txt: would be converted into \\\\x1B.NEW\n"
     "kelsor: \\x1B.txt: would be converted into \\x1B.NEW\n"
     "kelsor: dry run: 2 would be converted, 0 refused, 0 failed; the inputs were not converted\n"},
    {"MessagesInTheCLocale",
     {{"A.TXT", "x" + hz99}},
     {"--", "A.TXT"},
     0,
     "kelsor: A.TXT:1: character code 99 is not in the table; written as \xA1\xF5\n" + summary(1, 0, 0, 1),
     "",
     {{"A.NEW", wide("x") + "\xA1\xF5"}},
     {.environment = {{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}}},
    {"QuietLeavesOnlyFailures",
     {{"A.TXT", "x" + hz99}, {"L.TXT", std::string(8192, 'l')}},
     {"-q", "A.TXT", "L.TXT", "Z*.TXT"},
     2,
     "kelsor: L.NEW: cannot be written: File too large\n"
     "kelsor: Z*.TXT: no file matches\n",
     "",
     {{"A.NEW", wide("x") + "\xA1\xF5"}},
     {.file_size_limit = 4096}},
    {"ToUtf8",
     {{"A.TXT", "\xD6\xD0Hi" + hz99}},
     {"-t", "utf-8", "-c", "A.TXT"},
     0,
     "kelsor: A.TXT:1: character code 99 is not in the table; written as □\n" + summary(1, 0, 0, 1),
     "中Ｈｉ□"},
    {"FromGbkWithLf",
     {{"A.TXT",
       "\x81\x5C"
       "A\r\n"}},
     {"-f", "gbk", "--eol=lf", "A.TXT"},
     0,
     summary(1, 0, 0),
     "",
     {{"A.NEW", "\x81\x5C\xA3\xC1\n"}}},
    {"FromUtf8ToUtf8WithCrLf",
     {{"A.TXT", "中\n"}},
     {"--from=UTF8", "--to=utf-8", "--eol=crlf", "-c", "A.TXT"},
     0,
     summary(1, 0, 0),
     "中\r\n"},
    {"CharacterThatGb2312Lacks",
     {{"A.TXT", "a\n€"}},
     {"-f", "utf-8", "-c", "A.TXT"},
     0,
     "kelsor: A.TXT:2: character U+20AC is not in GB2312; written as \xA1\xF5\n" + summary(1, 0, 0, 0, 1),
     wide("a") + "\n\xA1\xF5"},
    {"MissedCodesAndCharactersGb2312LacksCountedApart",
     {{"A.TXT", "\\字=99.€\r€"}, {"B.TXT", "\\字=99.\\字=99."}},
     {"-f", "utf-8", "-c", "A.TXT", "B.TXT"},
     0,
     "kelsor: A.TXT:1: character code 99 is not in the table; written as \xA1\xF5\n"
     "kelsor: A.TXT:1: character U+20AC is not in GB2312; written as \xA1\xF5\n"
     "kelsor: A.TXT:2: character U+20AC is not in GB2312; written as \xA1\xF5\n"
     "kelsor: B.TXT:1: character code 99 is not in the table; written as \xA1\xF5\n"
     "kelsor: B.TXT:1: character code 99 is not in the table; written as \xA1\xF5\n" +
         summary(2, 0, 0, 3, 2),
     "\xA1\xF5\xA1\xF5\r\xA1\xF5\xA1\xF5\xA1\xF5"},
    {"InvalidBytesToldOnceWithTheirFirstLine",
     {{"A.TXT", "a\n\x80\x80\n\x80"}},
     {"-t", "utf-8", "-c", "A.TXT"},
     0,
     "kelsor: A.TXT:2: 3 bytes not valid GB2312 (the first on this line); written as U+FFFD\n" +
         summary(1, 0, 0, 0, 0, ", 3 bytes not valid GB2312"),
     "ａ\n\xEF\xBF\xBD\xEF\xBF\xBD\n\xEF\xBF\xBD"},
    {"InvalidBytesPassedThroughToGb2312",
     {{"A.TXT", "\xFF"}},
     {"-f", "gbk", "A.TXT"},
     0,
     "kelsor: A.TXT:1: 1 byte not valid GBK (the first on this line); passed through\n" +
         summary(1, 0, 0, 0, 0, ", 1 byte not valid GBK"),
     "",
     {{"A.NEW", "\xFF"}}},
    {"StrictFailsTheFileAndKeepsTheOldOutput",
     {{"A.TXT", "a\n\x81\n"}, {"A.NEW", "old"}, {"B.TXT", "b"}},
     {"--strict", "-f", "gbk", "A.TXT", "B.TXT"},
     2,
     "kelsor: A.TXT:2: 1 byte not valid GBK (the first on this line); not converted\n" +
         summary(1, 0, 1, 0, 0, ", 1 byte not valid GBK"),
     "",
     {{"B.NEW", wide("b")}}},
    {"MissedCodeNamedByItsEscapeAfterAnInvalidByteInIt",
     {{"A.TXT", "\\\xD7\xD6=5\n\xFF"}},
     {"-f", "gbk", "A.TXT"},
     0,
     // The line end is the code's second byte, so the sequence runs on to the end
     // (--keep-lines would leave it in the field: not offered).
     "kelsor: A.TXT:1: character code 5 is not in the table; written as \xA1\xF5\n"
     "kelsor: A.TXT:1: a control sequence from here drops 7 bytes and 1 line end, to the end of the input\n"
     "kelsor: A.TXT:2: 1 byte not valid GBK (the first on this line); passed through\n" +
         summary(1, 0, 0, 1, 0, ", 1 byte not valid GBK, 1 control sequence swallowed 7 bytes"),
     "",
     {{"A.NEW", "\xA1\xF5"}}},
    {"StrictToStandardOutputFailsButKeepsWhatWasWritten",
     {{"A.TXT", "a\x80"}},
     {"--strict", "-c", "A.TXT"},
     2,
     "kelsor: A.TXT:1: 1 byte not valid GB2312 (the first on this line); failed, and what standard output was "
     "given stays\n" +
         summary(0, 0, 1, 0, 0, ", 1 byte not valid GB2312"),
     wide("a") + "\x80"},
    {"StrictChecksGb2312Too",
     {{"A.TXT", "\xB0"}},
     {"--strict", "A.TXT"},
     2,
     "kelsor: A.TXT:1: 1 byte not valid GB2312 (the first on this line); not converted\n" +
         summary(0, 0, 1, 0, 0, ", 1 byte not valid GB2312")},
    // Any text lost fails under --strict, each loss told first.
    {"StrictFailsAnInputWithAMissedCode",
     {{"A.TXT", "a\n" + hz99}, {"A.NEW", "old"}, {"B.TXT", "\\bf{b}\\par."}},
     {"--strict", "A.TXT", "B.TXT"},
     2,
     "kelsor: A.TXT:2: character code 99 is not in the table; written as \xA1\xF5\n"
     "kelsor: A.TXT: not converted (--strict): 1 missed code\n" +
         summary(1, 0, 1, 1),
     "",
     {{"B.NEW", wide("b")}}},
    {"StrictToStandardOutputFailsACharacterGb2312Lacks",
     {{"U.TXT", "\xED\x95\x9C"}},
     {"--strict", "-f", "utf-8", "-c", "U.TXT"},
     2,
     "kelsor: U.TXT:1: character U+D55C is not in GB2312; written as \xA1\xF5\n"
     "kelsor: U.TXT: failed (--strict), and what standard output was given stays: 1 character not in GB2312\n" +
         summary(0, 0, 1, 0, 1),
     "\xA1\xF5"},
    {"UnknownInputEncoding", {}, {"-f", "latin1"}, 64, "kelsor: -f reads gb2312, gbk, utf-8 or auto, not latin1\n" + hint},
    {"UnknownOutputEncoding", {}, {"-t", "gbk"}, 64, "kelsor: -t writes gb2312 or utf-8, not gbk\n" + hint},
    {"UnknownLineEnds", {}, {"--eol=mac"}, 64, "kelsor: --eol is keep, lf or crlf, not mac\n" + hint},
    {"SuffixWithASeparator",
     {{"A.TXT", "a"}},
     {"-s", "x/y", "A.TXT"},
     64,
     "kelsor: -s needs a suffix without separators, control characters or a final dot, such as NEW or txt\n" + hint},
    {"SuffixWithALineEnd",
     {{"A.TXT", "a"}},
     {"-s", "a\nb", "A.TXT"},
     64,
     "kelsor: -s needs a suffix without separators, control characters or a final dot, such as NEW or txt\n" + hint},
    {"SuffixWithADel",
     {{"A.TXT", "a"}},
     {"-s", "t\x7Fxt", "A.TXT"},
     64,
     "kelsor: -s needs a suffix without separators, control characters or a final dot, such as NEW or txt\n" + hint},
    // Windows and DOS drop a name's final dot: A.txt. would be A.txt there.
    {"SuffixEndingInADot",
     {{"A.TXT", "a"}},
     {"-s", "txt.", "A.TXT"},
     64,
     "kelsor: -s needs a suffix without separators, control characters or a final dot, such as NEW or txt\n" + hint},
    {"SuffixOfTwoDots",
     {{"A.TXT", "a"}},
     {"--suffix=..", "A.TXT"},
     64,
     "kelsor: -s needs a suffix without separators, control characters or a final dot, such as NEW or txt\n" + hint},
    {"DirectoryEmpty",
     {{"A.TXT", "a"}},
     {"-d", "", "A.TXT"},
     64,
     "kelsor: -d needs a folder name (. for the current folder)\n" + hint},
    {"LongNamesShortenedToAPrefix",
     {{"docs/A.TXT", "a"}},
     {"--rec", "--dir=out", "--qu", "docs"},
     0,
     "",
     "",
     {{"out/A.NEW", wide("a")}}},
    {"PrefixOfTwoLongNamesIsAmbiguous",
     {},
     {"--ver"},
     64,
     "kelsor: ambiguous option: --ver (--verbose, --version)\n" + hint},
    // Each error names the option as typed, whatever getopt_long holds.
    {"LongOptionWithoutItsValue", {}, {"x", "--files-from"}, 64, "kelsor: option needs a value: --files-from\n" + hint},
    {"LongOptionGivenAValue", {}, {"--strict=1", "-r"}, 64, "kelsor: option takes no value: --strict\n" + hint},
    {"UnknownLongOptionWithAValue", {}, {"--bogus=3"}, 64, "kelsor: unknown option: --bogus\n" + hint},
    {"UnknownShortOptionOutsideAscii", {}, {"x", "-q\xC3\xA9v"}, 64, "kelsor: unknown option: -\xC3\xA9\n" + hint},
    {"WholeNamesWithOnlyTheLastExtensionReplaced",
     {{"docs/chapter.one.txt", "1"}, {"docs/chapter.two.txt", "2"}, {"docs/notes.v2.txt", "3"}, {"docs/README", "4"}},
     {"-q", "-r", "-s", "txt", "-d", "mirror", "docs"},
     0,
     "",
     "",
     {{"mirror/chapter.one.txt", wide("1")},
      {"mirror/chapter.two.txt", wide("2")},
      {"mirror/notes.v2.txt", wide("3")},
      {"mirror/README.txt", wide("4")}}},
    {"SkipListOnTheLastExtensionToo",
     {{"setup.old.exe", "s"}, {"notes.exe.txt", "n"}, {"old.x.NEW", "o"}},
     {"-d", "out", "setup.old.exe", "notes.exe.txt", "old.x.NEW"},
     1,
     "kelsor: setup.old.exe: not converted: files with the extension exe are programs, archives, system files or "
     "outputs\n"
     "kelsor: old.x.NEW: not converted: files with the extension NEW are programs, archives, system files or "
     "outputs\n" +
         summary(1, 2, 0),
     "",
     {{"out/notes.exe.NEW", wide("n")}}},
    // What the skip list leaves out of a walk or a pattern is skipped: told
    // with -v only, counted apart, no status changed. Named, it is refused.
    {"SkipListedFilesOfATreeAreSkipped",
     {{"docs/A.TXT", "a"}, {"docs/OLD.BAK", "b"}, {"docs/sub/setup.old.exe", "s"}, {"docs/sub/x.NEW", "o"}},
     {"-v", "-r", "-d", "out", "docs"},
     0,
     "kelsor: docs/A.TXT: converted into out/A.NEW\n"
     "kelsor: docs/OLD.BAK: skipped: files with the extension BAK are programs, archives, system files or outputs\n"
     "kelsor: docs/sub/setup.old.exe: skipped: files with the extension exe are programs, archives, system files or "
     "outputs\n"
     "kelsor: docs/sub/x.NEW: skipped: files with the extension NEW are programs, archives, system files or outputs\n"
     "kelsor: 1 converted, 3 skipped by name, 0 refused, 0 failed, 0 missed codes\n",
     "",
     {{"out/A.NEW", wide("a")}}},
    {"SkipListedMatchesOfAPatternAreSkippedUntold",
     {{"A.TXT", "a"}, {"B.BAK", "b"}, {"C.h", "c"}},
     {"-d", "out", "*.*"},
     0,
     "kelsor: 1 converted, 2 skipped by name, 0 refused, 0 failed, 0 missed codes\n",
     "",
     {{"out/A.NEW", wide("a")}}},
    {"SkipListedFileNamedInAListIsRefusedMatchedIsSkipped",
     {{"list", "OLD.BAK\nA.TXT\n"}, {"OLD.BAK", "b"}, {"A.TXT", "a"}},
     {"-d", "out", "*.BAK", "--files-from=list"},
     1,
     "kelsor: OLD.BAK: not converted: files with the extension BAK are programs, archives, system files or outputs\n"
     "kelsor: 1 converted, 1 skipped by name, 1 refused, 0 failed, 0 missed codes\n",
     "",
     {{"out/A.NEW", wide("a")}}},
    // A missed code in the .BAK is none of the archive's: the check is clean.
    {"CleanCheckOfATreeWithSkipListedFiles",
     {{"docs/A.TXT", "a\n"}, {"docs/OLD.BAK", "b" + hz99}},
     {"--check", "-r", "docs"},
     0,
     "kelsor: 1 checked, 1 skipped by name, 0 refused, 0 failed, 0 missed codes (0 distinct)\n"},
    {"DryRunOfATreeSkipsSkipListedFiles",
     {{"docs/A.TXT", "a"}, {"docs/OLD.BAK", "b"}},
     {"-n", "-r", "-d", "out", "docs"},
     0,
     "kelsor: docs/A.TXT: would be converted into out/A.NEW\n"
     "kelsor: dry run: 1 would be converted, 1 skipped by name, 0 refused, 0 failed; the inputs were not converted\n"},
    {"ExistingNameIsThatFileWhateverItHolds",
     {{"x?.txt", "q"}, {"xa.txt", "a"}, {"x*", "s"}, {".profile", "p"}},
     {"-q", "-d", "out", "x?.txt", "x*", ".profile"},
     0,
     "",
     "",
     {{"out/x?.NEW", wide("q")}, {"out/x*.NEW", wide("s")}, {"out/.profile.NEW", wide("p")}}},
    {"BackslashInAnExistingNameIsItsOwn",
     {{"back\\slash.txt", "b"}, {"docs/a.txt", "a"}},
     {"-q", "-d", "out", "back\\slash.txt", "docs\\a.txt"},
     0,
     "",
     "",
     {{"out/back\\slash.NEW", wide("b")}, {"out/a.NEW", wide("a")}}},
    {"NameOfNothingIsAPattern",
     {{"x?.txt", "q"}, {"xa.txt", "a"}},
     {"-q", "-d", "out", "X*.TXT"},
     0,
     "",
     "",
     {{"out/x?.NEW", wide("q")}, {"out/xa.NEW", wide("a")}}},
    {"ExistingNameThatIsNoRegularFile",
     {},
     {"-d", "out", "/dev/null"},
     1,
     "kelsor: /dev/null: not converted: not a regular file\n" + summary(0, 1, 0)},
    {"FilesFromAList",
     {{"list", "a.txt\r\n\nsub\nnone?.txt\nb.txt"},
      {"a.txt", "a"},
      {"sub/c.txt", "c"},
      {"b.txt", "b"},
      {"none1.txt", "1"}},
     {"-r", "-d", "out", "--files-from=list"},
     1,
     "kelsor: none?.txt: cannot open: No such file or directory\n" + summary(3, 1, 0),
     "",
     {{"out/a.NEW", wide("a")}, {"out/c.NEW", wide("c")}, {"out/b.NEW", wide("b")}}},
    {"FilesFromStandardInputEndedByNul",
     {{"x?.txt", "q"}, {"xa.txt", "a"}, {"a b\n.txt", "n"}, {"back\\slash.txt", "b"}},
     {"-0", "-d", "out", "--files-from", "-"},
     0,
     summary(3, 0, 0),
     "",
     {{"out/x?.NEW", wide("q")}, {"out/a b\n.NEW", wide("n")}, {"out/back\\slash.NEW", wide("b")}},
     {.stdin_data = std::string("x?.txt\0a b\n.txt\0back\\slash.txt", 31)}},
    // A system call would take a name only up to its NUL: "a.txt\0x." would
    // read a.txt into the a.txt of out. No name holds one, wherever it stands.
    {"FilesFromAListWithNulsInNames",
     {{"list", "a.txt" + nul + "x.\n" + nul + "a.txt\nb.txt\na.txt" + nul + "\n"},
      {"a.txt", "a"},
      {"b.txt", "b"},
      {"out/a.txt", "precious"}},
     {"-d", "out", "--files-from=list"},
     1,
     "kelsor: a.txt\\x00x.: cannot open: a file name cannot hold a NUL byte\n"
     "kelsor: \\x00a.txt: cannot open: a file name cannot hold a NUL byte\n"
     "kelsor: a.txt\\x00: cannot open: a file name cannot hold a NUL byte\n" +
         summary(1, 3, 0),
     "",
     {{"out/b.NEW", wide("b")}}},
    // Read a block of 64 KiB at a time: a name may stand across two.
    {"FilesFromAListWithANameAcrossItsBlocks",
     {{"list", std::string((std::size_t{1} << 16) - 2, '\n') + "a.txt\n"}, {"a.txt", "a"}},
     {"-d", "out", "--files-from=list"},
     0,
     summary(1, 0, 0),
     "",
     {{"out/a.NEW", wide("a")}}},
    // The longest name a path can be is taken (and told as the system tells
    // it); a longer one ends the list, as no file has it.
    {"FilesFromAListWithTheLongestName",
     {{"list", std::string(PATH_MAX, 'x') + "\r\n"}},
     {"-d", "out", "--files-from=list"},
     1,
     "kelsor: " + std::string(PATH_MAX, 'x') + ": cannot open: File name too long\n" + summary(0, 1, 0)},
    {"FilesFromAListWithANameLongerThanAnyPath",
     {{"A.TXT", "a"}, {"list", "A.TXT\n" + std::string(PATH_MAX + 1, 'x') + "\nA.TXT\n"}},
     {"-d", "out", "--files-from=list"},
     2,
     "kelsor: list: cannot read this list: a name in it is longer than the longest path (" +
         std::to_string(PATH_MAX) + " bytes)\n"},
    // A table or a list the run reads is an input of the run: no output
    // replaces it, under whichever spelling of its name.
    {"CodeTableAtAnOutputsName",
     {{"mycodes.txt", "99 U+9F99\n"}, {"mycodes.doc", "x"}, {"a.doc", "a"}},
     {"-s", "txt", "-t", "utf-8", "--codes=./mycodes.txt", "mycodes.doc", "a.doc"},
     1,
     "kelsor: mycodes.txt: not written: another input of this run stands at this name\n" + summary(1, 1, 0),
     "",
     {{"a.txt", "ａ"}}},
    {"ListAtAnOutputsName",
     {{"l.NEW", "l.doc\na.doc\n"}, {"l.doc", "x"}, {"a.doc", "a"}},
     {"--files-from=./l.NEW"},
     1,
     "kelsor: l.NEW: not written: another input of this run stands at this name\n" + summary(1, 1, 0),
     "",
     {{"a.NEW", wide("a")}}},
    {"FilesFromAListThatCannotBeRead",
     {{"A.TXT", "a"}},
     {"--files-from=missing.lst", "A.TXT"},
     2,
     "kelsor: missing.lst: cannot read this list: No such file or directory\n"},
    {"MaxNoticesPerInputThenHowManyMore",
     {{"A.TXT", [] {
        std::string many;
        for (int i = 0; i < 1003; ++i) many += hz99;
        return many;
      }()},
      {"B.TXT", "\r\n" + hz99}},
     {"--max-notices=1", "-d", "out", "A.TXT", "B.TXT"},
     0,
     "kelsor: A.TXT:1: character code 99 is not in the table; written as \xA1\xF5\n"
     "kelsor: A.TXT: 1002 more notices not shown\n"
     "kelsor: B.TXT:2: character code 99 is not in the table; written as \xA1\xF5\n" +
         summary(2, 0, 0, 1004),
     "",
     {{"out/A.NEW", [] {
        std::string squares;
        for (int i = 0; i < 1003; ++i) squares += "\xA1\xF5";
        return squares;
      }()},
      {"out/B.NEW", "\r\n\xA1\xF5"}}},
    {"MaxNoticesNotANumber", {}, {"--max-notices=5x"}, 64, "kelsor: --max-notices takes a number, not 5x\n" + hint},
    {"CheckListsWhatEachInputMissesAndWritesNothing",
     {{"docs/A.TXT", "a\\\xD7\xD6=99.\r\n" + hz99 + "\r\n\\\xD7\xD6=5.\\\xD7\xD6=97."},
      {"docs/B.TXT", "clean"},
      {"docs/sub/C.TXT", "\r\n" + hz99}},
     {"--check", "-r", "docs"},
     1,
     "kelsor: 3 checked, 0 refused, 0 failed, 4 missed codes (2 distinct)\n",
     "docs/A.TXT\t5\t1\t3\ndocs/A.TXT\t99\t2\t1\ndocs/sub/C.TXT\t99\t1\t2\n"},
    {"CheckOfCharactersAndInvalidBytes",
     {{"U.TXT", "\xE2\x82\xAC\n\xFF\n\xE2\x82\xAC"}},
     {"--check", "-f", "utf-8", "U.TXT"},
     1,
     "kelsor: 1 checked, 0 refused, 0 failed, 0 missed codes (0 distinct), 2 characters not in GB2312, 1 byte not "
     "valid UTF-8\n",
     "U.TXT\tU+20AC\t2\t1\nU.TXT\tinvalid\t1\t2\n"},
    // GB2312 to GB2312 carries bytes unchecked, but an audit tells them; and
    // a path in its lines maps back to one name only.
    {"CheckOfBytesNotValidGb2312",
     {{"back\\slash.txt", "abc\xFF\xFF\x81\n"}},
     {"--check", "back\\slash.txt"},
     1,
     "kelsor: 1 checked, 0 refused, 0 failed, 0 missed codes (0 distinct), 3 bytes not valid GB2312\n",
     "back\\\\slash.txt\tinvalid\t3\t1\n"},
    {"CheckOfACleanInput",
     {{"A.TXT", "\\bf{a}"}},
     {"--check", "A.TXT"},
     0,
     "kelsor: 1 checked, 0 refused, 0 failed, 0 missed codes (0 distinct)\n"},
    {"CheckWithAPlaceForOutputs",
     {{"A.TXT", "a"}},
     {"--check", "-d", "out", "A.TXT"},
     64,
     "kelsor: --check writes nothing and tells every invalid byte: give it no -d, -o, -c, -n or --strict\n" + hint},
    {"IncludeAndExcludeBelowEachOperand",
     {{"docs/a.txt", "a"},
      {"docs/b.jpg", "b"},
      {"docs/build/c.txt", "c"},
      {"docs/sub/d.txt", "d"},
      {"docs/sub/e.TXT", "e"},
      {"docs/sub/old/f.txt", "f"},
      {"g.txt", "g"},
      {"h.bak.txt", "h"}},
     {"-r", "-d", "out", "--include=*.txt", "--exclude=build", "--exclude", "sub/old/", "--exclude=h.*", "docs",
      "g.txt", "h.bak.txt"},
     0,
     summary(3, 0, 0),
     "",
     {{"out/a.NEW", wide("a")}, {"out/sub/d.NEW", wide("d")}, {"out/g.NEW", wide("g")}}},
    {"CodesFromTheUsersTables",
     {{"A.TXT", hz99 + "\\\xD7\xD6=15.\\\xD7\xD6=7.\\\xD7\xD6=20.\\\xD7\xD6=-9."},
      {"mine.txt", "# the archive's codes\n99  \xE9\x91\xAB   a note\n15 U+4E2D\n7 -\n"},
      {"later.txt", "-9 \xE4\xB8\x80\n99 \xE4\xB8\x81\n"}},
     {"--codes=mine.txt", "--codes", "later.txt", "-c", "A.TXT"},
     0,
     summary(1, 0, 0),
     "\xB6\xA1\xD6\xD0\xB8\xC9\xD2\xBB"},  // 丁 (the later table's 99), 中, nothing, 干 (built in), 一
    {"CodesForUtf8OutputsMayBeAnyCharacter",
     {{"A.TXT", hz99}, {"mine.txt", "99 U+20AC\n"}},
     {"--codes=mine.txt", "-t", "utf-8", "-c", "A.TXT"},
     0,
     summary(1, 0, 0),
     "\xE2\x82\xAC"},
    {"CodeTableWithAnErrorConvertsNothing",
     {{"A.TXT", hz99}, {"mine.txt", "5 \xE4\xB8\xAD\n# note\n5 \xE6\x96\x87\n"}},
     {"--codes=mine.txt", "A.TXT"},
     64,
     "kelsor: mine.txt:3: code 5 is given twice (first on line 1)\n"},
    {"CodeTableCharacterTheOutputsCannotHold",
     {{"A.TXT", hz99}, {"mine.txt", "99 \xE2\x82\xAC\n"}},
     {"--codes=mine.txt", "A.TXT"},
     64,
     "kelsor: mine.txt:1: U+20AC is not in GB2312, which the outputs are written in (-t utf-8 writes any)\n"},
    {"CodeTableWithAByteOrderMark",
     {{"A.TXT", hz99}, {"mine.txt", "\xEF\xBB\xBF# saved by an editor\n99 U+4E00\n"}},
     {"--codes=mine.txt", "-c", "A.TXT"},
     0,
     summary(1, 0, 0),
     "\xD2\xBB"},
    {"CodeTableErrorQuotesTheTableAsNamesAreShown",
     {{"A.TXT", hz99}, {"mine.txt", "99 \x1B]0;title\x07\n"}},
     {"--codes=mine.txt", "A.TXT"},
     64,
     "kelsor: mine.txt:1: not a character: \\x1B]0;title\\x07 (give one character, U+XXXX or -)\n"},
    {"CodeTableTooLarge",
     {{"A.TXT", hz99}, {"mine.txt", std::string((std::size_t{1} << 20) + 1, '#')}},
     {"--codes=mine.txt", "A.TXT"},
     64,
     "kelsor: mine.txt: not a table of codes: it holds more than 1 MiB\n"},
    {"NamesOfFilesToReadMayNotBeEmpty",
     {},
     {"--codes="},
     64,
     "kelsor: --codes needs a table's name (- for standard input)\n" + hint},
    {"GlobsMayNotBeEmpty", {}, {"--include="}, 64, "kelsor: --include needs a pattern\n" + hint},
    {"CodeTableThatCannotBeRead",
     {{"A.TXT", hz99}},
     {"--codes=none.txt", "A.TXT"},
     2,
     "kelsor: none.txt: cannot read this table: No such file or directory\n"},
    {"CheckWithATableTellsWhatIsStillMissing",
     {{"A.TXT", hz99 + "\\\xD7\xD6=98." + "\\\xD7\xD6=5."}, {"mine.txt", "99 \xE9\x91\xAB\n"}},
     {"--check", "--codes=mine.txt", "A.TXT"},
     1,
     "kelsor: 1 checked, 0 refused, 0 failed, 1 missed code (1 distinct)\n",
     "A.TXT\t5\t1\t1\n"},
    // A dry run says what the run would certainly fail at, as the run says it.
    {"DryRunIntoAFolderThatIsAFile",
     {{"a.txt", "a"}, {"f", "f"}},
     {"-n", "-d", "f/sub", "a.txt"},
     2,
     "kelsor: f/sub/: cannot make this folder: Not a directory\n"
     "kelsor: dry run: 0 would be converted, 0 refused, 1 failed; the inputs were not converted\n"},
    {"DryRunOfAnOutputInAMissingFolder",
     {{"a.txt", "a"}},
     {"-n", "-o", "nodir/x", "a.txt"},
     2,
     "kelsor: nodir/x: cannot be written: No such file or directory\n"
     "kelsor: dry run: 0 would be converted, 0 refused, 1 failed; the inputs were not converted\n"},
    {"StandardInputBothListAndInput",
     {},
     {"--files-from=-", "-"},
     64,
     "kelsor: standard input is read once: as one list of names or table of codes, or as an input\n" + hint},
    // A pipe cannot be looked at without being taken: standard input is
    // converted whatever it holds.
    {"StandardInputWithANulConverted",
     {},
     {"-"},
     0,
     summary(1, 0, 0),
     wide("a") + nul + wide("b"),
     {},
     {.stdin_data = "a" + nul + "b"}},
    // A skipped binary input is no failure: -q leaves it untold.
    {"QuietSkipsABinaryInputUntold",
     {{"A.TXT", "a"}, {"B.TXT", nul}},
     {"-q", "A.TXT", "B.TXT"},
     0,
     "",
     "",
     {{"A.NEW", wide("a")}}},
    {"DryRunReadsTheFirstBytesForANul",
     {{"B.TXT", nul}},
     {"-n", "B.TXT"},
     0,
     "kelsor: B.TXT: skipped: binary file\n"
     "kelsor: dry run: 0 would be converted, 1 skipped as binary, 0 refused, 0 failed; the inputs were not "
     "converted\n"},
};

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, AsAUserExpects) {
  const OptionCase& c = GetParam();
  Sandbox box;
  for (const auto& [name, bytes] : c.files) box.write(name, bytes);
  const auto r = box.run(c.args, c.options);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, c.out);
  for (const auto& [name, bytes] : c.files) EXPECT_EQ(box.read(name), bytes) << name;
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(box.dir())) {
    const std::string rel = fs::relative(e.path(), box.dir()).string();
    const bool input = std::any_of(c.files.begin(), c.files.end(), [&](const auto& f) { return f.first == rel; });
    if (e.is_regular_file() && !input) made.push_back(rel);
  }
  std::sort(made.begin(), made.end());
  std::vector<std::string> expected;
  for (const auto& [name, bytes] : c.outputs) {
    expected.push_back(name);
    EXPECT_EQ(box.read(name), bytes) << name;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(made, expected) << "the files the run made";
}

INSTANTIATE_TEST_SUITE_P(Posix, Options, testing::ValuesIn(option_cases),
                         [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// How a run converts its inputs: several small ones at once on workers, or
// one at a time on the calling thread, as named temporary outputs ask.
struct RunMode {
  const char* name;
  RunOptions options;
};
const RunMode run_modes[] = {
    {"on workers", {}},
    {"one at a time", {.environment = {{"KELSOR_TEMPORARY", "named"}}}},
};

// An output that is complete but cannot take its name (too long for the
// system) fails with the system's reason, and the folders made for it go
// again: a failed run leaves none of its own, empty.
TEST(OptionInterface, OutputThatCannotTakeItsNameLeavesNoFolderMade) {
  const std::string name(253, 'b');  // with .NEW, longer than a name may be
  for (const RunMode& mode : run_modes) {
    SCOPED_TRACE(mode.name);
    Sandbox box;
    box.write(name, "x");
    box.write("A.TXT", "a");
    const auto r = box.run({"-d", "newdir/sub", "A.TXT", name}, mode.options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelsor: newdir/sub/" + name + ".NEW: cannot be written: File name too long\n" + summary(1, 0, 1));
    EXPECT_EQ(box.read("newdir/sub/A.NEW"), wide("a"));  // the folders an earlier output went into stay
    const auto alone = box.run({"-d", "other/sub", name}, mode.options);
    EXPECT_EQ(alone.status, 2);
    EXPECT_FALSE(fs::exists(box.path("other")));
    // Made one at a time below the folder -d names, and gone again, deepest first.
    box.write("tree/s1/s2/" + name, "x");
    const auto below = box.run({"-r", "-d", "mirror", "tree"}, mode.options);
    EXPECT_EQ(below.status, 2);
    EXPECT_FALSE(fs::exists(box.path("mirror")));
  }
}

// A tmpfs of 64 KiB mounted for one test (as root), and gone after it.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A full disk and a file-size limit each fail an output with the system's
// reason, in the serial loop and in the block pipeline (2 MiB), and nothing
// of it is left. A small file on tmpfs is no sparse file.
TEST(OptionInterface, WriteFailuresTellTheSystemsReason) {
  for (const RunMode& mode : run_modes) {
    SCOPED_TRACE(mode.name);
    Sandbox box;
    const SmallFileSystem small(box.path("small"));
    if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
    box.write("A.TXT", std::string(std::size_t{100} * 1024, 'a'));
    box.write("B.TXT", std::string(std::size_t{2} << 20, 'b'));
    box.write("C.TXT", "c");
    auto r = box.run({"-d", "small", "A.TXT", "B.TXT", "C.TXT"}, mode.options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "kelsor: small/A.NEW: cannot be written: No space left on device\n"
              "kelsor: small/B.NEW: cannot be written: No space left on device\n" +
                  summary(1, 0, 2));
    EXPECT_EQ(box.list("small"), std::vector<std::string>{"C.NEW"});

    box.write("small/D.TXT", "d");
    r = box.run({"-d", "out", "small/D.TXT"}, mode.options);
    EXPECT_EQ(r.err, summary(1, 0, 0));
    EXPECT_EQ(box.read("out/D.NEW"), wide("d"));

    RunOptions limited = mode.options;
    limited.file_size_limit = 64 * 1024;
    r = box.run({"-d", "out", "A.TXT", "B.TXT", "C.TXT"}, limited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "kelsor: out/A.NEW: cannot be written: File too large\n"
              "kelsor: out/B.NEW: cannot be written: File too large\n" +
                  summary(1, 0, 2));
  }
}

// An input whose first 64 KiB hold a NUL byte is skipped, and only such an
// input: nothing is written for it, and it fails nothing.
TEST(BinaryInputs, ANulInTheFirst64KiBSkipsTheInput) {
  const std::size_t kib64 = std::size_t{64} * 1024;
  struct Case {
    std::string name;  // the input's base, with .TXT; .NEW for its output
    std::string bytes;
    std::optional<std::string> output;  // none when skipped
  };
  const Case cases[] = {
      {"A", nul + "abc", std::nullopt},
      {"B", std::string(kib64 - 1, 'b') + nul, std::nullopt},
      {"C", std::string(kib64, 'c') + nul, wide(std::string(kib64, 'c')) + nul},
      {"D", "", ""},
      {"E", "e", wide("e")},
  };
  for (const RunMode& mode : run_modes) {
    SCOPED_TRACE(mode.name);
    Sandbox box;
    std::string err;
    std::vector<std::string> files;
    for (const Case& c : cases) {
      box.write(c.name + ".TXT", c.bytes);
      files.push_back(c.name + ".TXT");
      if (c.output) files.push_back(c.name + ".NEW");
      err += "kelsor: " + c.name +
             ".TXT: " + (c.output ? "converted into " + c.name + ".NEW\n" : "skipped: binary file\n");
    }
    const auto r = box.run({"-v", "?.TXT"}, mode.options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, err + "kelsor: 3 converted, 2 skipped as binary, 0 refused, 0 failed, 0 missed codes\n");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(box.list(), files) << "the outputs, and nothing else";
    for (const Case& c : cases) {
      if (c.output) {
        EXPECT_TRUE(box.read(c.name + ".NEW") == *c.output) << c.name << ".NEW";
      }
    }
  }
}

// An input with holes reads back as NUL bytes past its text, as many as
// the file says it holds: it is binary wherever its first hole is, and is
// converted only when asked. A NUL past the first 64 KiB of a file without
// holes converts as ever (above).
TEST(BinaryInputs, ASparseInputIsBinary) {
  const std::size_t text_bytes = std::size_t{70} * 1024;
  const std::uintmax_t size = std::uintmax_t{8} << 20;
  for (const RunMode& mode : run_modes) {
    SCOPED_TRACE(mode.name);
    Sandbox box;
    box.write("S.TXT", std::string(text_bytes, 's'));
    fs::resize_file(box.path("S.TXT"), size);
    {
      const int fd = ::open(box.path("S.TXT").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
      ::close(fd);
      if (hole < 0 || static_cast<std::uintmax_t>(hole) == size) GTEST_SKIP() << "this file system keeps no holes";
    }
    box.write("T.TXT", "t");
    auto r = box.run({"--", "S.TXT", "T.TXT"}, mode.options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "kelsor: S.TXT: skipped: binary file\n"
              "kelsor: 1 converted, 1 skipped as binary, 0 refused, 0 failed, 0 missed codes\n");
    EXPECT_FALSE(box.exists("S.NEW"));
    EXPECT_EQ(box.read("T.NEW"), wide("t"));

    r = box.run({"--binary", "S.TXT"}, mode.options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, summary(1, 0, 0));
    EXPECT_EQ(fs::file_size(box.path("S.NEW")), 2 * text_bytes + (size - text_bytes));
  }
}

// Among the many small files of a tree a binary one is skipped, whichever
// path converts it: before its output's name is looked at (a read-only file
// there is no refusal), and with no folder made for it. --binary converts it
// as any other.
TEST(BinaryInputs, SkippedAmongManyInATreeUnlessAsked) {
  for (const RunMode& mode : run_modes) {
    SCOPED_TRACE(mode.name);
    Sandbox box;
    for (int i = 0; i < 40; ++i) box.write("docs/F" + std::to_string(100 + i).substr(1) + ".TXT", "f");
    box.write("docs/F10.TXT", nul + "bin");
    box.write("docs/F20.TXT", "GIF89a" + nul);
    box.write("docs/pics/photo.jpg", "\xFF\xD8\xFF\xE0" + nul + "\x10JFIF" + nul);
    box.write("out/F20.NEW", "precious");
    fs::permissions(box.path("out/F20.NEW"), fs::perms::owner_read);
    auto r = box.run({"-r", "-d", "out", "docs"}, mode.options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "kelsor: docs/F10.TXT: skipped: binary file\n"
              "kelsor: docs/F20.TXT: skipped: binary file\n"
              "kelsor: docs/pics/photo.jpg: skipped: binary file\n"
              "kelsor: 38 converted, 3 skipped as binary, 0 refused, 0 failed, 0 missed codes\n");
    EXPECT_EQ(box.read("out/F39.NEW"), wide("f"));
    EXPECT_EQ(box.read("out/F20.NEW"), "precious");
    EXPECT_FALSE(box.exists("out/F10.NEW"));
    EXPECT_FALSE(box.exists("out/pics"));
    EXPECT_EQ(box.list("out").size(), 39u) << "38 outputs and F20.NEW, nothing else";

    r = box.run({"--binary", "-r", "-d", "out", "docs"}, mode.options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelsor: out/F20.NEW: not written: a read-only file stands at this name\n" + summary(40, 1, 0));
    EXPECT_TRUE(box.read("out/F10.NEW") == nul + wide("bin"));
    EXPECT_TRUE(box.exists("out/pics/photo.NEW"));
  }
}

// However -d spells the output folder, a second run over the tree takes
// none of the first run's outputs as inputs.
TEST(OptionInterface, TreeRunAgainLeavesOutTheOutputFolderHoweverNamed) {
  for (const std::string spelling : {"self/out", "./self//out/", "to-out"}) {
    SCOPED_TRACE(spelling);
    Sandbox box;
    box.write("self/A.TXT", "a");
    box.write("self/sub/B.TXT", "b");
    ASSERT_EQ(box.run({"-r", "-s", "utf", "-d", "self/out", "self"}).status, 0);
    fs::create_directory_symlink("self/out", box.path("to-out"));
    const auto r = box.run({"-r", "-s", "utf", "-d", spelling, "self"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, summary(2, 0, 0));
    EXPECT_EQ(box.read("self/out/A.utf"), wide("a"));
    EXPECT_EQ(box.read("self/out/sub/B.utf"), wide("b"));
    EXPECT_FALSE(box.exists("self/out/out"));
  }
}

TEST(OptionInterface, HelpAndVersionOnStandardOutput) {
  Sandbox box;
  auto r = box.run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Usage: kelsor [OPTION]... [FILE]...\n")) << r.out;
  EXPECT_NE(r.out.find("--recursive"), std::string::npos);
  // After an operand --help is still read as an option, and makes no file.
  const auto late = box.run({"A.TXT", "--help"});
  EXPECT_EQ(late.status, 0);
  EXPECT_EQ(late.out, r.out);
  EXPECT_EQ(box.list(), std::vector<std::string>{});
  // It ends with examples: a mirror of a tree, a pipe, and find with xargs.
  EXPECT_TRUE(
      r.out.ends_with("Examples:\n"
                      "  kelsor -r -t utf-8 --eol=lf -s txt -p -d mirror archive\n"
                      "  unzip -p docs.zip CHAPTER1.TXT | kelsor -t utf-8 - | less\n"
                      "  find archive -name '*.TXT' -print0 | xargs -0 kelsor -d out\n"))
      << r.out;
  // Options are read in order: -h ends the run before a later one is looked at.
  const auto h = box.run({"-h", "--bogus"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.out, r.out);
  r = box.run({"-V"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "kelsor " KELSOR_VERSION
            "\nThe classic command line is that of KELSOR Version 2.1  05/17/1993.\nContact: " KELSOR_CONTACT "\n");
}

TEST(OptionInterface, ReadOnlyInputsConvertAgainAndAgain) {
  // The classic interface refuses a read-only input; this one reads only,
  // and its outputs are the owner's to replace on the next run.
  Sandbox box;
  box.write("A.TXT", "a");
  box.write("B.TXT", "b");
  fs::permissions(box.path("A.TXT"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(box.path("B.TXT"), fs::perms::owner_read);
  for (int run = 0; run < 2; ++run) {
    const auto r = box.run({"-q", "-d", "out", "A.TXT", "B.TXT"}, {.unprivileged = true});
    EXPECT_EQ(r.status, 0) << "run " << run;
    EXPECT_EQ(r.err, "") << "run " << run;
  }
  EXPECT_EQ(box.read("out/A.NEW"), wide("a"));
  EXPECT_EQ(fs::status(box.path("out/A.NEW")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(fs::status(box.path("out/B.NEW")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A refused output's message names what stands at its name.
TEST(OptionInterface, RefusedOutputsNameWhatStandsThere) {
  Sandbox box;
  for (const char* name : {"A", "B", "C", "D", "E"}) box.write(std::string(name) + ".TXT", name);
  fs::create_symlink("A.TXT", box.path("A.NEW"));
  ASSERT_EQ(::mkfifo(box.path("B.NEW").c_str(), 0644), 0);
  box.mkdir("C.NEW");
  fs::create_hard_link(box.path("D.TXT"), box.path("D.NEW"));
  const bool root = ::geteuid() == 0;  // only root makes a device
  if (root) {
    ASSERT_EQ(::mknod(box.path("E.NEW").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  const auto r = box.run({"--", "?.TXT"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("kelsor: A.NEW: not written: a symbolic link stands at this name\n"
                               "kelsor: B.NEW: not written: a FIFO stands at this name\n"
                               "kelsor: C.NEW: not written: a folder stands at this name\n"
                               "kelsor: D.NEW: not written: the input itself stands at this name\n") +
                       (root ? "kelsor: E.NEW: not written: a device stands at this name\n" + summary(0, 5, 0)
                             : summary(1, 4, 0)));
}

TEST(OptionInterface, ReadOnlyOutputLeftAsItIsForRootToo) {
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "as an ordinary user" : "as whoever runs the test, root in CI");
    Sandbox box;
    box.write("A.TXT", "a");
    box.write("A.NEW", "old");
    fs::permissions(box.path("A.NEW"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto r = box.run({"--", "A.TXT"}, {.unprivileged = unprivileged});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kelsor: A.NEW: not written: a read-only file stands at this name\n" + summary(0, 1, 0));
    EXPECT_EQ(box.read("A.NEW"), "old");
    EXPECT_EQ(box.list(), (std::vector<std::string>{"A.NEW", "A.TXT"}));
  }
}

// -o names a file whose folder must stand: a missing one is not made, and
// the system's reason is told.
TEST(OptionInterface, OutputInAMissingFolderMakesNothing) {
  Sandbox box;
  box.write("A.TXT", "a");
  const auto r = box.run({"-o", "missing/R.TXT", "A.TXT"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kelsor: missing/R.TXT: cannot be written: No such file or directory\n" + summary(0, 0, 1));
  EXPECT_EQ(box.list(), std::vector<std::string>{"A.TXT"});
}

// A descriptor of a file of the test's whose offset stands at `offset`,
// given to a run as its standard input: the offset is shared with it.
class OpenAt {
 public:
  OpenAt(const fs::path& path, off_t offset) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0 || ::lseek(fd_, offset, SEEK_SET) != offset) throw std::runtime_error("cannot open " + path.string());
  }
  ~OpenAt() { ::close(fd_); }
  OpenAt(const OpenAt&) = delete;
  OpenAt& operator=(const OpenAt&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] off_t offset() const { return ::lseek(fd_, 0, SEEK_CUR); }

 private:
  int fd_;
};

// As `{ read -r x; kelsor -c -; } < FILE` and `{ kelsor -c - >/dev/null; cat; } < FILE`
// expect: read from where the offset stands, and left just after what was read.
TEST(StandardInput, RegularFileReadFromItsOffsetAndLeftJustAfterIt) {
  struct Case {
    const char* name;
    std::string text;
    off_t start;
  };
  const Case cases[] = {{"after its first line", "L1\nL2\nL3\n", 3},
                        {"on threads", std::string(std::size_t{3} << 20, 'x') + "\\bf{end}", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.write("IN.TXT", c.text);
    box.write("REST.TXT", c.text.substr(static_cast<std::size_t>(c.start)));
    ASSERT_EQ(box.run({"-q", "-o", "REST.OUT", "REST.TXT"}).status, 0);
    const OpenAt in(box.path("IN.TXT"), c.start);
    const RunResult r = box.run({"-q", "-o", "IN.OUT", "-"}, {.stdin_fd = in.fd()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string out = box.read("IN.OUT");
    const std::string rest = box.read("REST.OUT");
    EXPECT_TRUE(out == rest) << out.size() << " bytes, not " << rest.size();
    EXPECT_EQ(in.offset(), static_cast<off_t>(c.text.size()));
    // A dry run reads nothing, and leaves the offset where it stood.
    const OpenAt unread(box.path("IN.TXT"), c.start);
    EXPECT_EQ(box.run({"-n", "-q", "-"}, {.stdin_fd = unread.fd()}).status, 0);
    EXPECT_EQ(unread.offset(), c.start);
  }
}

// A read that fails says the system's reason; one that finds the input
// changed says so.
TEST(StandardInput, ThatCannotBeReadToldWithTheSystemsReason) {
  Sandbox box;
  box.mkdir("FOLDER");
  const int folder = ::open(box.path("FOLDER").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const RunResult r = box.run({"-c", "-"}, {.stdin_fd = folder});
  ::close(folder);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "kelsor: standard input: cannot be read: Is a directory\n"
            "kelsor: 0 converted, 0 refused, 1 failed, 0 missed codes\n");
}

TEST(StandardInput, SecondDashReadsOnFromTheEndOfTheFirst) {
  Sandbox box;
  box.write("A.TXT", "a");
  box.write("B.TXT", "b");
  box.write("C.TXT", "c");
  const OpenAt in(box.path("C.TXT"), 0);
  const auto r = box.run({"-q", "-d", "o", "A.TXT", "-", "B.TXT", "-"}, {.stdin_fd = in.fd()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, wide("c"));
  EXPECT_EQ(box.read("o/A.NEW"), wide("a"));
  EXPECT_EQ(box.read("o/B.NEW"), wide("b"));
  EXPECT_EQ(in.offset(), 1);
}

// As `kelsor -c S.TXT >> S.TXT`: the input that is standard output is
// refused before anything is written, by name or on standard input, and no
// other input's output is written into it.
TEST(StandardOutput, ThatIsAnInputIsRefused) {
  Sandbox box;
  box.write("S.TXT", "some text");
  box.write("T.TXT", "t");
  for (const bool from_stdin : {false, true}) {
    SCOPED_TRACE(from_stdin ? "standard input" : "by name");
    const OpenAt in(box.path("S.TXT"), 0);
    const auto r = box.run({"-c", from_stdin ? "-" : "S.TXT", "T.TXT"},
                           {.stdout_to = box.path("S.TXT").string(), .stdin_fd = in.fd()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("kelsor: ") + (from_stdin ? "standard input" : "S.TXT") +
                         ": input file is output file\n"
                         "kelsor: T.TXT: not converted: standard output is another input of this run\n" +
                         summary(0, 2, 0));
    EXPECT_EQ(box.read("S.TXT"), "some text");
  }
}

// A large input is read in blocks on threads: its findings are those of the
// same text read at once, escapes cut at block ends included, and nothing
// at all is written beside it.
TEST(OptionInterface, CheckOfALargeInputCountsAsASmallOne) {
  // 37 bytes, so that escapes fall across every block boundary in turn.
  const std::string chunk = "text \\\xD7\xD6=99. more\r\n\\\xD7\xD6=5.\\\xD7\xD6=77.xyz\r\n";
  ASSERT_EQ(chunk.size(), 37U);
  const std::size_t repeats = (std::size_t{6} << 20) / chunk.size();
  std::string big;
  big.reserve(chunk.size() * repeats + 8);
  big += "first\r\n";
  for (std::size_t i = 0; i < repeats; ++i) big += chunk;
  Sandbox box;
  box.write("docs/BIG.TXT", big);
  const auto r = box.run({"--check", "docs/BIG.TXT"});
  EXPECT_EQ(r.status, 1);
  const std::string n = std::to_string(repeats);
  EXPECT_EQ(r.out, "docs/BIG.TXT\t5\t" + n + "\t3\ndocs/BIG.TXT\t99\t" + n + "\t2\n");
  EXPECT_EQ(r.err,
            "kelsor: 1 checked, 0 refused, 0 failed, " + std::to_string(2 * repeats) + " missed codes (2 distinct)\n");
  EXPECT_EQ(box.list(), std::vector<std::string>{"docs"});
  EXPECT_EQ(box.list("docs"), std::vector<std::string>{"BIG.TXT"});
}

// A list is read as its names are taken, never whole: /dev/zero is one name
// growing for ever, longer than any path at once; a list of more names than
// memory holds ends the run told, before anything is converted, never in an
// abort.
TEST(OptionInterface, ListsEndlessOrLargerThanMemoryEndTold) {
  if (sanitized) GTEST_SKIP() << "the sanitizers' runtime needs the address space";
  struct Case {
    std::string list;
    rlim_t address_space;
    std::string reason;
  };
  std::string names;
  for (int i = 0; i < 1'000'000; ++i) names += "x\n";
  const Case cases[] = {
      {"/dev/zero", 500'000'000,
       "a name in it is longer than the longest path (" + std::to_string(PATH_MAX) + " bytes)"},
      {"names.lst", 64'000'000, "not enough memory for the names in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Sandbox box;
    box.write("names.lst", names);
    box.write("x", "x");
    const auto r = box.run({"--files-from=" + c.list, "-d", "out"}, {.address_space_limit = c.address_space});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kelsor: " + c.list + ": cannot read this list: " + c.reason + "\n");
    EXPECT_FALSE(box.exists("out"));
  }
  // Memory was what the long list lacked: a short one converts under the same limit.
  Sandbox box;
  box.write("names.lst", "x\n");
  box.write("x", "x");
  const auto r = box.run({"-q", "--files-from=names.lst", "-d", "out"}, {.address_space_limit = 64'000'000});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(box.read("out/x.NEW"), wide("x"));
}

// A name that stands but cannot be opened is told as such, never matched
// as a pattern or taken for a folder that cannot be read.
TEST(OptionInterface, NameThatStandsButCannotBeOpened) {
  Sandbox box;
  box.write("xa.txt", "a");
  fs::create_symlink("nowhere", box.path("x?.txt"));
  box.write("locked/b.txt", "b");
  fs::permissions(box.path("locked"), fs::perms::none);
  const auto r = box.run({"-d", "out", "x?.txt", "locked/b.txt"}, {.unprivileged = true});
  fs::permissions(box.path("locked"), fs::perms::owner_all);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelsor: x?.txt: cannot open: No such file or directory\n"
            "kelsor: locked/b.txt: cannot open: Permission denied\n" +
                summary(0, 2, 0));
  EXPECT_FALSE(fs::exists(box.path("out")));
}

// Standard input is an input of the run too: no output replaces it.
TEST(StandardInput, NoOutputReplacesIt) {
  Sandbox box;
  box.write("A.TXT", "a");
  box.write("out/A.NEW", "readbystandardinput");
  const OpenAt in(box.path("out/A.NEW"), 0);
  const auto r = box.run({"-d", "out", "A.TXT", "-"}, {.stdin_fd = in.fd()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelsor: out/A.NEW: not written: another input of this run stands at this name\n" + summary(1, 1, 0));
  EXPECT_EQ(r.out, wide("readbystandardinput"));
  EXPECT_EQ(box.read("out/A.NEW"), "readbystandardinput");
}

// As `kelsor -c big.txt | head -1`: once the reader has gone, the run ends at
// once, saying nothing, with the status a shell gives a writer that SIGPIPE
// ended (though no signal ends it), and converts nothing more.
TEST(StandardOutput, ReaderGoneEndsTheRunQuietlyWith141) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"one after another", {"-v", "-c", "A.TXT", "B.TXT"}},
      {"on threads", {"-v", "-t", "utf-8", "-c", "BIG.TXT", "B.TXT"}},
      {"before a file output", {"-v", "-d", "out", "-", "B.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.write("A.TXT", "a");
    box.write("B.TXT", "b");
    box.write("BIG.TXT", std::string(std::size_t{3} << 20, 'x'));
    const OpenAt in(box.path("A.TXT"), 0);
    const auto r = box.run(c.args, {.stdout_closed_early = true, .stdin_fd = in.fd()});
    EXPECT_EQ(r.status, 141);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> files;
    for (const auto& [rel, state] : kelsor::test::snapshot(box)) {
      if (state.starts_with("file ")) files.push_back(rel);
    }
    EXPECT_EQ(files, (std::vector<std::string>{"A.TXT", "B.TXT", "BIG.TXT"}));
  }
}

TEST(OptionInterface, EveryFolderThatCannotBeListedIsToldWithItsReason) {
  Sandbox box;
  box.write("docs/A.TXT", "a");
  box.write("docs/x/X.TXT", "x");
  box.write("docs/y/B.TXT", "b");
  box.write("docs/z/Z.TXT", "z");
  box.write("P/P.TXT", "p");
  box.write("Q/Q.TXT", "q");
  for (const char* shut : {"docs/x", "docs/z", "P", "Q"}) fs::permissions(box.path(shut), fs::perms::none);
  const auto r = box.run({"-r", "-d", "out", "docs", "P/*.TXT", "Q"}, {.unprivileged = true});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "kelsor: docs/x/: cannot read this folder: Permission denied\n"
            "kelsor: docs/z/: cannot read this folder: Permission denied\n"
            "kelsor: P/: cannot read this folder: Permission denied\n"
            "kelsor: Q/: cannot read this folder: Permission denied\n" +
                summary(2, 0, 4));
  EXPECT_EQ(box.read("out/A.NEW"), wide("a"));
  EXPECT_EQ(box.read("out/y/B.NEW"), wide("b"));
  // A folder that cannot be entered is a folder all the same.
  const auto without_r = box.run({"-d", "out", "Q"}, {.unprivileged = true});
  EXPECT_EQ(without_r.status, 1);
  EXPECT_EQ(without_r.err, "kelsor: Q: is a folder (-r converts the files in it)\n" + summary(0, 1, 0));
}

// A chain of folders below `top`, each in the one before, made and reached
// through descriptors whatever the length of their paths.
class FolderChain {
 public:
  FolderChain(const fs::path& top, const std::vector<std::string>& names) {
    fds_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : names) {
      if (fds_.back() < 0 || ::mkdirat(fds_.back(), name.c_str(), 0755) != 0) throw std::runtime_error("mkdirat");
      fds_.push_back(::openat(fds_.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (fds_.back() < 0) throw std::runtime_error("openat");
  }
  ~FolderChain() {
    for (const int fd : fds_) ::close(fd);
  }
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;

  // In the folder `depth` deep (0: `top`).
  void write(std::size_t depth, const std::string& name, const std::string& bytes) const {
    const int fd = ::openat(fds_.at(depth), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + name);
  }
  void mkdir(std::size_t depth, const std::string& name) const {
    if (::mkdirat(fds_.at(depth), name.c_str(), 0755) != 0) throw std::runtime_error("mkdirat");
  }
  void chmod(std::size_t depth, const std::string& name, mode_t mode) const {
    if (::fchmodat(fds_.at(depth), name.c_str(), mode, 0) != 0) throw std::runtime_error("fchmodat");
  }
  void symlink(std::size_t depth, const std::string& target, const std::string& name) const {
    if (::symlinkat(target.c_str(), fds_.at(depth), name.c_str()) != 0) throw std::runtime_error("symlinkat");
  }

 private:
  std::vector<int> fds_;
};

// The file `rel` below `top`, reached a folder at a time, whatever the
// length of its path.
std::string read_below(const fs::path& top, const std::string& rel) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t at = 0; fd >= 0;) {
    const std::size_t slash = rel.find('/', at);
    const int next = ::openat(fd, rel.substr(at, slash - at).c_str(), O_RDONLY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  if (fd < 0) return "<missing " + rel.substr(rel.rfind('/') + 1) + ">";
  std::string bytes = kelsor::test::read_fd(fd);
  ::close(fd);
  return bytes;
}

// A tree deeper than the system's longest path: the walk reaches each folder
// from the one above it, and each input and output is opened one folder at a
// time, so no path is too long: every input is converted, at every depth,
// and the link, not followed, is counted.
TEST(OptionInterface, TreeDeeperThanTheLongestPathDropsNothingUntold) {
  Sandbox box;
  box.write("A.TXT", "a");
  box.write("B.TXT", "b");
  box.mkdir("T");
  std::vector<std::string> names;
  std::vector<std::string> paths = {"T/"};  // of each folder of the chain, with its separator
  for (int i = 0; i < 200; ++i) {
    names.push_back("D" + std::string(18 - std::to_string(i).size(), '0') + std::to_string(i) + "d");
    paths.push_back(paths.back() + names.back() + "/");
  }
  ASSERT_EQ(names.front().size(), 20u);
  const FolderChain chain(box.path("T"), names);
  // The deepest folder that can be listed, and one beside the first that cannot.
  std::size_t deepest = 0;
  while (paths[deepest + 1].size() < PATH_MAX) ++deepest;
  ASSERT_LT(deepest, 199u) << "the tree is not deeper than the longest path";
  const std::string other = std::string(20, 'E');
  chain.mkdir(deepest, other);
  const std::string long_name = std::string(40, 'G') + ".TXT";
  const std::string long_link = std::string(40, 'L') + ".TXT";
  for (const std::size_t depth : {std::size_t{0}, std::size_t{100}, deepest, std::size_t{199}}) {
    chain.write(depth, "F.TXT", "f" + std::to_string(depth));
  }
  chain.write(deepest, long_name, "g");
  chain.symlink(deepest, "F.TXT", long_link);
  ASSERT_GE(paths[deepest].size() + long_name.size(), std::size_t{PATH_MAX});

  // The dry run says what the run then does.
  const auto dry = box.run({"-n", "-r", "A.TXT", "T", "B.TXT"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_TRUE(
      dry.err.ends_with("kelsor: dry run: 7 would be converted, 1 link not followed, 0 refused, 0 failed; the inputs "
                        "were not converted\n"))
      << dry.err.substr(0, 2000);
  const auto r = box.run({"-r", "A.TXT", "T", "B.TXT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "kelsor: 7 converted, 1 link not followed, 0 refused, 0 failed, 0 missed codes\n");
  EXPECT_EQ(box.read("A.NEW"), wide("a"));
  EXPECT_EQ(box.read("B.NEW"), wide("b"));
  for (const std::size_t depth : {std::size_t{0}, std::size_t{100}, deepest, std::size_t{199}}) {
    EXPECT_EQ(read_below(box.dir(), paths[depth].substr(2) + "F.NEW"), wide("f" + std::to_string(depth))) << depth;
  }
  EXPECT_EQ(read_below(box.dir(), paths[deepest].substr(2) + std::string(40, 'G') + ".NEW"), wide("g"));
}

// An output whose folder's path the system takes, but not its own: what
// stands at its name is looked at all the same, and a read-only file there
// is left alone.
TEST(OptionInterface, ReadOnlyOutputPastTheLongestPathLeftAlone) {
  Sandbox box;
  std::vector<std::string> names;
  std::string dirs;  // the input's folders under T, with their separators
  while (2 + dirs.size() + 21 + std::string("F.TXT").size() < PATH_MAX) {
    names.push_back("D" + std::string(18 - std::to_string(names.size()).size(), '0') + std::to_string(names.size()) +
                    "d");
    dirs += names.back() + "/";
  }
  // out/PAD/ and the input's folders: a folder one short of the longest
  // path, and its F.NEW past it.
  const std::string out = "out/" + std::string(PATH_MAX - 2 - dirs.size() - 5, 'p') + "/";
  ASSERT_EQ(out.size() + dirs.size(), std::size_t{PATH_MAX} - 2);
  box.mkdir("T");
  box.mkdir(out);
  const FolderChain in(box.path("T"), names);
  const FolderChain earlier(box.path(out), names);
  in.write(names.size(), "F.TXT", "new");
  earlier.write(names.size(), "F.NEW", "precious");
  const std::string output = dirs + "F.NEW";
  ASSERT_GE(out.size() + output.size(), std::size_t{PATH_MAX}) << "the output's path is not too long";
  earlier.chmod(names.size(), "F.NEW", 0444);
  const auto r = box.run({"-r", "-d", out, "T"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelsor: " + out + output + ": not written: a read-only file stands at this name\n" + summary(0, 1, 0));
  EXPECT_EQ(read_below(box.dir(), out + output), "precious");
}

TEST(OptionInterface, PreserveGivesTheInputsModificationTime) {
  Sandbox box;
  box.write("A.TXT", "a");
  box.write("B.TXT", "b");
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(box.path("A.TXT"), past);
  fs::last_write_time(box.path("B.TXT"), past);
  auto r = box.run({"-q", "-p", "A.TXT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fs::last_write_time(box.path("A.NEW")), past);
  r = box.run({"-q", "B.TXT"});
  EXPECT_NE(fs::last_write_time(box.path("B.NEW")), past) << "without -p the output is new";
}

TEST(OptionInterface, ManyOperandsFromFindAndXargs) {
  // The way a tree is handed over by find | xargs: every file converted, and
  // each clash named.
  Sandbox box;
  box.write("docs/A.TXT", "1");
  box.write("docs/sub/A.TXT", "2");
  box.write("docs/sub/B.TXT", "3");
  const std::string program = (box.dir().parent_path() / ".bin" / "kelsor").string();
  const std::string script = "cd '" + box.dir().string() +
                             "' && find docs -name '*.TXT' -print0 | sort -z | xargs -0 '" + program +
                             "' -d out 2> err.log";
  const int status = std::system(script.c_str());  // NOLINT(cert-env33-c): the pipe a user would type
  const std::string err = box.read("err.log");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 123) << "xargs says 123 when kelsor said 1";
  fs::remove(box.path("err.log"));
  EXPECT_EQ(err,
            "kelsor: docs/sub/A.TXT: not converted: its output out/A.NEW comes from an earlier "
            "input\n" +
                summary(2, 1, 0));
  EXPECT_EQ(box.read("out/A.NEW"), wide("1"));
  EXPECT_EQ(box.read("out/B.NEW"), wide("3"));
}

// On a terminal, a run that lasts more than a second shows one live progress
// line, cleared before the summary; --no-progress, or stderr that is no
// terminal (every other test here), shows none.
TEST(OptionInterface, ProgressLineOnATerminal) {
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "shown" : "--no-progress");
    Sandbox box;
    // Many missed codes: their messages fill the terminal's buffer, which the
    // test leaves unread for a while, so the run lasts long enough.
    const std::size_t mib = std::size_t{1} << 20;
    std::string input(mib, 'x');
    while (input.size() < 3 * mib) input += hz99;
    box.write("H.TXT", input);
    std::vector<std::string> args = {"-d", "OUT", "H.TXT"};
    if (!wanted) args.insert(args.begin(), "--no-progress");
    auto running = box.start(args, {.stderr_terminal = true});
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const auto r = running.finish();
    EXPECT_EQ(r.status, 0);
    const std::size_t line = r.err.find("\rkelsor: 0/1 files, ");
    EXPECT_EQ(line != std::string::npos, wanted);
    if (wanted) {
      EXPECT_NE(r.err.find(" MB/s", line), std::string::npos);
      // Cleared before the summary: a carriage return, blanks, another.
      const std::size_t end = r.err.rfind("kelsor: 1 converted");
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(r.err[end - 1], '\r');
      EXPECT_EQ(r.err[end - 2], ' ');
    }
    EXPECT_EQ(box.read("OUT/H.NEW").size(), mib * 2 + (input.size() - mib) / hz99.size() * 2);
  }
}

// With the outputs on standard output, the progress line is drawn only when
// that is a regular file: over a pipe's pager or the terminal it would mix
// with the text.
TEST(OptionInterface, ProgressLineOnlyBesideStandardOutputThatIsAFile) {
  struct Case {
    const char* name;
    std::string stdout_to;  // relative to the sandbox, or absolute
    bool shown;
  };
  for (const Case& c : {Case{"the null device", "/dev/null", false}, Case{"a regular file", "OUT.TXT", true}}) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    const std::size_t mib = std::size_t{1} << 20;
    std::string input(mib, 'x');
    while (input.size() < 3 * mib) input += hz99;
    box.write("H.TXT", input);
    box.write("OUT.TXT", "");
    const std::string to = c.stdout_to.starts_with('/') ? c.stdout_to : box.path(c.stdout_to).string();
    auto running = box.start({"-c", "H.TXT"}, {.stderr_terminal = true, .stdout_to = to});
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const auto r = running.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("\rkelsor: 0/1 files, ") != std::string::npos, c.shown);
    EXPECT_NE(r.err.find("kelsor: 1 converted"), std::string::npos);
  }
}

}  // namespace
