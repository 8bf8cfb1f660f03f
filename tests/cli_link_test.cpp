// Links that others plant in a tree root converts: in the output tree below
// -d's folder, a linked folder is never written through; in the input tree,
// a link is not followed unless -L asks, and a folder swapped for a link
// while the run goes on is neither walked nor read through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace {

using kelsor::test::RunResult;
using kelsor::test::Sandbox;
using kelsor::test::Snapshot;
namespace fs = kelsor::test::fs;

// What stands in `dir` (relative to the sandbox) and below it, never
// through a link: each file with what it holds.
Snapshot snapshot_of(const Sandbox& box, const std::string& dir) {
  Snapshot s;
  const fs::path top = box.path(dir);
  if (!fs::exists(fs::symlink_status(top))) return s;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const fs::path rel = e.path().lexically_relative(box.dir());
    const auto status = fs::symlink_status(e.path());
    s[rel.string()] = fs::is_symlink(status)        ? "link to " + fs::read_symlink(e.path()).string()
                      : fs::is_regular_file(status) ? "file " + box.read(rel.string())
                                                    : "other";
  }
  return s;
}

// archive/ with a file at each depth, and a folder outside both trees
// holding a file of root's that a converted output would replace.
void archive(Sandbox& box) {
  box.write("archive/a.txt", "\\bf{a}\n");
  box.write("archive/s1/b.txt", "\\bf{b}\n");
  box.write("archive/s1/s2/c.txt", "\\bf{c}\n");
  box.write("elsewhere/b.NEW", "precious\n");
  box.write("elsewhere/c.NEW", "precious too\n");
}

struct PlantedOutputLink {
  const char* name;
  std::function<void(Sandbox&)> plant;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> refused_at;  // the links named, in the order of the outputs refused
  std::vector<std::string> converted;   // outputs that are there after the run
  int links_skipped = 0;                // links in the input tree, told in the summary
};

void PrintTo(const PlantedOutputLink& c, std::ostream* os) { *os << c.name; }

class OutputTreeLink : public testing::TestWithParam<PlantedOutputLink> {};

