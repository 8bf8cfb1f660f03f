// The search and the walk of the host layer over a real folder, on each
// host: which entries count as files, which folders are walked, the order
// the names come in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "host/host.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder holding one of each kind of entry the policy tells apart.
class Tree {
 public:
  Tree() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("kelsor-search-" + std::to_string(random()) + std::to_string(random()));
    for (const char* rel : {"B.txt", "a.txt", "README", "a/z.txt", "a/deep/y", "a/.h.txt", ".hidden/x.txt", "c.d/q"}) {
      write(rel);
    }
#ifdef _WIN32
    write("marked/x.txt");
    write("system.txt");
    ::SetFileAttributesW((root_ / "marked").c_str(), FILE_ATTRIBUTE_HIDDEN);
    ::SetFileAttributesW((root_ / "system.txt").c_str(), FILE_ATTRIBUTE_SYSTEM);
#else
    fs::create_symlink("B.txt", root_ / "link.txt");
    fs::create_symlink("nowhere", root_ / "dangling.txt");
    fs::create_directory_symlink("a", root_ / "linked");
    ::mkfifo((root_ / "fifo").c_str(), 0600);
#endif
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  /// The root as the host is given it, with its separator.
  [[nodiscard]] std::string native() const { return root_.string() + kelsor::host::separator(); }

 private:
  void write(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x\n";
  }

  fs::path root_;
};

// `path` with '/' spelled as the host's separator.
std::string spelled(std::string path) {
  std::replace(path.begin(), path.end(), '/', kelsor::host::separator());
  return path;
}

// Without -L a link of the tree, to a file, a folder or nothing, is put
// apart and not followed; with it, it is what it leads to.
TEST(WalkTree, RegularUnhiddenFilesInByteOrderLinksApartUnlessFollowed) {
  const Tree tree;
  for (const bool through_links : {false, true}) {
    SCOPED_TRACE(through_links ? "through links" : "links apart");
    const kelsor::host::Folder root(tree.native());
    ASSERT_TRUE(root.is_open());
    kelsor::host::TreeWalk walk;
    ASSERT_TRUE(kelsor::host::walk_tree(root, walk, std::nullopt, through_links)) << walk.unlisted.front().path;
    std::vector<std::string> files;
    for (const kelsor::host::WalkedFile& file : walk.files) {
      files.push_back(file.path);
      EXPECT_EQ(file.size, fs::file_size(fs::path(tree.native()) / file.path)) << file.path;
    }
    std::vector<std::string> expected = {"B.txt",         "README", "a.txt", spelled("a/deep/y"), spelled("a/z.txt"),
                                         spelled("c.d/q")};
    std::vector<std::string> links;
#ifndef _WIN32
    if (through_links) {
      expected.emplace_back("link.txt");
      expected.emplace_back("linked/deep/y");
      expected.emplace_back("linked/z.txt");
    } else {
      links = {"dangling.txt", "link.txt", "linked"};
    }
#endif
    EXPECT_EQ(files, expected);
    EXPECT_EQ(walk.links, links);
  }
}

// A file the walk found is opened from the tree only while it is the file
// the walk saw, and never through a link put at its name or on its way.
TEST(WalkTree, OpensOnlyTheFileTheWalkFound) {
#ifdef _WIN32
  GTEST_SKIP() << "links need a privilege on Windows";
#else
  const Tree tree;
  const kelsor::host::Folder root(tree.native());
  kelsor::host::TreeWalk walk;
  ASSERT_TRUE(kelsor::host::walk_tree(root, walk));
  const auto walked = [&](const std::string& path) {
    return std::find_if(walk.files.begin(), walk.files.end(), [&](const auto& f) { return f.path == path; })->id;
  };
  const kelsor::host::FileId a_txt = walked("a.txt"), z_txt = walked("a/z.txt"), readme = walked("README");
  using How = kelsor::host::WalkedOpen;
  How how = How::failed;
  EXPECT_TRUE(kelsor::host::open_walked(root, "a/z.txt", z_txt, false, how).is_open());
  EXPECT_EQ(how, How::opened);
  const fs::path top(tree.native());
  // Another file at the name: not the one the walk found.
  fs::rename(top / "a.txt", top / "a.old");
  fs::copy_file(top / "B.txt", top / "a.txt");
  EXPECT_FALSE(kelsor::host::open_walked(root, "a.txt", a_txt, false, how).is_open());
  EXPECT_EQ(how, How::replaced);
  // A link at the name, even to the very file the walk found.
  fs::rename(top / "README", top / "README.old");
  fs::create_symlink("README.old", top / "README");
  EXPECT_FALSE(kelsor::host::open_walked(root, "README", readme, false, how).is_open());
  EXPECT_EQ(how, How::link_at_name);
  EXPECT_TRUE(kelsor::host::open_walked(root, "README", readme, true, how).is_open());
  // A folder of its path swapped for a link to itself.
  fs::rename(top / "a", top / "a.real");
  fs::create_directory_symlink("a.real", top / "a");
  EXPECT_FALSE(kelsor::host::open_walked(root, "a/z.txt", z_txt, false, how).is_open());
  EXPECT_EQ(how, How::link_on_the_way);
  EXPECT_TRUE(kelsor::host::open_walked(root, "a/z.txt", z_txt, true, how).is_open());
#endif
}

