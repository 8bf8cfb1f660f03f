// Scenarios that run the built program in a fresh folder and check its exact
// stderr lines, the files it leaves and their bytes, and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "expected_output.h"
#include "sandbox.h"

namespace {

using kelsor::test::banner;
using kelsor::test::usage;
using kelsor::test::wide;

using kelsor::test::RunOptions;
using kelsor::test::Sandbox;
using kelsor::test::fs::perms;

// Setting permissions this way replaces the whole mode, leaving 0444 with no write bit even for
// the owner. The file can still be read, so a refusal in the tests that use this comes from the
// missing write bits and not from a failed read.
void make_read_only(Sandbox& box, const std::string& rel) {
  kelsor::test::fs::permissions(box.path(rel), perms::owner_read | perms::group_read | perms::others_read);
}

TEST(CommandLine, NoArgumentPrintsUsage) {
  Sandbox box;
  const auto r = box.run({});
  // Status 1 is for a call without arguments. In the classic interface, refused files and patterns
  // without a match still give 0, while failed reads, failed writes and unlistable folders give 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, usage);
  EXPECT_EQ(r.out, "");
}

TEST(CommandLine, ConvertsOneFileIntoTheCurrentDirectory) {
  Sandbox box;
  // One line covers several conversions: the \bf{...} wrapper disappears, letters and digits are
  // widened, the comma becomes the two bytes A3 AC, the single space becomes two, and CR LF passes
  // through unchanged.
  box.write("A.TXT", "\\bf{Hi}, 3\r\n");
  box.write("EMPTY", "");
  auto r = box.run({"A.TXT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner + "Reformating: A.TXT \n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(box.read("A.NEW"), wide("Hi") + "\xA3\xAC  " + wide("3") + "\r\n");
  EXPECT_EQ(box.read("A.TXT"), "\\bf{Hi}, 3\r\n");

  r = box.run({"EMPTY"});
  EXPECT_EQ(r.err, banner + "Reformating: EMPTY \n");
  EXPECT_TRUE(box.exists("EMPTY.NEW"));
  EXPECT_EQ(box.read("EMPTY.NEW"), "");
}

TEST(CommandLine, DirectoryPrefixWithEitherSeparator) {
  // A backslash is accepted as a separator on this host too, and messages repeat the separator as
  // it was typed.
  for (const std::string sep : {"/", "\\"}) {
    SCOPED_TRACE("separator " + sep);
    Sandbox box;
    box.write("DOCS/B.TXT", "b");
    box.write("DOCS/a.txt", "a");
    box.write("DOCS/C.DOC", "c");
    box.write("DOCS/.hidden.TXT", "h");
    box.mkdir("DOCS/SUB.TXT");
    // A link target is resolved from the link's own folder, so this one reaches DOCS/B.TXT and
    // counts as a regular file. The dangling one below reaches nothing and must be passed over
    // silently.
    kelsor::test::fs::create_symlink("B.TXT", box.path("DOCS/link.TXT"));
    kelsor::test::fs::create_symlink("nowhere", box.path("DOCS/dangling.TXT"));

    const auto r = box.run({"DOCS" + sep + "*.TXT"});
    EXPECT_EQ(r.status, 0);
    // Case-insensitive pattern, regular files only, in byte order of names.
    EXPECT_EQ(r.err, banner + "Reformating: DOCS" + sep + "B.TXT \n" + "Reformating: DOCS" + sep + "a.txt \n" +
                         "Reformating: DOCS" + sep + "link.TXT \n");
    // Outputs go to the current folder, not beside their inputs, and keep the case of the input's
    // base: a.txt gives a.NEW. Upper case sorts before lower case here because the order is by
    // byte.
    EXPECT_EQ(box.list(), (std::vector<std::string>{"B.NEW", "DOCS", "a.NEW", "link.NEW"}));
    EXPECT_EQ(box.read("B.NEW"), wide("b"));
    EXPECT_EQ(box.read("a.NEW"), wide("a"));
    EXPECT_EQ(box.read("link.NEW"), wide("b"));
  }
}

TEST(CommandLine, QuestionMarkAndStarDotStar) {
  Sandbox box;
  box.write("D/AB.TXT", "1");
  box.write("D/AC.TXT", "2");
  box.write("D/ABC.TXT", "3");
  box.write("D/NODOT", "4");
  // The lower-case pattern matches upper-case names, and '?' stands for one character: AB and AC
  // fit, ABC is one too long.
  auto r = box.run({"D/a?.txt"});
  EXPECT_EQ(r.err, banner + "Reformating: D/AB.TXT \nReformating: D/AC.TXT \n");
  Sandbox all;
  all.write("D/X.TXT", "1");
  all.write("D/NODOT", "2");
  // As in DOS, *.* also takes a name that has no dot.
  r = all.run({"D/*.*"});
  EXPECT_EQ(r.err, banner + "Reformating: D/NODOT \nReformating: D/X.TXT \n");
}

TEST(CommandLine, OutputDirectory) {
  Sandbox box;
  box.write("A.TXT", "A");
  box.write("B.TXT", "B");
  box.mkdir("OUT");
  // OUT is an existing folder, so it receives an output for each match. A second argument that
  // names no folder selects file mode, where a single output is written.
  auto r = box.run({"*.TXT", "OUT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner + "Reformating: A.TXT \nReformating: B.TXT \n");
  EXPECT_EQ(box.list("OUT"), (std::vector<std::string>{"A.NEW", "B.NEW"}));
  EXPECT_EQ(box.read("OUT/B.NEW"), wide("B"));
  EXPECT_FALSE(box.exists("A.NEW"));

  // Run from elsewhere, with a trailing separator and a backslash prefix.
  box.mkdir("RUN");
  box.mkdir("OUT2");
  // Both arguments are resolved from RUN, so ..\*.TXT reaches the inputs one level up. RUN staying
  // empty shows that no output fell back to the current folder.
  r = box.run({"..\\*.TXT", "../OUT2/"}, RunOptions{.cwd = "RUN"});
  EXPECT_EQ(r.err, banner + "Reformating: ..\\A.TXT \nReformating: ..\\B.TXT \n");
  EXPECT_EQ(box.list("OUT2"), (std::vector<std::string>{"A.NEW", "B.NEW"}));
  EXPECT_EQ(box.list("RUN"), std::vector<std::string>{});
}

TEST(CommandLine, FileModeConvertsTheFirstMatchOnly) {
  Sandbox box;
  box.write("A.TXT", "A");
  box.write("B.TXT", "B");
  box.mkdir("MY.DIR");
  // Whatever extension is typed for the output is replaced: RESULT.TXT gives RESULT.NEW, and
  // PLAIN, with nothing to cut, gains .NEW. For .TXT the base is empty, which leaves .NEW as the
  // whole name.
  struct {
    std::string arg, output;
  } cases[] = {
      {"RESULT.TXT", "RESULT.NEW"},     {"PLAIN", "PLAIN.NEW"},
      {"MY.DIR/R.TXT", "MY.DIR/R.NEW"},  // a dot in a directory name does not cut the base
      {"MY.DIR\\S", "MY.DIR/S.NEW"},    {".TXT", ".NEW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const auto r = box.run({"*.TXT", c.arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner + "Reformating: A.TXT \n");
    EXPECT_EQ(box.read(c.output), wide("A"));
  }
  EXPECT_FALSE(box.exists("A.NEW"));
  // MY.NEW would appear if the argument were cut at the first dot of the whole path, inside
  // MY.DIR.
  EXPECT_FALSE(box.exists("MY.NEW"));

  // A refused first match ends the run all the same.
  box.write("PROG.EXE", "x");
  // The '*' runs across the dot, so PROG* finds PROG.EXE without an extension in the pattern.
  const auto r = box.run({"PROG*", "OTHER"});
  EXPECT_EQ(r.err, banner + "Cannot open: PROG.EXE\n");
  EXPECT_FALSE(box.exists("OTHER.NEW"));
}

TEST(CommandLine, ThreeArgumentsActAsOne) {
  Sandbox box;
  box.write("A.TXT", "A");
  box.mkdir("OUT");
  // With a third argument, OUT is no longer taken as the output folder although it exists: both
  // extra arguments are reported first, then A.NEW is written to the current folder.
  const auto r = box.run({"*.TXT", "OUT", "X"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner + "Ignored: OUT\nIgnored: X\nReformating: A.TXT \n");
  EXPECT_EQ(box.read("A.NEW"), wide("A"));
  EXPECT_EQ(box.list("OUT"), std::vector<std::string>{});
}

TEST(CommandLine, SkipListAndProducedNames) {
  Sandbox box;
  for (const char* n :
       {"A.TXT", "A.NEW", "PROG.EXE", "FOO.H", "FOO.WP", "FOO.16", "FOO.BAK", "FOO.HPP", "FOO.", "README", "low.exe",
        "MAKE.LIB", "LONGPROGRAM.EXE", "A.DOC", "SETUP.OLD.EXE", "NOTES.V2.TXT", "OLD.X.NEW"}) {
    box.write(std::string("DOCS/") + n, "x");
  }
  // Matches are handled in byte order, which decides who gets a shared output name. FOO. comes
  // first and makes FOO.NEW, so FOO.HPP finds it taken. FOO.16 and FOO.H are still told "Cannot
  // open", so the extension is screened before the produced name is checked. That screening looks
  // at the last extension (SETUP.OLD.EXE is refused), while the output base ends at the first dot
  // (NOTES.V2.TXT gives NOTES.NEW).
  const auto r = box.run({"DOCS/*.*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner +
                       "Reformating: DOCS/A.DOC \n"
                       "Cannot overwrite: DOCS/A.NEW\n"
                       "File: A.NEW has existed.\n"
                       "Reformating: DOCS/FOO. \n"
                       "Cannot open: DOCS/FOO.16\n"
                       "Cannot open: DOCS/FOO.BAK\n"
                       "Cannot open: DOCS/FOO.H\n"
                       "File: FOO.NEW has existed.\n"
                       "Cannot open: DOCS/FOO.WP\n"
                       "Cannot open: DOCS/LONGPROGRAM.EXE\n"
                       "Cannot open: DOCS/MAKE.LIB\n"
                       "Reformating: DOCS/NOTES.V2.TXT \n"
                       "Cannot overwrite: DOCS/OLD.X.NEW\n"
                       "Cannot open: DOCS/PROG.EXE\n"
                       "Reformating: DOCS/README \n"
                       "Cannot open: DOCS/SETUP.OLD.EXE\n"
                       "Cannot open: DOCS/low.exe\n");
  EXPECT_EQ(box.list(), (std::vector<std::string>{"A.NEW", "DOCS", "FOO.NEW", "NOTES.NEW", "README.NEW"}));
}

TEST(CommandLine, OutputOfThisRunMetLater) {
  // The folder is read once, so outputs written into it are not met as
  // matches; an A.NEW that was there before is refused.
  Sandbox box;
  box.write("A.TXT", "A");
  auto r = box.run({"*.*"});
  EXPECT_EQ(r.err, banner + "Reformating: A.TXT \n");
  // A.NEW is refused as an input, yet A.TXT may still replace it as an output: only names produced
  // during the same run count as already existing.
  r = box.run({"*.*"});
  EXPECT_EQ(r.err, banner + "Cannot overwrite: A.NEW\nReformating: A.TXT \n");
}

// Read-only by its mode for every user: root, who may write anything, too.
const char* const as_who[] = {"as whoever runs the test, root in CI", "as an ordinary user"};

TEST(CommandLine, ReadOnlyInputIsRefused) {
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(as_who[unprivileged ? 1 : 0]);
    Sandbox box;
    box.write("A.TXT", "A");
    make_read_only(box, "A.TXT");
    const auto r = box.run({"A.TXT"}, {.unprivileged = unprivileged});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner + "Cannot open in_file: A.TXT\n");
    EXPECT_FALSE(box.exists("A.NEW"));
  }
}

TEST(CommandLine, ReadOnlyOutputIsRefusedAndNotRecorded) {
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(as_who[unprivileged ? 1 : 0]);
    Sandbox box;
    box.write("A.DOC", "D");
    box.write("A.TXT", "T");
    box.write("A.NEW", "old");
    make_read_only(box, "A.NEW");
    // The pattern yields A.DOC, A.NEW and A.TXT in that order, one message each. Had the failed
    // open been recorded, the third would read "File: A.NEW has existed."
    const auto r = box.run({"A.*"}, {.unprivileged = unprivileged});
    EXPECT_EQ(r.status, 0);
    // The name was not produced, so the second match tries it again.
    EXPECT_EQ(r.err, banner + "Cannot open out_file: A.NEW\nCannot overwrite: A.NEW\nCannot open out_file: A.NEW\n");
    EXPECT_EQ(box.read("A.NEW"), "old");
  }
}

TEST(CommandLine, NoMatch) {
  Sandbox box;
  box.write("A.TXT", "A");
  // A missing folder is treated like a pattern without matches and gives status 0, unlike a folder
  // that exists but cannot be listed, which gives 2.
  for (const std::string arg : {"*.XYZ", "MISSING/*.TXT"}) {
    const auto r = box.run({arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner + "No file matches: " + arg + "\n");
  }
  EXPECT_EQ(box.list(), std::vector<std::string>{"A.TXT"});
}

TEST(CommandLine, OwnInputIsNeverEmptied) {
  Sandbox box;
  box.write("A.TXT", "keep me");
  box.write("B.TXT", "keep me too");
  // The two outputs lead back to their inputs in different ways: a hard link is an ordinary file
  // sharing the input's data, and a symlink is followed on opening. Truncating either one would
  // empty the input.
  kelsor::test::fs::create_hard_link(box.path("A.TXT"), box.path("A.NEW"));
  kelsor::test::fs::create_symlink("B.TXT", box.path("B.NEW"));
  const auto r = box.run({"?.TXT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner + "Cannot open out_file: A.NEW\nCannot open out_file: B.NEW\n");
  EXPECT_EQ(box.read("A.TXT"), "keep me");
  EXPECT_EQ(box.read("B.TXT"), "keep me too");
}

TEST(CommandLine, DeviceLinkedAtTheOutputNameIsRefused) {
  // Nothing is written through an output's name: a link to a device there
  // is refused, small files and large ones alike, and the rest converted.
  Sandbox box;
  box.write("A.TXT", "A");
  box.write("B.TXT", "B");
  box.write("L.TXT", std::string(5 << 20, 'L'));
  // Opening /dev/full succeeds and writing to it fails for lack of space, so a program that
  // followed the link would report a write error instead of "Cannot open out_file". Reading the
  // links back afterwards shows that they were not replaced either.
  kelsor::test::fs::create_symlink("/dev/full", box.path("A.NEW"));
  kelsor::test::fs::create_symlink("/dev/full", box.path("L.NEW"));
  const auto r = box.run({"*.TXT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner + "Cannot open out_file: A.NEW\nReformating: B.TXT \nCannot open out_file: L.NEW\n");
  EXPECT_EQ(kelsor::test::fs::read_symlink(box.path("A.NEW")), "/dev/full");
  EXPECT_EQ(kelsor::test::fs::read_symlink(box.path("L.NEW")), "/dev/full");
  EXPECT_EQ(box.read("B.NEW"), wide("B"));
}

TEST(CommandLine, FileSizeLimitFailsCleanly) {
  Sandbox box;
  box.write("A.TXT", std::string(8192, 'a'));
  box.write("B.TXT", "B");
  box.write("L.TXT", std::string(5 << 20, 'L'));
  // The 8192 letters of A.TXT pass the 4096 limit even at one byte each, while B.TXT stays far
  // below it. A failed write removes its partial output and sets status 2, but the run goes on to
  // the remaining files.
  const auto r = box.run({"*.TXT"}, {.file_size_limit = 4096});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, banner +
                       "Reformating: A.TXT \nCannot write out_file: A.NEW\nReformating: B.TXT \n"
                       "Reformating: L.TXT \nCannot write out_file: L.NEW\n");
  EXPECT_FALSE(box.exists("A.NEW"));
  EXPECT_FALSE(box.exists("L.NEW"));
  EXPECT_EQ(box.read("B.NEW"), wide("B"));
}

// The classic command line converts every input it matches, whatever bytes
// it holds, as it always has.
TEST(CommandLine, InputWithANulConvertedAsAnyOther) {
  Sandbox box;
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and the file would be empty.
  box.write("B.TXT", std::string("\0b", 2));
  const auto r = box.run({"B.TXT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner + "Reformating: B.TXT \n");
  EXPECT_EQ(box.read("B.NEW"), std::string(1, '\0') + wide("b"));
}

TEST(CommandLine, ReadFailureRemovesTheOutput) {
  // Reading the program's own memory from offset 0 fails: a regular file
  // that cannot be read.
  Sandbox box;
  // The path is resolved inside the program's own process. Opening works and the failure comes
  // only with the first read, after the "Reformating" line is out, so the output has to be
  // withdrawn at that point.
  const auto r = box.run({"/proc/self/mem"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, banner + "Reformating: /proc/self/mem \nCannot read in_file: /proc/self/mem\n");
  EXPECT_FALSE(box.exists("mem.NEW"));
}

TEST(Hostile, OutputThatCannotBeCreated) {
  Sandbox box;
  box.write("A.TXT", "A");
  box.mkdir("A.NEW");  // a directory in the output's place
  auto r = box.run({"A.TXT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner + "Cannot open out_file: A.NEW\n");
  r = box.run({"A.TXT", "NOPE/R.TXT"});  // file mode into a missing folder
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner + "Cannot open out_file: NOPE/R.NEW\n");
  // NOPE is absent: the classic interface does not create a missing folder on the way to an
  // output.
  EXPECT_EQ(box.list(), (std::vector<std::string>{"A.NEW", "A.TXT"}));
  EXPECT_EQ(box.read("A.TXT"), "A");
}

TEST(Hostile, AwkwardNames) {
  Sandbox box;
  const std::string long_name = std::string(251, 'n') + ".TXT";  // 255 bytes, the usual limit
  // Keep this list in byte order (2D, 5B, 61, 6E, E6), because the expected messages are built by
  // walking it. The long name's output is also 251 + 4 = 255 bytes, so it only just fits.
  const std::vector<std::string> names = {"-x.TXT", "[a].TXT", "a b.TXT", long_name, "\xE6\x96\x87.TXT"};
  for (const auto& n : names) box.write("D/" + n, "1");
  // Opening a FIFO for reading normally blocks until a writer appears, so a run that took this as
  // a match could hang rather than fail.
  ASSERT_EQ(::mkfifo(box.path("D/FIFO.TXT").c_str(), 0644), 0);
  auto r = box.run({"D/*.TXT"});
  EXPECT_EQ(r.status, 0);
  std::string expected = banner;
  for (const auto& n : names) expected += "Reformating: D/" + n + " \n";
  EXPECT_EQ(r.err, expected);  // in byte order; the FIFO is not a match
  for (const auto& n : names) EXPECT_EQ(box.read(n.substr(0, n.find('.')) + ".NEW"), wide("1")) << n;

  // Each named exactly, as a user would type it (no option parsing, no
  // pattern meaning for brackets).
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    r = box.run({"D/" + n, "OUT.TXT"});
    EXPECT_EQ(r.err, banner + "Reformating: D/" + n + " \n");
    EXPECT_EQ(box.read("OUT.NEW"), wide("1"));
  }
}

TEST(Hostile, DeepPath) {
  Sandbox box;
  // Each step adds 201 bytes, so the length goes from 1 to 3820 after 19 steps and stops at 4021
  // after 20. With "/A.TXT" the path is 4027 bytes, just under Linux's usual limit of 4096.
  std::string dir = "D";
  while (dir.size() < 3900) dir += "/" + std::string(200, 'p');
  box.write(dir + "/A.TXT", "A");
  box.mkdir("OUT");
  const auto r = box.run({dir + "/*.TXT", "OUT"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, banner + "Reformating: " + dir + "/A.TXT \n");
  EXPECT_EQ(box.read("OUT/A.NEW"), wide("A"));
}

TEST(Hostile, PatternNamingADirectory) {
  Sandbox box;
  box.write("DOCS/A.TXT", "A");
  // A folder's name does not stand for its contents: DOCS and * match only a directory, and DOCS/
  // leaves no name to match after the separator.
  for (const std::string arg : {"DOCS", "DOCS/", "*"}) {
    const auto r = box.run({arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, banner + "No file matches: " + arg + "\n");
  }
  EXPECT_EQ(box.list(), std::vector<std::string>{"DOCS"});
}

// The DOS rules as DOS users meet them on this host: names come back as
// stored (any case, any bytes), the shell may have expanded a pattern, and
// folders may be listed or not.
struct DosRule {
  const char* name;
  // Inputs must not end in upper-case .NEW, since the test counts such files as outputs. The
  // lower-case old.new is not counted.
  std::vector<std::pair<std::string, std::string>> files;  // made before the run, and checked unchanged after
  std::vector<std::string> args;
  std::string err;  // after the banner
  // This must be the complete list of outputs, because their number is checked as well; left
  // empty, it says that nothing may be made.
  std::vector<std::pair<std::string, std::string>> outputs = {};
  int status = 0;
  std::string unlistable = {};  // a folder that can be entered but not listed
  std::string cwd = ".";
};

// GoogleTest finds this by argument-dependent lookup and prints the rule's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const DosRule& r, std::ostream* os) { *os << r.name; }

const DosRule dos_rules[] = {
    {"SkipListWithoutCase",
     {{"setup.exe", "x"}, {"notes.bak", "x"}, {"docs.zip", "x"}, {"old.new", "x"}, {"readme.txt", "r"}},
     {"*.*"},
     "Cannot open: docs.zip\nCannot open: notes.bak\nCannot overwrite: old.new\nReformating: readme.txt \n"
     "Cannot open: setup.exe\n",
     {{"readme.NEW", wide("r")}}},
    {"StoredBackslashIsPartOfTheName",
     {{"a\\b.TXT", "outer"}, {"a/b.TXT", "inner"}},
     {"*.TXT"},
     "Reformating: a\\b.TXT \n",
     {{"a\\b.NEW", wide("outer")}}},
    {"TypedBackslashSeparates",
     {{"a/b.TXT", "inner"}},
     {"a\\*.TXT"},
     "Reformating: a\\b.TXT \n",
     {{"b.NEW", wide("inner")}}},
    {"NameWithoutDotMatchesStarDotStar",
     {{"README", "r"}, {"NOTE.TXT", "n"}},
     {"*.*"},
     "Reformating: NOTE.TXT \nReformating: README \n",
     {{"README.NEW", wide("r")}, {"NOTE.NEW", wide("n")}}},
    {"NameWithoutDotMatchesPrefixDotStar",
     {{"README", "r"}, {"NOTE.TXT", "n"}},
     {"R*.*"},
     "Reformating: README \n",
     {{"README.NEW", wide("r")}}},
    {"NameWithoutDotMatchesItsNameDotStar",
     {{"README", "r"}, {"NOTE.TXT", "n"}},
     {"README.*"},
     "Reformating: README \n",
     {{"README.NEW", wide("r")}}},
    {"StarDotMatchesNamesWithoutDot",
     {{"README", "r"}, {"NOTE.TXT", "n"}},
     {"*."},
     "Reformating: README \n",
     {{"README.NEW", wide("r")}}},
    {"BaseEndsAtTheFirstDot", {{"A.B.TXT", "a"}}, {"*.TXT"}, "Reformating: A.B.TXT \n", {{"A.NEW", wide("a")}}},
    {"NameWithoutDotIsNoTxt",
     {{"README", "r"}, {"NOTE.TXT", "n"}},
     {"*.TXT"},
     "Reformating: NOTE.TXT \n",
     {{"NOTE.NEW", wide("n")}}},
    {"ExactNameInAFolderThatCannotBeListed",
     {{"docs/A.TXT", "a"}},
     {"docs/A.TXT"},
     "Reformating: docs/A.TXT \n",
     {{"A.NEW", wide("a")}},
     0,
     "docs"},
    {"PatternInAFolderThatCannotBeListed",
     {{"docs/A.TXT", "a"}},
     {"docs/*.TXT"},
     "Cannot read directory: docs/\n",
     {},
     2,
     "docs"},
    {"PatternInACurrentFolderThatCannotBeListed",
     {{"docs/A.TXT", "a"}},
     {"*.TXT"},
     "Cannot read directory: .\n",
     {},
     2,
     "docs",
     "docs"},
    {"ControlBytesInNamesAreShownEscaped",
     {{"a\nb.TXT", "1"}, {"\x1b[31m.TXT", "2"}},
     {"*.TXT"},
     "Reformating: \\x1B[31m.TXT \nReformating: a\\nb.TXT \n",
     {{"a\nb.NEW", wide("1")}, {"\x1b[31m.NEW", wide("2")}}},
    {"ControlBytesInAPatternAreShownEscaped", {}, {"x\ty\x7f"}, "No file matches: x\\ty\\x7F\n"},
    {"ExpandedPatternIsNamed",
     {{"A.TXT", "a"}, {"B.TXT", "b"}},
     {"A.TXT", "B.TXT", "out/"},
     "Ignored: B.TXT\nIgnored: out/\nReformating: A.TXT \n",
     {{"A.NEW", wide("a")}}},
};

class DosRules : public testing::TestWithParam<DosRule> {};

TEST_P(DosRules, AsDosUsersExpect) {
  const DosRule& rule = GetParam();
  Sandbox box;
  for (const auto& [name, bytes] : rule.files) box.write(name, bytes);
  if (!rule.unlistable.empty()) {
    // Without the read bit a folder can be entered but not listed: an exact name inside it still
    // opens, a pattern cannot be expanded. The files are written before this, while the folder is
    // still fully accessible.
    kelsor::test::fs::permissions(box.path(rule.unlistable),
                                  perms::owner_write | perms::owner_exec | perms::group_exec | perms::others_exec);
  }
  // Root can list a folder whatever its mode, so these rules hold only when the program runs as an
  // ordinary user.
  const auto r = box.run(rule.args, {.unprivileged = !rule.unlistable.empty(), .cwd = rule.cwd});
  // Access is restored before the checks, because the recursive walk below has to list this folder
  // and would throw if it could not.
  if (!rule.unlistable.empty()) kelsor::test::fs::permissions(box.path(rule.unlistable), perms::owner_all);
  EXPECT_EQ(r.status, rule.status);
  EXPECT_EQ(r.err, banner + rule.err);
  for (const auto& [name, bytes] : rule.files) EXPECT_EQ(box.read(name), bytes) << name;
  for (const auto& [name, bytes] : rule.outputs) EXPECT_EQ(box.read(name), bytes) << name;
  // Counting every .NEW file in the tree catches outputs that the rule does not mention, such as
  // one written beside its input.
  std::size_t made = 0;
  for (const auto& e : kelsor::test::fs::recursive_directory_iterator(box.dir())) {
    made += e.path().extension() == ".NEW" ? 1 : 0;
  }
  EXPECT_EQ(made, rule.outputs.size()) << "outputs made";
}

// The rule's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Posix, DosRules, testing::ValuesIn(dos_rules),
                         [](const testing::TestParamInfo<DosRule>& info) { return std::string(info.param.name); });

}  // namespace