// Nothing outside the output tree is written, and each output whose folder
// is reached through the link is refused, naming the link, as an output
// whose name holds a link is.
TEST_P(OutputTreeLink, IsNeverWrittenThrough) {
  const PlantedOutputLink& c = GetParam();
  for (const char* temporaries : {"any", "named"}) {
    SCOPED_TRACE(temporaries);
    Sandbox box;
    archive(box);
    c.plant(box);
    const Snapshot outside = snapshot_of(box, "elsewhere");
    const RunResult r = box.run(c.args, {.environment = {{"KELSOR_TEMPORARY", temporaries}}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(snapshot_of(box, "elsewhere"), outside);
    std::string told;
    for (const std::string& link : c.refused_at) {
      told += "kelsor: " + link + ": not written: a symbolic link stands at this name\n";
    }
    const std::string links = c.links_skipped == 0   ? ""
                              : c.links_skipped == 1 ? "1 link not followed, "
                                                     : std::to_string(c.links_skipped) + " links not followed, ";
    const std::string summary = "kelsor: " + std::to_string(c.converted.size()) + " converted, " + links +
                                std::to_string(c.refused_at.size()) + " refused, 0 failed, 0 missed codes\n";
    EXPECT_EQ(r.err, told + summary);
    for (const std::string& output : c.converted) EXPECT_TRUE(fs::is_regular_file(box.path(output))) << output;
  }
}

const PlantedOutputLink output_links[] = {
    {"BelowTheOutputFolder",
     [](Sandbox& box) {
       box.mkdir("mirror");
       fs::create_directory_symlink(box.path("elsewhere"), box.path("mirror/s1"));
     },
     {"-r", "-d", "mirror", "archive"},
     1,
     {"mirror/s1", "mirror/s1"},
     {"mirror/a.NEW"}},
    {"TwoBelowTheOutputFolder",
     [](Sandbox& box) {
       box.mkdir("mirror/s1");
       fs::create_directory_symlink("../../elsewhere", box.path("mirror/s1/s2"));
     },
     {"-r", "-d", "mirror", "archive"},
     1,
     {"mirror/s1/s2"},
     {"mirror/a.NEW", "mirror/s1/b.NEW"}},
    // Where it leads does not matter: a link to nothing is not made a folder.
    {"ToNothingBelowTheOutputFolder",
     [](Sandbox& box) {
       box.mkdir("mirror");
       fs::create_directory_symlink(box.path("elsewhere/gone"), box.path("mirror/s1"));
     },
     {"-r", "-d", "mirror", "archive"},
     1,
     {"mirror/s1", "mirror/s1"},
     {"mirror/a.NEW"}},
    // Without -d the outputs go below the current folder.
    {"BelowTheCurrentFolder",
     [](Sandbox& box) { fs::create_directory_symlink(box.path("elsewhere"), box.path("s1")); },
     {"-r", "archive"},
     1,
     {"s1", "s1"},
     {"a.NEW"}},
    // -d's folder is what the user named: a link there is followed.
    {"AsTheOutputFolderItself",
     [](Sandbox& box) {
       box.mkdir("real");
       fs::create_directory_symlink("real", box.path("mirror"));
     },
     {"-r", "-d", "mirror/", "archive"},
     0,
     {},
     {"real/a.NEW", "real/s1/b.NEW", "real/s1/s2/c.NEW"}},
    // -d's folder inside the tree the run walks, which the tree's owner made
    // a link: the tree is the user's, what lies in it the owner's.
    {"AsTheOutputFolderInTheTree",
     [](Sandbox& box) { fs::create_directory_symlink(box.path("elsewhere"), box.path("archive/utf")); },
     {"-r", "-d", "archive/utf", "archive"},
     1,
     {"archive/utf", "archive/utf", "archive/utf"},
     {},
     1},
    {"AsTheOutputFolderInTheTreeSpelledFromHere",
     [](Sandbox& box) { fs::create_directory_symlink("../elsewhere", box.path("archive/utf")); },
     {"-r", "-d", "./archive/utf", "archive"},
     1,
     {"./archive/utf", "./archive/utf", "./archive/utf"},
     {},
     1},
    {"AboveTheOutputFolderInTheTree",
     [](Sandbox& box) { fs::create_directory_symlink(box.path("elsewhere"), box.path("archive/out")); },
     {"-r", "-d", "archive/out/utf", "archive"},
     1,
     {"archive/out", "archive/out", "archive/out"},
     {},
     1},
};

INSTANTIATE_TEST_SUITE_P(Planted, OutputTreeLink, testing::ValuesIn(output_links),
                         [](const testing::TestParamInfo<PlantedOutputLink>& info) {
                           return std::string(info.param.name);
                         });

// -d's folder in the tree, not there yet: made below the tree's folder, it
// holds the outputs, and a second run over the tree leaves it out, however
// -d spells it.
TEST(OutputTreeLink, OutputFolderInTheTreeIsMadeThereAndNeverWalked) {
  for (const char* folder : {"archive/utf", "./archive/utf", "archive/./utf", "archive//utf/"}) {
    SCOPED_TRACE(folder);
    Sandbox box;
    archive(box);
    ASSERT_EQ(box.run({"-q", "-r", "-d", "outside", "archive"}).status, 0);  // what the outputs hold
    for (int run = 0; run < 2; ++run) {
      const RunResult r = box.run({"-r", "-d", folder, "archive"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "kelsor: 3 converted, 0 refused, 0 failed, 0 missed codes\n");
    }
    EXPECT_EQ(snapshot_of(box, "archive/utf"),
              (Snapshot{{"archive/utf/a.NEW", "file " + box.read("outside/a.NEW")},
                        {"archive/utf/s1", "other"},
                        {"archive/utf/s1/b.NEW", "file " + box.read("outside/s1/b.NEW")},
                        {"archive/utf/s1/s2", "other"},
                        {"archive/utf/s1/s2/c.NEW", "file " + box.read("outside/s1/s2/c.NEW")}}));
  }
}

// A `..` in -d after a tree the run walks is taken by its name: what stands
// in the tree (here a link another put at archive/s1, which the system would
// climb out of into elsewhere/) is never climbed back through, and a -d that
// leaves the tree so is outside it, as its name says.
TEST(OutputTreeLink, DotDotBelowTheTreeIsTakenByItsName) {
  struct Case {
    const char* folder;  // -d
    const char* made;    // where the outputs are
  };
  const Case cases[] = {
      {"archive/../mirror", "mirror"},
      {"archive/s1/../utf", "archive/utf"},
      {"archive/s1/s2/../../utf/", "archive/utf"},
      {"./archive/s1/../../mirror", "mirror"},
      {"archive/../archive/utf", "archive/utf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    Sandbox box;
    archive(box);
    ASSERT_EQ(box.run({"-q", "-r", "-d", "outside", "archive"}).status, 0);  // what the outputs hold
    // Moved away and replaced by a link to a folder two below elsewhere/.
    fs::rename(box.path("archive/s1"), box.path("moved"));
    box.mkdir("elsewhere/deep/er");
    fs::create_directory_symlink(box.path("elsewhere/deep/er"), box.path("archive/s1"));
    box.write("archive/s1x/b.txt", "\\bf{b}\n");
    const Snapshot outside = snapshot_of(box, "elsewhere");
    // The second run leaves the first one's outputs out, as the folder they are in.
    for (int run = 0; run < 2; ++run) {
      const RunResult r = box.run({"-r", "-d", c.folder, "archive"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "kelsor: 2 converted, 1 link not followed, 0 refused, 0 failed, 0 missed codes\n") << run;
    }
    EXPECT_EQ(snapshot_of(box, "elsewhere"), outside);
    EXPECT_EQ(box.read(std::string(c.made) + "/a.NEW"), box.read("outside/a.NEW"));
    EXPECT_EQ(box.read(std::string(c.made) + "/s1x/b.NEW"), box.read("outside/s1/b.NEW"));
  }
}

struct SwappedOutputFolder {
  const char* name;
  const char* folder;  // -d
  bool there_before;   // made before the run, or by it
  bool held;           // the run holds it, and puts every output in it
};

void PrintTo(const SwappedOutputFolder& c, std::ostream* os) { *os << c.name; }

class OutputFolderSwapped : public testing::TestWithParam<SwappedOutputFolder> {};

// Once the run has put an output in -d's folder, another swaps that folder
// for a link to a folder outside, and back, over and over: no output goes
// where the link leads. A folder the run holds (-d, as named) gets every
// output whatever its name is meanwhile; one in a tree others write is
// reached by name each time, and a link there refused. Bounded by the
// number of runs and of swaps, not by time.
TEST_P(OutputFolderSwapped, NoOutputGoesWhereTheLinkLeads) {
  const SwappedOutputFolder& c = GetParam();
  Sandbox box;
  constexpr int files = 300;
  const auto numbered = [](int i) {
    std::string n = std::to_string(i);
    return std::string(3 - n.size(), '0') + n;
  };
  for (int i = 0; i < files; ++i) box.write("archive/f" + numbered(i) + ".txt", "\\bf{f}\n");
  box.mkdir("elsewhere");
  const std::string folder = box.path(c.folder).string();
  const std::string away = box.path("away").string();  // outside the tree, on its file system
  const std::string first = box.path(std::string(c.folder) + "/f000.NEW").string();
  const std::string target = box.path("elsewhere").string();
  long swaps = 0;
  for (int run = 0; run < 6; ++run) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove_all(away, ec);
    if (c.there_before) fs::create_directories(folder);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      struct stat st {};
      // Each state stays a number of looks long, not a time.
      const auto stay = [&] {
        for (int look = 0; look < 20; ++look) ::lstat(folder.c_str(), &st);
      };
      for (long look = 0; look < 50'000'000 && !stop.load() && ::lstat(first.c_str(), &st) != 0; ++look) {
      }
      for (long i = 0; i < 5'000'000 && !stop.load(); ++i) {
        if (::rename(folder.c_str(), away.c_str()) != 0) continue;
        if (::symlink(target.c_str(), folder.c_str()) == 0) {
          ++swaps;
          stay();
          ::unlink(folder.c_str());
        }
        ::rename(away.c_str(), folder.c_str());
        stay();
      }
    });
    const RunResult r = box.run({"-q", "-r", "-d", c.folder, "archive"});
    stop = true;
    swapper.join();
    EXPECT_TRUE(fs::is_empty(box.path("elsewhere"))) << "written through the link";
    if (c.held) {
      EXPECT_EQ(r.status, 0) << r.err;
      for (int i = 0; i < files; ++i) {
        const std::string output = std::string(c.folder) + "/f" + numbered(i) + ".NEW";
        EXPECT_TRUE(fs::is_regular_file(box.path(output))) << output;
      }
    } else {
      // Each output is in the folder, wherever it was moved, or told: a
      // link refused, or a folder gone under it.
      int there = 0;
      for (const std::string& dir : {folder, away}) {
        for (int i = 0; i < files; ++i) there += fs::is_regular_file(dir + "/f" + numbered(i) + ".NEW") ? 1 : 0;
      }
      const auto told = std::count(r.err.begin(), r.err.end(), '\n');
      EXPECT_EQ(there + told, files) << r.err;
      EXPECT_EQ(r.status == 0, told == 0) << r.err;
    }
  }
  EXPECT_GT(swaps, 0) << "the folder was never swapped";
}

const SwappedOutputFolder swapped_folders[] = {
    {"ThereBefore", "mirror", true, true},
    {"MadeByTheRun", "mirror", false, true},
    {"InTheTree", "archive/utf", true, false},
};

INSTANTIATE_TEST_SUITE_P(DuringTheRun, OutputFolderSwapped, testing::ValuesIn(swapped_folders),
                         [](const testing::TestParamInfo<SwappedOutputFolder>& info) {
                           return std::string(info.param.name);
                         });

// An input tree that holds links another user put there: to a file in a
// folder closed to them, to folders outside the tree (at each depth), to
// nothing.
void planted_archive(Sandbox& box) {
  box.write("archive/a.txt", "\\bf{a}\n");
  box.write("archive/s1/b.txt", "\\bf{b}\n");
  box.write("closed/notes.txt", "root's own notes\n");
  fs::permissions(box.path("closed"), fs::perms::owner_all);
  box.write("elsewhere/e.txt", "not in the tree\n");
  fs::create_symlink(box.path("closed/notes.txt"), box.path("archive/notes.TXT"));
  fs::create_directory_symlink(box.path("elsewhere"), box.path("archive/out1"));
  fs::create_directory_symlink("../../elsewhere", box.path("archive/s1/out2"));
  fs::create_symlink("gone.txt", box.path("archive/s1/dangling.txt"));
}

struct InputLinkCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> told;      // lines of stderr, in this order
  std::vector<std::string> made;      // outputs there after the run
  std::vector<std::string> not_made;  // outputs not there
};

void PrintTo(const InputLinkCase& c, std::ostream* os) { *os << c.name; }

class InputTreeLink : public testing::TestWithParam<InputLinkCase> {};

TEST_P(InputTreeLink, IsFollowedOnlyWhenAsked) {
  const InputLinkCase& c = GetParam();
  Sandbox box;
  planted_archive(box);
  const Snapshot outside = snapshot_of(box, "elsewhere");
  const RunResult r = box.run(c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  std::size_t at = 0;
  for (const std::string& line : c.told) {
    const std::size_t found = r.err.find(line + "\n", at);
    EXPECT_NE(found, std::string::npos) << line << " not told in its place in\n" << r.err;
    if (found != std::string::npos) at = found + line.size();
  }
  for (const std::string& output : c.made) EXPECT_TRUE(fs::is_regular_file(box.path(output))) << output;
  for (const std::string& output : c.not_made) EXPECT_FALSE(fs::exists(box.path(output))) << output;
  EXPECT_EQ(snapshot_of(box, "elsewhere"), outside);
}

const InputLinkCase input_links[] = {
    {"NotFollowedWithoutL",
     {"-v", "-r", "-d", "mirror", "archive"},
     0,
     {"kelsor: archive/notes.TXT: skipped: a symbolic link (-L follows links)",
      "kelsor: archive/out1: skipped: a symbolic link (-L follows links)",
      "kelsor: archive/s1/dangling.txt: skipped: a symbolic link (-L follows links)",
      "kelsor: archive/s1/out2: skipped: a symbolic link (-L follows links)",
      "kelsor: 2 converted, 4 links not followed, 0 refused, 0 failed, 0 missed codes"},
     {"mirror/a.NEW", "mirror/s1/b.NEW"},
     {"mirror/notes.NEW", "mirror/out1", "mirror/s1/out2"}},
    // Counted, not named, without -v; and --exclude leaves a link out as any file.
    {"CountedWithoutV",
     {"-r", "--exclude=out1", "-d", "mirror", "archive"},
     0,
     {"kelsor: 2 converted, 3 links not followed, 0 refused, 0 failed, 0 missed codes"},
     {"mirror/a.NEW", "mirror/s1/b.NEW"},
     {"mirror/notes.NEW"}},
    {"FollowedWithL",
     {"-L", "-r", "-d", "mirror", "archive"},
     0,
     {"kelsor: 5 converted, 0 refused, 0 failed, 0 missed codes"},
     {"mirror/a.NEW", "mirror/s1/b.NEW", "mirror/notes.NEW", "mirror/out1/e.NEW", "mirror/s1/out2/e.NEW"},
     {}},
    // A link named on the command line is the user's: followed, as cp -H does.
    {"NamedOnTheCommandLine",
     {"-r", "-d", "mirror", "archive/out1", "archive/notes.TXT"},
     0,
     {"kelsor: 2 converted, 0 refused, 0 failed, 0 missed codes"},
     {"mirror/e.NEW", "mirror/notes.NEW"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Planted, InputTreeLink, testing::ValuesIn(input_links),
                         [](const testing::TestParamInfo<InputLinkCase>& info) {
                           return std::string(info.param.name);
                         });

// With -L a link back up the tree is not walked round and round.
TEST(InputTreeLink, LoopFollowedWithLIsToldOnce) {
  Sandbox box;
  box.write("archive/s1/b.txt", "\\bf{b}\n");
  fs::create_directory_symlink("..", box.path("archive/s1/up"));
  const RunResult r = box.run({"-L", "-r", "-d", "mirror", "archive"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "kelsor: archive/s1/up/: cannot read this folder: a link to a folder above it\n"
            "kelsor: 1 converted, 0 refused, 1 failed, 0 missed codes\n");
  EXPECT_TRUE(fs::is_regular_file(box.path("mirror/s1/b.NEW")));
}

// Another user swaps a folder of the tree for a link to a folder outside it,
// and back, over and over while root runs -r: no run walks or reads through
// the link, and nothing outside the trees is written. Bounded by the number
// of runs and of swaps, not by time.
TEST(InputTreeLink, FolderSwappedForALinkDuringTheRunIsNeitherWalkedNorRead) {
  Sandbox box;
  for (int i = 0; i < 40; ++i) box.write("archive/a" + std::to_string(i) + ".txt", "\\bf{a}\n");
  for (int i = 0; i < 40; ++i) box.write("archive/sub/f" + std::to_string(i) + ".txt", "\\bf{f}\n");
  box.write("secret/only-outside.txt", "not to be read\n");
  // Under the names of the tree's own, for a file opened through the link.
  for (int i = 0; i < 40; ++i) box.write("secret/f" + std::to_string(i) + ".txt", "secret\n");
  fs::permissions(box.path("secret"), fs::perms::owner_all);
  const Snapshot secret = snapshot_of(box, "secret");
  ASSERT_EQ(box.run({"-q", "-r", "-d", "mirror", "archive"}).status, 0);
  const std::string converted = box.read("mirror/sub/f0.NEW");  // what the tree's own give
  fs::remove_all(box.path("mirror"));
  const std::string sub = box.path("archive/sub").string();
  const std::string away = box.path("archive/.away").string();
  const std::string target = box.path("secret").string();
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    // Each state stays a while, a number of looks long, not a time.
    const auto stay = [&sub] {
      struct stat st {};
      for (int look = 0; look < 20; ++look) ::lstat(sub.c_str(), &st);
    };
    for (long i = 0; i < 5'000'000 && !stop.load(); ++i) {
      if (::rename(sub.c_str(), away.c_str()) != 0) continue;
      if (::symlink(target.c_str(), sub.c_str()) == 0) {
        swaps.fetch_add(1);
        stay();
        ::unlink(sub.c_str());
      }
      ::rename(away.c_str(), sub.c_str());
      stay();
    }
  });
  int outside_read = 0;
  for (int run = 0; run < 150; ++run) {
    const RunResult r = box.run({"-q", "-r", "-d", "mirror", "archive"});
    EXPECT_EQ(r.err.find("only-outside"), std::string::npos) << r.err;
    bool read_outside = fs::exists(box.path("mirror/sub/only-outside.NEW"));
    for (int i = 0; i < 40; ++i) {
      const std::string output = "mirror/sub/f" + std::to_string(i) + ".NEW";
      read_outside = read_outside || (fs::exists(box.path(output)) && box.read(output) != converted);
    }
    outside_read += read_outside ? 1 : 0;
    std::error_code ec;
    fs::remove_all(box.path("mirror"), ec);
  }
  stop = true;
  swapper.join();
  ASSERT_GT(swaps.load(), 0) << "the folder was never swapped";
  EXPECT_EQ(outside_read, 0) << "runs that read through the link";
  EXPECT_EQ(snapshot_of(box, "secret"), secret);
  EXPECT_FALSE(fs::exists(fs::symlink_status(box.path("archive/sub/only-outside.txt"))));
}

}  // namespace