#ifdef __linux__
// An input opened to be written (the classic form's) is opened only once it
// is seen to be a regular file: a FIFO or device swapped in after the search
// is never opened at all, since opening one may already act. The FIFO tells
// whether a writer ever opened it: its reader then sees it hung up.
TEST(InputOpen, ForWritingOpensNothingButARegularFile) {
  const Tree tree;
  const std::string fifo = tree.native() + "fifo";
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(kelsor::host::File::open_input(fifo, false).is_open());
  EXPECT_FALSE(kelsor::host::File::open_input(tree.native() + "a", false).is_open());
  EXPECT_EQ(errno, EISDIR);
  pollfd hung{.fd = reader, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&hung, 1, 0), 0) << "the FIFO was opened for writing";
  ::close(reader);
  // A regular file, also through a link as the classic form follows them.
  EXPECT_TRUE(kelsor::host::File::open_input(tree.native() + "a.txt", false).is_open());
  EXPECT_TRUE(kelsor::host::File::open_input(tree.native() + "link.txt", false).is_open());
  bool is_link = false;
  EXPECT_FALSE(kelsor::host::File::open_input(tree.native() + "link.txt", false, &is_link).is_open());
  EXPECT_TRUE(is_link);
}
#endif

struct SearchCase {
  const char* pattern;
  std::vector<std::string> names;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << '"' << c.pattern << '"'; }

class Search : public testing::TestWithParam<SearchCase> {};

TEST_P(Search, FindsRegularUnhiddenFilesInByteOrder) {
  const Tree tree;
  kelsor::host::DirectorySearch search;
  const std::string pattern = tree.native() + spelled(GetParam().pattern);
  const kelsor::host::SearchResult result = search.first(pattern);
  // A folder that is not there, or is a file, has no match; it is not unreadable.
  EXPECT_EQ(result, GetParam().names.empty() ? kelsor::host::SearchResult::none : kelsor::host::SearchResult::found);
  std::vector<std::string> names;
  if (result == kelsor::host::SearchResult::found) {
    do {
      names.push_back(search.name());
    } while (search.next());
  }
  EXPECT_EQ(names, GetParam().names);
}

const SearchCase search_cases[] = {
#ifdef _WIN32
    {"*.*", {"B.txt", "README", "a.txt"}},
    {"system.txt", {}},  // looked up directly, and still hidden by its mark
    {"marked", {}},
#else
    {"*.*", {"B.txt", "README", "a.txt", "link.txt"}},
    {"dangling.txt", {}},
    {"fifo", {}},
    {"linked", {}},
#endif
    {"*.", {"README"}},    // a name without a dot matches as if it ended in one
    {"A.TXT", {"a.txt"}},  // as stored, whatever the case typed
    {"?.TXT", {"B.txt", "a.txt"}},
    {"c.d", {}},  // a folder is not a file
    {".hidden", {}},
    {"a/*", {"z.txt"}},
    {"a/.h.txt", {}},  // hidden, typed or not
    {"missing/*", {}},
    {"a.txt/*", {}},
};

INSTANTIATE_TEST_SUITE_P(Host, Search, testing::ValuesIn(search_cases));

}  // namespace
