// Links that others plant in a tree root converts: in the output tree below
// -d's folder, a linked folder is never written through; in the input tree,
// a link is not followed unless -L asks, and a folder swapped for a link
// while the run goes on is neither walked nor read through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    const std::string summary = "kelsor: " + std::to_string(c.converted.size()) + " converted, " +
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
};

INSTANTIATE_TEST_SUITE_P(Planted, OutputTreeLink, testing::ValuesIn(output_links),
                         [](const testing::TestParamInfo<PlantedOutputLink>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
