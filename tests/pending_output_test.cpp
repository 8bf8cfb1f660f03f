// A pending output over a real folder: it takes its final name only when
// the move there succeeds, and its hidden temporary file outlives neither a
// failed move (once discarded) nor a fatal signal at its creation.

// The test's own openat below must not meet the C library's inline wrapper.
#undef _FORTIFY_SOURCE

#include "host/pending_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#ifdef __linux__
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstring>

#include "host/process.h"
#endif

namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("kelsor-pending-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directory(dir_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  [[nodiscard]] fs::path path(const std::string& name) const { return dir_ / name; }
  /// The folder's entries, hidden ones too, sorted.
  [[nodiscard]] std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path dir_;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Kind = kelsor::host::PendingOutput::Kind;

// A named temporary file moved over its final name: onto a free name it
// takes it; onto a folder that holds a file the move fails, commit() says
// so, and discard() leaves nothing hidden behind.
TEST(PendingOutput, NamedCommitReportsAFailedMove) {
  const std::string bytes = "converted";
  for (const bool folder_in_the_way : {false, true}) {
    SCOPED_TRACE(folder_in_the_way ? "a folder that holds a file at the name" : "a free name");
    const Folder dir;
    kelsor::host::PendingOutput out(dir.path("X").string(), 0644, Kind::named_only);
    ASSERT_TRUE(out.is_open());
    ASSERT_TRUE(out.write_all({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
    ASSERT_TRUE(out.close());
    if (folder_in_the_way) {
      fs::create_directory(dir.path("X"));
      std::ofstream(dir.path("X") / "kept") << "kept";
    }
    EXPECT_EQ(out.commit(), !folder_in_the_way);
    EXPECT_TRUE(out.discard());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"X"});
    if (folder_in_the_way) {
      EXPECT_EQ(read(dir.path("X") / "kept"), "kept");
    } else {
      EXPECT_EQ(read(dir.path("X")), bytes);
    }
  }
}

// A symbolic link to a folder, or false where the host cannot make one
// (mingw's library has none; Windows itself may need a privilege).
bool folder_link(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  // Wine says it made one and makes nothing: what stands there is asked.
  ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD a = ::GetFileAttributesW(link.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return !ec;
#endif
}

// A folder below the one the user named (the anchor) put in place as a
// link once the output is being written, before it takes its name: commit()
// meets the link, names it, and nothing is made or written through it; what
// the output made on its way is gone again.
TEST(PendingOutput, LinkPlantedBelowTheAnchorIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::vector<std::string> folders_before;  // made before the output starts
    std::vector<std::string> folders_after;   // made by another while it is written
    std::string link;                         // then a link to `elsewhere` put here
  };
  const Case cases[] = {
      {"the first folder to make", {}, {}, "out/s1"},
      {"one made by another below one to make", {}, {"out/s1"}, "out/s1/s2"},
      {"below one that stood", {"out/s1"}, {}, "out/s1/s2"},
  };
  const std::string bytes = "converted";
  for (const Case& c : cases) {
    for (const Kind kind : {Kind::any, Kind::named_only}) {
      SCOPED_TRACE(std::string(c.name) + (kind == Kind::any ? ", any" : ", named"));
      const Folder dir;
      fs::create_directory(dir.path("out"));
      fs::create_directory(dir.path("elsewhere"));
      for (const std::string& f : c.folders_before) fs::create_directories(dir.path(f));
      const std::string anchor = dir.path("out").string() + "/";
      kelsor::host::PendingOutput out(anchor + "s1/s2/x.NEW", 0644, kind, true, anchor.size());
      ASSERT_TRUE(out.is_open());
      ASSERT_TRUE(out.write_all({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
      ASSERT_TRUE(out.close());
      for (const std::string& f : c.folders_after) fs::create_directories(dir.path(f));
      if (!folder_link(dir.path("elsewhere"), dir.path(c.link))) GTEST_SKIP() << "no links to folders here";
      EXPECT_FALSE(out.commit());
      EXPECT_EQ(out.link_in_the_way(), dir.path(c.link).string().size());
      EXPECT_TRUE(out.discard());
      EXPECT_TRUE(fs::is_empty(dir.path("elsewhere")));
      // Only what stood and what the other made, the link among it.
      std::vector<std::string> left;
      for (const auto& e : fs::recursive_directory_iterator(dir.path("out"))) {
        left.push_back(e.path().lexically_relative(dir.path("")).string());
      }
      std::sort(left.begin(), left.end());
      std::vector<std::string> expected = c.folders_before;
      expected.insert(expected.end(), c.folders_after.begin(), c.folders_after.end());
      expected.push_back(c.link);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(left, expected);
    }
  }
}

// The same link standing before the output starts: it is not made, and the
// link is named.
TEST(PendingOutput, LinkBelowTheAnchorRefusesTheOutput) {
  for (const bool make_folder : {false, true}) {
    SCOPED_TRACE(make_folder ? "folders made" : "folders stand");
    const Folder dir;
    fs::create_directories(dir.path("out/s1"));
    fs::create_directory(dir.path("elsewhere"));
    if (!folder_link(dir.path("elsewhere"), dir.path("out/s1/s2"))) GTEST_SKIP() << "no links to folders here";
    const std::string anchor = dir.path("out").string() + "/";
    kelsor::host::PendingOutput out(anchor + "s1/s2/x.NEW", 0644, Kind::any, make_folder, anchor.size());
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(out.link_in_the_way(), dir.path("out/s1/s2").string().size());
    EXPECT_TRUE(fs::is_empty(dir.path("elsewhere")));
    const kelsor::host::OutputName name = kelsor::host::look_at_output(anchor + "s1/s2/x.NEW", anchor.size());
    EXPECT_EQ(name.kept, kelsor::host::OutputName::Kept::link);
    EXPECT_EQ(name.in_the_way, dir.path("out/s1/s2").string().size());
    // The whole folder named by the user: the link is followed, as named.
    EXPECT_TRUE(kelsor::host::look_at_output(anchor + "s1/s2/x.NEW").replaceable());
  }
}

#ifdef __linux__

// Set in a child only: the next exclusive create of a hidden temporary
// output raises SIGTERM as soon as the file exists, before the call returns.
std::atomic<bool> terminate_at_hidden_create{false};

}  // namespace

// Every openat of this executable, the host layer's too, comes here first.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved
extern "C" int openat(int dir_fd, const char* path, int flags, ...) {
  unsigned mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, unsigned);
    va_end(args);
  }
  const auto fd = static_cast<int>(::syscall(SYS_openat, dir_fd, path, flags, mode));
  if (fd >= 0 && (flags & O_EXCL) != 0 && std::strncmp(path, ".kelsor-", 8) == 0 &&
      terminate_at_hidden_create.exchange(false)) {
    ::raise(SIGTERM);
  }
  return fd;
}

namespace {

// A SIGTERM the moment the hidden temporary file is created waits until the
// file is recorded for the handler, which then removes it: the process ends
// of the signal and the folder stays empty.
TEST(PendingOutput, SignalAtTheHiddenCreateLeavesNothing) {
  const Folder dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGTERM, SIG_DFL);  // a SIGTERM the test runner ignores would not reach the handler
    kelsor::host::prepare_process();
    terminate_at_hidden_create = true;
    const kelsor::host::PendingOutput out(dir.path("X").string(), 0644, Kind::named_only);
    ::_exit(out.is_open() ? 0 : 1);  // reached only when the signal did not end the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

#endif

}  // namespace
