// The library's calls, and the program's reading of its tables, when memory
// runs out halfway: this test program's allocations fail where a test asks,
// so its own file (the sanitizers keep allocation to themselves, and there
// it is skipped).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/option_files.h"
#include "cli/options.h"
#include "kelsor/kelsor.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELSOR_OWN_ALLOCATION 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KELSOR_OWN_ALLOCATION 0
#endif
#endif
#ifndef KELSOR_OWN_ALLOCATION
#define KELSOR_OWN_ALLOCATION 1
#endif

namespace {
// Allocations on this thread that succeed before one fails; negative: all do.
thread_local long allocations_left = -1;
}  // namespace

#if KELSOR_OWN_ALLOCATION
void* operator new(std::size_t size) {
  if (allocations_left == 0) {
    allocations_left = -1;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Not inlined: GCC would then see free() of what operator new returned, and
// warn of a mismatch that is none.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
#endif

namespace {

using kelsor::Encoding;

TEST(LibraryMemory, AStreamThatRunsOutLeavesItsOutputAndBeginsAnew) {
  if (!KELSOR_OWN_ALLOCATION) GTEST_SKIP() << "allocation is the sanitizer's";
  kelsor::Options options;
  options.from = Encoding::utf8;
  options.to = Encoding::utf8;
  // 32 notices fill a report that grew by doubling: the next one needs more room.
  std::string codes;
  for (int i = 0; i < 32; ++i) codes += "\\字=99.\n";
  const std::string fresh = "a\n\\字=55.\xFF";
  const kelsor::Result expected = kelsor::convert(fresh, options);

  for (const bool at_finish : {false, true}) {
    SCOPED_TRACE(at_finish ? "finish" : "feed");
    kelsor::StreamConverter stream(options);
    std::string out = "kept";
    out.reserve(1 << 16);  // the output's room is there: only a notice can fail
    if (at_finish) stream.feed(codes + "\\字=9", out);
    const std::string before = out;
    allocations_left = 0;
    EXPECT_THROW(at_finish ? stream.finish(out) : stream.feed(codes, out), std::bad_alloc);
    allocations_left = -1;
    EXPECT_EQ(out, before);
    // Nothing of the abandoned input carries over: not a cut escape, not a line.
    std::string again = stream.feed(fresh);
    again += stream.finish();
    EXPECT_EQ(again, expected.output);
    EXPECT_EQ(stream.report().notices, expected.notices);
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// convert_file() that runs out of memory, wherever it does, throws
// std::bad_alloc as every call here does (a Python caller gets MemoryError),
// never an Error that blames the file; the output's old file stays, and no
// temporary file is left beside it.
TEST(LibraryMemory, ConvertFileThatRunsOutThrowsBadAlloc) {
  if (!KELSOR_OWN_ALLOCATION) GTEST_SKIP() << "allocation is the sanitizer's";
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kelsor-memory-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.txt", std::ios::binary) << "a\\字=99.b";
  std::ofstream(dir / "out.txt", std::ios::binary) << "old";
  kelsor::Options options;
  options.make_folders = true;
  long ran_out = 0;
  for (long allowed = 0; allowed < 100000; ++allowed) {
    SCOPED_TRACE(allowed);
    allocations_left = allowed;
    try {
      kelsor::convert_file(dir / "in.txt", dir / "out.txt", options);
      allocations_left = -1;
      break;
    } catch (const std::bad_alloc&) {
      allocations_left = -1;
      ++ran_out;
    } catch (const kelsor::Error& e) {
      allocations_left = -1;
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(read_file(dir / "out.txt"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  }
  EXPECT_GT(ran_out, 0);
  EXPECT_NE(read_file(dir / "out.txt"), "old");
  fs::remove_all(dir);
}

// Memory that runs out while a table of --codes is read ends the run with
// the table named, as a list that runs out does, never with words that name
// nothing.
TEST(ProgramMemory, ATableThatRunsOutIsNamed) {
  if (!KELSOR_OWN_ALLOCATION) GTEST_SKIP() << "allocation is the sanitizer's";
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kelsor-memory-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string table;
  for (int code = 1; code < 1000; ++code) table += std::to_string(code) + " U+4E00 a note\n";
  std::ofstream(dir / "codes.txt", std::ios::binary) << table;
  const std::vector<std::string> files = {(dir / "codes.txt").string()};
  const std::string told = "kelsor: " + files[0] + ": cannot read this table: not enough memory\n";
  const int saved_stderr = ::dup(STDERR_FILENO);
  long ran_out = 0;
  for (long allowed = 0; allowed < 100000; ++allowed) {
    SCOPED_TRACE(allowed);
    const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    ::close(err);
    kelsor::CodeTable read;
    std::vector<kelsor::host::FileId> read_from;
    read_from.reserve(1);
    std::optional<int> status;
    allocations_left = allowed;
    try {
      status = kelsor::read_code_tables(files, kelsor::OutputEncoding::gb2312, read, read_from);
    } catch (const std::bad_alloc&) {
      status = -1;
    }
    allocations_left = -1;
    ::dup2(saved_stderr, STDERR_FILENO);
    if (!status) break;
    ++ran_out;
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(read_file(dir / "err"), told);
  }
  ::close(saved_stderr);
  EXPECT_GT(ran_out, 0);
  fs::remove_all(dir);
}

// A run that memory runs out for, wherever it does, does all it was asked
// or tells what it could not, with status 2: never an unclean check called
// clean, never a refusal untold, never a summary lost. A check, which
// writes no output, names none.
TEST(ProgramMemory, ARunThatRunsOutTellsWhatItLeft) {
  if (!KELSOR_OWN_ALLOCATION) GTEST_SKIP() << "allocation is the sanitizer's";
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kelsor-memory-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.txt", std::ios::binary) << "a\\\xD7\xD6=99.b\n";
  std::ofstream(dir / "x.exe", std::ios::binary) << "x";
  const std::string input = (dir / "in.txt").string(), program = (dir / "x.exe").string();
  struct Case {
    std::vector<const char*> args;
    int status;  // of the run that memory does not run out for, with these
    std::string err;
    std::string out;
  };
  const Case cases[] = {
      {{"--check", "-q", input.c_str()}, 1, "", input + "\t99\t1\t1\n"},
      {{"-n", input.c_str(), program.c_str(), "no-such-file", input.c_str()},
       1,
       "kelsor: " + input + ": would be converted into in.NEW\nkelsor: " + program +
           ": not converted: files with the extension exe are programs, archives, system files or outputs\n"
           "kelsor: no-such-file: no file matches\nkelsor: " +
           input +
           ": not converted: its output in.NEW comes from an earlier input\n"
           "kelsor: dry run: 1 would be converted, 3 refused, 0 failed; the inputs were not converted\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<const char*> argv = {"kelsor"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(nullptr);
    long ran_out = 0;
    for (long allowed = 0; allowed < 100000; ++allowed) {
      SCOPED_TRACE(allowed);
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      allocations_left = allowed;
      int status = 0;
      try {
        status = kelsor::run_option_interface(static_cast<int>(argv.size()) - 1, argv.data());
      } catch (const std::bad_alloc&) {
        status = -1;
      }
      const bool ran_short = allocations_left == -1;
      allocations_left = -1;
      const std::string err = testing::internal::GetCapturedStderr();
      const std::string out = testing::internal::GetCapturedStdout();
      if (!ran_short) {
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(out, c.out);
        break;
      }
      ++ran_out;
      // The entry's last words, which name nothing, end only a run that has
      // told nothing yet: once an input is told, its run ends in its words.
      if (status == -1) {
        EXPECT_EQ(err, "");
      }
      if (status == -1 || (status == c.status && err == c.err && out == c.out)) continue;
      EXPECT_EQ(status, 2) << err;
      EXPECT_NE(err.find("not enough memory"), std::string::npos) << err;
      EXPECT_EQ(err.find("in.NEW:"), std::string::npos) << err;
    }
    EXPECT_GT(ran_out, 0);
  }
  fs::remove_all(dir);
}

}  // namespace
