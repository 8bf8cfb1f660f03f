// A tree planned by the library and converted file by file, against the
// program's own -r -d run over the same tree.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kelsor/kelsor.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox.h"

namespace kelsor::test {
namespace {

// Every regular file under `top`, by path below it, with its bytes.
std::map<std::string, std::string> files_under(const fs::path& top) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    // Keys are relative to `top`, so maps of two trees in different places can be compared
    // directly: `a/b/deep.NEW` is the same key in both.
    files[fs::relative(e.path(), top).string()] = {std::istreambuf_iterator<char>(f), {}};
  }
  return files;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Removes `name` in the folder `dir` and all below it, by descriptors: the
// paths are longer than the system opens.
void remove_below(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) {
    std::vector<std::string> names;
    if (DIR* d = ::fdopendir(::dup(fd))) {
      while (const dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    for (const std::string& n : names) {
      if (::unlinkat(fd, n.c_str(), 0) != 0) remove_below(fd, n.c_str());
    }
    ::close(fd);
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

// A deep tree costs the walk memory in proportion to its paths, not to their
// square: whoever writes the tree may nest folders with long names as deep as
// the run's descriptors reach. Planned in a child whose address space leaves
// room for the paths many times over, but not for a path held for every
// folder on the way (800 levels of 255 bytes: 80 MB).
TEST(TreePlan, DeepTreeCostsMemoryInProportionToItsPaths) {
  if (sanitized) GTEST_SKIP() << "the sanitizer's runtime needs the address space";
  Sandbox box;
  box.mkdir("src");
  const std::string name(254, 'd');
  constexpr std::size_t depth = 800;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < depth + 64) GTEST_SKIP() << "too few descriptors for the tree";
  int at = ::open(box.path("src").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(at, 0);
  const int top = ::dup(at);
  for (std::size_t level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(at);
    at = next;
    ASSERT_GE(at, 0);
  }
  ::close(::openat(at, "f.txt", O_WRONLY | O_CREAT, 0644));
  ::close(at);
  const pid_t child = ::fork();
  if (child == 0) {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    const rlim_t room = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{32} << 20);
    const rlimit space{room, room};
    if (::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(3);
    try {
      const std::vector<TreeFile> plan = plan_tree(box.path("src"), box.path("out"));
      ::_exit(plan.size() == 1 && !plan.front().failed ? 0 : 2);
    } catch (const std::bad_alloc&) {
      ::_exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: out of memory, 2: not planned whole, 3: no limit";
  remove_below(top, name.c_str());
  ::close(top);
}

TEST(TreePlan, FileByFileTheProgramsMirror) {
  Sandbox box;
  const std::string code_99 = "\\\xd7\xd6=99.";
  box.write("src/chapter.one.txt", "\\par. one " + code_99 + "\r\nline two\r\n");
  box.write("src/README", "plain | text  here\n");
  box.write("src/setup.old.exe", "MZ\n");
  box.write("src/old.x.NEW", "an earlier output\n");
  box.write(std::string("src/picture.txt"), std::string("GIF89a\0\1", 8));
  box.write("src/.hidden.txt", "never taken\n");
  box.write("src/.git/config.txt", "never taken\n");
  box.write("src/x.doc", "first x\n");
  box.write("src/x.txt", "second x, the same output\n");
  box.write("src/a/b/deep.TXT", "\xc4\xe3\xba\xc3\n");
  box.write("src/a/back\\slash.txt", "a name with a backslash\n");
  box.write("src/big/large.txt", std::string(3 << 20, 'a') + code_99);
  // Links, followed by neither (-r without -L).
  fs::create_symlink("README", box.path("src/link.txt"));
  fs::create_directory_symlink("a", box.path("src/linked"));
  const fs::path src = box.path("src");
  const fs::path by_program = box.path("by-program");
  const fs::path by_plan = box.path("by-plan");

  const RunResult program = box.run({"-v", "-r", "-d", by_program.string(), src.string()});
  ASSERT_EQ(program.status, 1) << program.err;

  std::vector<std::string> told;
  for (const TreeFile& file : plan_tree(src, by_plan)) {
    if (!file.refused.empty()) {
      // The outputs' folder is the one name that differs.
      std::string refused = file.refused;
      if (const auto at = refused.find(by_plan.string()); at != std::string::npos) {
        refused.replace(at, by_plan.string().size(), by_program.string());
      }
      // A file of the skip list that the walk found is skipped by the
      // program, told with -v, where the plan says it is not converted.
      const std::string_view skip_listed = "not converted: files with the extension ";
      if (refused.starts_with(skip_listed)) refused.replace(0, std::string_view("not converted").size(), "skipped");
      told.push_back("kelsor: " + file.input.string() + ": " + refused);
      continue;
    }
    Options options;
    options.make_folders = true;
    options.skip_binary = true;
    const Report report = convert_file(file.input, file.output, options);
    if (report.binary) told.push_back("kelsor: " + file.input.string() + ": skipped: binary file");
  }
  EXPECT_EQ(files_under(by_plan), files_under(by_program));
  EXPECT_TRUE(fs::exists(by_plan / "chapter.one.NEW"));
  EXPECT_TRUE(fs::exists(by_plan / "a" / "back\\slash.NEW"));
  EXPECT_FALSE(fs::exists(by_plan / "link.NEW"));
  // What the plan refused and the binary skipped, as the program told them.
  std::vector<std::string> program_told;
  for (const std::string& line : lines_of(program.err)) {
    const bool link = line.find(": skipped: a symbolic link") != std::string::npos;
    if (line.find(": not converted: ") != std::string::npos ||
        (line.find(": skipped: ") != std::string::npos && !link)) {
      program_told.push_back(line);
    }
  }
  std::sort(told.begin(), told.end());
  std::sort(program_told.begin(), program_told.end());
  EXPECT_EQ(told, program_told);
  EXPECT_EQ(told.size(), 4U);  // setup.old.exe, old.x.NEW, x.txt, picture.txt
}

TEST(TreePlan, TheOutputsFolderAndWhatCannotBePlanned) {
  Sandbox box;
  box.write("src/in.txt", "text\n");
  box.write("src/mirror/in.NEW", "an earlier run's output\n");
  const std::vector<TreeFile> plan = plan_tree(box.path("src"), box.path("src/mirror"));
  // The outputs' folder lies inside the source here; a size of 1 shows that mirror/in.NEW gets no
  // entry, not even a refused one.
  ASSERT_EQ(plan.size(), 1U);
  EXPECT_EQ(plan[0].input, box.path("src/in.txt"));
  EXPECT_EQ(plan[0].output, box.path("src/mirror/in.NEW"));

  try {
    (void)plan_tree(box.path("src/in.txt"), box.path("out"));
    FAIL() << "a file planned as a tree";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::file);
    EXPECT_EQ(e.path(), box.path("src/in.txt").string());
  }
}

// A suffix as -s takes it: one -s refuses is an options error here.
TEST(TreePlan, SuffixesAsTheProgramTakesThem) {
  Sandbox box;
  box.write("src/in.txt", "text\n");
  for (const char* suffix : {"txt", ".txt", "u.t"}) {
    SCOPED_TRACE(suffix);
    const std::vector<TreeFile> plan = plan_tree(box.path("src"), box.path("out"), suffix);
    ASSERT_EQ(plan.size(), 1U);
    EXPECT_EQ(plan[0].output, box.path("out/in." + std::string(suffix[0] == '.' ? suffix + 1 : suffix)));
  }
  for (const char* suffix : {"", ".", "a/b", "x\ny", "t\x7Fxt", "txt.", ".."}) {
    SCOPED_TRACE(suffix);
    try {
      (void)plan_tree(box.path("src"), box.path("out"), suffix);
      ADD_FAILURE() << "planned";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::options);
      EXPECT_EQ(e.reason(),
                "the suffix must hold no separators or control characters nor end in a dot, such as NEW or txt");
    }
  }
}

}  // namespace
}  // namespace kelsor::test
