// Folders of many files, converted several at once: every message, its
// order, every file left and the exit status are those of the same run with
// one file after another (named temporary outputs, which keep a run on one
// thread). The folders mix every outcome a match can have.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "sandbox.h"

namespace {

using kelsor::test::RunOptions;
using kelsor::test::RunResult;
using kelsor::test::Sandbox;
using kelsor::test::snapshot;
namespace fs = kelsor::test::fs;

std::string text(std::size_t size, int seed) {
  std::string s;
  while (s.size() < size) s += "\\par.Line " + std::to_string(seed) + " \\bf{x}|y \\\xD7\xD6=9" + "9.\r\n";
  s.resize(size);
  return s;
}

// Where two long texts first differ, with a little of each from there.
std::string first_difference(const std::string& a, const std::string& b) {
  const auto at = static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  const std::size_t from = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
  return "from byte " + std::to_string(from) + ":\n" + a.substr(from, 200) + "\n-- against --\n" + b.substr(from, 200);
}

struct Folder {
  const char* name;
  std::function<void(Sandbox&)> setup;
  std::vector<std::string> args;
  const char* shows;  // in what the run reports, so that its outcomes are there
  std::optional<rlim_t> file_size_limit = {};
  std::optional<rlim_t> descriptor_limit = {};
};

void PrintTo(const Folder& f, std::ostream* os) { *os << f.name; }

// Small files around every kind of match; each outcome comes where a job
// near it is still being converted.
void mixed_folder(Sandbox& box, const std::string& dir) {
  for (int i = 10; i < 70; ++i) box.write(dir + "A" + std::to_string(i) + ".TXT", text(100 + 37 * i, i));
  // Read through a link: the output of the match just before it, replaced
  // in this run.
  box.write(dir + "A10.NEW", "an earlier output, replaced and then read");
  fs::create_symlink("A10.NEW", box.path(dir + "A10L.TXT"));
  box.write(dir + "A20.NEW", "an earlier output, replaced");
  box.write(dir + "B.EXE", "a program");
  box.write(dir + "C.NEW", "an output given as input");
  // Both refused for the FIFO at their output's name: the first refusal
  // makes no output, so the second is not told its output exists.
  box.write(dir + "D.DOC", text(200, 8));
  box.write(dir + "D.TXT", text(300, 1));
  if (::mkfifo(box.path(dir + "D.NEW").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  box.write(dir + "E.TXT", text(300, 2));
  fs::create_hard_link(box.path(dir + "E.TXT"), box.path(dir + "E.NEW"));  // its own input
  box.write(dir + "F.DOC", text(200, 3));
  box.write(dir + "F.TXT", text(200, 4));      // the same output as F.DOC
  box.write(dir + "G.TXT", text(3 << 20, 5));  // large: converted on threads of its own
  fs::create_symlink("HOME/elsewhere.txt", box.path(dir + "H.NEW"));
  box.write(dir + "H.TXT", text(300, 6));
  box.write(dir + "I.TXT", "");
  // Refused both ways: read-only (the classic command line opens its inputs
  // for writing too), with a FIFO at its output's name.
  box.write(dir + "K.TXT", text(300, 7));
  fs::permissions(box.path(dir + "K.TXT"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (::mkfifo(box.path(dir + "K.NEW").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  for (int i = 10; i < 40; ++i) box.write(dir + "Z" + std::to_string(i) + ".TXT", text(2000 + i, i));
}

const Folder folders[] = {
    {"Classic", [](Sandbox& box) { mixed_folder(box, ""); }, {"*.*"}, "Cannot open in_file: K.TXT"},
    // Outputs of over 2 KiB cannot be written: those jobs fail in the middle
    // (and nothing else fails, so that the status is theirs).
    {"ClassicWithWritesThatFail",
     [](Sandbox& box) {
       mixed_folder(box, "");
       fs::remove(box.path("G.TXT"));
     },
     {"*.*"},
     "Cannot write out_file: A6",
     2048},
    // Few descriptors: enough for one file at a time, not for several.
    {"ClassicWithFewDescriptors",
     [](Sandbox& box) { mixed_folder(box, ""); },
     {"*.*"},
     "Cannot open in_file: K.TXT",
     {},
     16},
    // Another name of an earlier output: that output's replacement changes
    // the file's link count, so it is read after it.
    {"ClassicInputLinkedToAnEarlierOutput",
     [](Sandbox& box) {
       box.write("A.TXT", "a\n");
       box.write("B.TXT", text(1000000, 1));
       fs::create_hard_link(box.path("B.TXT"), box.path("A.NEW"));
     },
     {"*.TXT"},
     "Reformating: B.TXT"},
    {"ClassicIntoAFolder",
     [](Sandbox& box) {
       mixed_folder(box, "IN/");
       box.mkdir("OUT");
       box.write("OUT/A30.NEW", "an earlier output, replaced");
     },
     {"IN/*.*", "OUT"},
     "File: OUT/F.NEW has existed."},
    {"OptionsOverATree",
     [](Sandbox& box) {
       mixed_folder(box, "TREE/");
       mixed_folder(box, "TREE/SUB/");
       box.write("TREE/SUB/BAD.TXT", "invalid \xFF\xFE bytes\n");
     },
     {"-v", "-p", "-r", "-d", "OUT", "TREE"},
     "BAD.TXT"},
    // A pattern's matches in the option interface: the skip-listed ones
    // (B.EXE, C.NEW) skipped, each told in its place among the jobs.
    {"OptionsPatternOverAFolder",
     [](Sandbox& box) { mixed_folder(box, "IN/"); },
     {"-v", "-d", "OUT", "IN/*.*"},
     "IN/B.EXE: skipped: files with the extension EXE"},
    // Outputs that are inputs of later matches, under the same path or
    // another, and an output's name that a later output needs as a folder.
    {"OptionsOutputsAmongInputs",
     [](Sandbox& box) {
       box.write("IN/a.p", text(900000, 1));
       box.write("IN/sub/a.q", "old\n");
     },
     {"-v", "-s", "q", "-r", "-d", "IN/sub", "IN"},
     "IN/sub/a.q"},
    // D/sub/a.q, made from T/sub/a.p, is D/a.q: read after it is made, that
    // input is its own output.
    {"OptionsOutputFolderThroughALink",
     [](Sandbox& box) {
       box.write("T/0.p", "0\n");
       box.write("T/sub/0.p", "0\n");
       box.write("T/sub/a.p", text(900000, 1));
       box.write("D/a.q", "old\n");
       fs::create_directory_symlink(".", box.path("D/sub"));
     },
     {"-v", "-s", "q", "-r", "-d", "D", "T", "D"},
     "the input itself"},
    {"OptionsFolderNamedAsAnEarlierOutput",
     [](Sandbox& box) {
       box.write("IN/x", "a\n");
       box.write("IN/x.NEW/f.txt", "b\n");
       for (int i = 10; i < 30; ++i) box.write("IN/y" + std::to_string(i) + ".txt", text(100 * i, i));
     },
     {"-v", "-r", "-d", "OUT", "IN"},
     "cannot make this folder"},
    {"OptionsStrictToUtf8",
     [](Sandbox& box) {
       mixed_folder(box, "");
       box.write("A15.TXT", "invalid \xFF bytes: refused\n");
       box.write("A16.TXT", "\xA1\xA1 a character and \x81\x40 not GB2312\n");
     },
     {"--strict", "-t", "utf-8", "-d", "OUT", "A*.TXT", "B.EXE", "D.TXT", "F.DOC", "F.TXT", "G.TXT", "A12.TXT"},
     "A15.TXT"},
};

class SeveralAtOnce : public testing::TestWithParam<Folder> {};

TEST_P(SeveralAtOnce, TellsAndMakesWhatOneAfterAnotherWould) {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 2) {
    GTEST_SKIP() << "one CPU: files are converted serially anyway";
  }
  const Folder& folder = GetParam();
  Sandbox at_once;
  Sandbox in_turn;
  folder.setup(at_once);
  folder.setup(in_turn);
  // As an ordinary user, to whom a read-only input is read-only.
  const RunOptions as_user{
      .unprivileged = true, .file_size_limit = folder.file_size_limit, .descriptor_limit = folder.descriptor_limit};
  RunOptions in_turn_as_user = as_user;
  in_turn_as_user.environment["KELSOR_TEMPORARY"] = "named";
  const RunResult a = at_once.run(folder.args, as_user);
  const RunResult b = in_turn.run(folder.args, in_turn_as_user);
  EXPECT_EQ(a.status, b.status);
  EXPECT_TRUE(a.err == b.err) << first_difference(a.err, b.err);
  EXPECT_TRUE(a.out == b.out) << first_difference(a.out, b.out);
  const auto made = snapshot(at_once);
  const auto expected = snapshot(in_turn);
  for (const auto& [rel, state] : expected) {
    const auto found = made.find(rel);
    if (found == made.end()) {
      ADD_FAILURE() << rel << " missing";
    } else {
      EXPECT_TRUE(found->second == state) << rel << " differs";
    }
  }
  for (const auto& [rel, state] : made) EXPECT_TRUE(expected.contains(rel)) << rel << " left over";
  // The scenario shows something only when its outcomes are there.
  EXPECT_NE(b.err.find(folder.shows), std::string::npos) << b.err;
}

// A folder with room for one more output at a time, as one file after
// another needs: several at once must not fail there. Needs a file system of
// its own (root may mount one).
TEST(SeveralAtOnceOnAFullDisk, ConvertsWhatOneAfterAnotherWould) {
  std::vector<RunResult> results;
  for (const char* mode : {"", "named"}) {
    Sandbox box;
    box.mkdir("FULL");
    const std::string full = box.path("FULL").string();
    if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=3400k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Gone before the sandbox, however the test ends.
    struct Unmount {
      explicit Unmount(std::string p) : path(std::move(p)) {}
      std::string path;
      Unmount(const Unmount&) = delete;
      Unmount& operator=(const Unmount&) = delete;
      ~Unmount() { ::umount(path.c_str()); }
    } const unmount{full};
    const std::string pair(40000, '\xB0');
    for (int i = 10; i < 50; ++i) {
      box.write("FULL/F" + std::to_string(i) + ".TXT", pair);
      box.write("FULL/F" + std::to_string(i) + ".NEW", pair);
    }
    RunOptions opt{.cwd = "FULL"};
    if (*mode != '\0') opt.environment["KELSOR_TEMPORARY"] = mode;
    results.push_back(box.run({"-q", "*.TXT"}, opt));
  }
  EXPECT_EQ(results[1].status, 0) << results[1].err;  // the folder holds what one at a time needs
  EXPECT_EQ(results[0].status, results[1].status) << results[0].err;
  EXPECT_EQ(results[0].err, results[1].err);
}

INSTANTIATE_TEST_SUITE_P(Folders, SeveralAtOnce, testing::ValuesIn(folders),
                         [](const testing::TestParamInfo<Folder>& info) { return std::string(info.param.name); });

}  // namespace
