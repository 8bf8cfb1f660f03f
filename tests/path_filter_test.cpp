// The globs of --include and --exclude: what a glob matches on each host,
// agreement with the C library's own matcher on POSIX, work that stays
// bounded on hostile globs, and which files the filter takes.
#include "run/path_filter.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fnmatch.h>
#endif

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kelsor::glob_match;
using kelsor::GlobHost;
using kelsor::PathFilter;

struct GlobCase {
  const char* glob;
  const char* path;
  bool on_posix;
  bool on_windows;
};

const GlobCase glob_cases[] = {
    {"a.txt", "a.txt", true, true},
    {"a.txt", "a.tx", false, false},
    {"*.txt", "a.txt", true, true},
    {"*.txt", "d/a.txt", false, false},  // '*' stays within a name
    {"*", "", true, true},
    {"a*b*c", "axxbyyc", true, true},
    {"a*b*c", "axxbyy", false, false},
    {"*ab", "aab", true, true},  // the star gives back what it took
    {"d/*", "d/a/b", false, false},
    {"?.txt", "a.txt", true, true},
    {"?", "", false, false},
    {"a?b", "a/b", false, false},
    {"[abc]", "b", true, true},
    {"[abc]", "d", false, false},
    {"x[0-9][0-9]", "x42", true, true},
    {"[a-c]", "d", false, false},
    {"[!a]", "b", true, true},
    {"[!a]", "a", false, false},
    {"[^a]", "a", false, false},
    {"[^a]", "b", true, true},
    {"a[!x]b", "a/b", false, false},  // no class matches a separator
    {"[]a]", "]", true, true},        // ']' first is a member
    {"[!]]", "]", false, false},
    {"[a-]", "-", true, true},
    {"[ab", "[ab", true, true},      // a '[' left open is itself
    {"[a/]b", "[a/]b", true, true},  // and so is one closed only in the next name
    {"[.]x", ".x", true, true},      // a leading '.' is not special
    {"*", ".hidden", true, true},
    {"**", "a/b/c", true, true},
    {"**/x.txt", "x.txt", true, true},
    {"**/x.txt", "a/b/x.txt", true, true},
    {"**/x.txt", "a/bx.txt", false, false},
    {"old/**", "old/a/b", true, true},
    {"old/**", "old", false, false},
    {"old/**", "older/a", false, false},
    {"a/**/b", "a/b", true, true},
    {"a/**/b", "a/x/y/b", true, true},
    {"a/**/b", "a/xb", false, false},
    {"**.txt", "a/b.txt", true, true},  // within a name, '**' crosses separators too
    {"\xc4\xe3*", "\xc4\xe3\xba\xc3.txt", true, true},
    {"A.TXT", "a.txt", false, true},
    {"[a-c]", "B", false, true},
    {"[!a]", "A", true, false},
    {"\xe4", "\xc4", false, false},  // only ASCII letters have a case
    {"a/b", "a\\b", false, true},
    {"*", "a\\b", true, false},
    {"a\\*b", "a*b", true, false},
    {"a\\*b", "a/xb", false, true},
    {"\\[a]", "[a]", true, false},
    {"a\\\\b", "a\\b", true, false},
    {"[\\]]", "]", true, false},
};

TEST(GlobMatch, EachFeatureOnEachHost) {
  for (const GlobCase& c : glob_cases) {
    EXPECT_EQ(glob_match(c.glob, c.path, GlobHost::posix), c.on_posix) << c.glob << " on " << c.path;
    EXPECT_EQ(glob_match(c.glob, c.path, GlobHost::windows), c.on_windows) << c.glob << " on " << c.path;
#ifdef _WIN32
    const bool native = c.on_windows;
#else
    const bool native = c.on_posix;
#endif
    EXPECT_EQ(glob_match(c.glob, c.path), native) << c.glob << " on " << c.path << " on this host";
  }
}

// A backtracking matcher takes time exponential in the stars of these.
TEST(GlobMatch, HostileGlobsTakeBoundedWork) {
  std::string names;
  for (int i = 0; i < 20000; ++i) names += "aaaa/";
  const struct {
    std::string glob;
    std::string path;
  } cases[] = {
      {"*a*a*a*a*a*a*b", std::string(40, 'a')},
      {"*a*a*a*a*a*a*b", std::string(100000, 'a')},
      {"**a**a**a**a**a**b", names},
      {"**/**/**/**/**/**/b", names},
  };
  for (const auto& c : cases) {
    std::size_t steps = 0;
    EXPECT_FALSE(glob_match(c.glob, c.path, GlobHost::posix, steps));
    ASSERT_LE(steps, (c.glob.size() + 1) * (c.path.size() + 1)) << c.glob << " on " << c.path.size() << " bytes";
  }
}

#ifndef _WIN32
// Every string of up to `most` pieces.
std::vector<std::string> every_join(const std::vector<std::string>& pieces, std::size_t most) {
  std::vector<std::string> joins = {""};
  for (std::size_t from = 0; most > 0; --most) {
    const std::size_t to = joins.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const std::string& piece : pieces) joins.push_back(joins[i] + piece);
    }
    from = to;
  }
  return joins;
}

// True for a glob the C library reads its own way: '**' and '\' escapes
// it lacks; a '[' with a '/' before its ']' opens a class there, where POSIX
// (and glob_match) has a plain '['; "[." in a class opens a collating element.
bool outside_common_ground(const std::string& glob) {
  if (glob.find("**") != std::string::npos || glob.find("[.") != std::string::npos) return true;
  for (std::size_t open = glob.find('['); open != std::string::npos; open = glob.find('[', open + 1)) {
    if (glob.find('/', open) < glob.find(']', open + 2)) return true;
  }
  return false;
}

// Every glob of a few pieces against every short path, then longer ones at
// random.
TEST(GlobMatch, AgreesWithFnmatchOnPaths) {
  const std::vector<std::string> pieces = {"a",    "b",    "/",     ".",    "*",    "?", "[a]",
                                           "[!a]", "[^b]", "[a-b]", "[]a]", "[!]]", "["};
  const std::vector<std::string> bytes = {"a", "b", "/", ".", "]"};
  const auto agree = [](const std::string& glob, const std::string& path) {
    if (outside_common_ground(glob)) return;
    const bool expected = ::fnmatch(glob.c_str(), path.c_str(), FNM_PATHNAME) == 0;
    ASSERT_EQ(glob_match(glob, path, GlobHost::posix), expected) << glob << " on " << path;
  };
  const std::vector<std::string> paths = every_join(bytes, 3);
  for (const std::string& glob : every_join(pieces, 3)) {
    for (const std::string& path : paths) ASSERT_NO_FATAL_FAILURE(agree(glob, path));
  }
  std::mt19937 random(20261219);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cases on every run
  for (int n = 0; n < 50000; ++n) {
    std::string glob, path;
    for (std::size_t k = random() % 9; k > 0; --k) glob += pieces[random() % pieces.size()];
    for (std::size_t k = random() % 13; k > 0; --k) path += bytes[random() % bytes.size()];
    ASSERT_NO_FATAL_FAILURE(agree(glob, path));
  }
}
#endif

TEST(PathFilter, EmptyUntilAGlobIsAdded) {
  PathFilter with_include, with_exclude;
  EXPECT_TRUE(with_include.empty());
  with_include.add_include("*.txt");
  with_exclude.add_exclude("*.txt");
  EXPECT_FALSE(with_include.empty());
  EXPECT_FALSE(with_exclude.empty());
}

struct FilterCase {
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  const char* path;
  bool taken;
  GlobHost host = GlobHost::posix;
};

const FilterCase filter_cases[] = {
    {{}, {}, "a/b.txt", true},
    {{"*.txt"}, {}, "a/b.txt", true},
    {{"*.txt"}, {}, "a.txt/b.md", false},  // an include without a separator: the file's name only
    {{"*.txt", "*.md"}, {}, "b.md", true},
    {{"d/*.txt"}, {}, "d/a.txt", true},
    {{"d/*.txt"}, {}, "d/e/a.txt", false},
    {{"d/*.txt"}, {}, "a.txt", false},
    {{"/a.txt"}, {}, "a.txt", true},
    {{"/a.txt"}, {}, "d/a.txt", false},
    {{"**/x.txt"}, {}, "a/b/x.txt", true},
    {{"docs/"}, {}, "a/docs/b.txt", true},
    {{"docs/"}, {}, "docs", false},
    {{}, {"build"}, "build/a.txt", false},  // an exclude without a separator: every name
    {{}, {"build"}, "src/build/x/a.txt", false},
    {{}, {"build"}, "src/build", false},
    {{}, {"build"}, "builder/a.txt", true},
    {{}, {"*.jpg"}, "p/q.jpg", false},
    {{}, {"*.jpg"}, "p/q.jpg.txt", true},
    {{}, {"old/x"}, "old/x/a.txt", false},
    {{}, {"old/x"}, "old/x", false},
    {{}, {"old/x"}, "old/xy/a.txt", true},
    {{}, {"old/x"}, "a/old/x/b.txt", true},  // a separator anchors it at the operand
    {{}, {"/build"}, "build/a.txt", false},
    {{}, {"/build"}, "build", false},
    {{}, {"/build"}, "src/build/a.txt", true},
    {{}, {"build/"}, "src/build/a", false},
    {{}, {"build/"}, "build", true},  // a file of that name is no folder
    {{}, {"old/x/"}, "old/x/a", false},
    {{}, {"old/x/"}, "old/x", true},
    {{"*.txt"}, {"draft*"}, "notes/draft1.txt", false},
    {{"*.txt"}, {"draft*"}, "draft/x.txt", false},
    {{"*.txt"}, {"draft*"}, "notes/final.txt", true},
    {{}, {"BUILD"}, "src\\build\\a.txt", false, GlobHost::windows},
    {{}, {"BUILD"}, "src\\build\\a.txt", true, GlobHost::posix},
    {{"D\\*.TXT"}, {}, "d/a.txt", true, GlobHost::windows},
    {{"*.txt"}, {}, "a.txt\\b.md", false, GlobHost::windows},
    {{}, {"\\build\\"}, "build\\a", false, GlobHost::windows},
    {{}, {"\\build\\"}, "src\\build\\a", true, GlobHost::windows},
};

TEST(PathFilter, TakesByIncludesAndExcludes) {
  for (const FilterCase& c : filter_cases) {
    PathFilter filter(c.host);
    for (const std::string& glob : c.includes) filter.add_include(glob);
    for (const std::string& glob : c.excludes) filter.add_exclude(glob);
    const std::string globs = testing::PrintToString(c.includes) + " " + testing::PrintToString(c.excludes);
    EXPECT_EQ(filter.takes(c.path), c.taken) << globs << " on " << c.path;
  }
}

}  // namespace
