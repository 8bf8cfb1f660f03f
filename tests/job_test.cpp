// The job meets what changed between the search and the open: an input that
// is gone, or that was replaced by a FIFO, is refused without hanging and
// without creating an output; a converted output is recorded, so that the
// next match with its name is refused.
#include "run/job.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "cli/classic.h"
#include "run/messages.h"
#include "run/workers.h"

namespace {

namespace fs = std::filesystem;

class JobTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("kelsor-job-" + std::to_string(random()) + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(dir_));
    options_.input_dir = {dir_.string() + "/", dir_.string() + "/"};
    options_.output_dir = options_.input_dir;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string convert(const std::string& stored_name) {
    testing::internal::CaptureStderr();
    kelsor::convert_match(kelsor::name_match(options_, stored_name), record_, converter_, report_);
    return testing::internal::GetCapturedStderr();
  }

  fs::path dir_;
  kelsor::RunOptions options_;
  kelsor::RunRecord record_;
  kelsor::FileConversion converter_{0};  // small inputs only
  kelsor::ClassicReport report_;
};

TEST_F(JobTest, InputRemovedAfterTheSearch) {
  EXPECT_EQ(convert("GONE.TXT"), "Cannot open in_file: " + dir_.string() + "/GONE.TXT\n");
  EXPECT_FALSE(fs::exists(dir_ / "GONE.NEW"));
  EXPECT_FALSE(record_.io_failed);
}

#ifndef _WIN32
TEST_F(JobTest, InputReplacedByAFifo) {
  ASSERT_EQ(::mkfifo((dir_ / "PIPE.TXT").c_str(), 0644), 0);
  EXPECT_EQ(convert("PIPE.TXT"), "Cannot open in_file: " + dir_.string() + "/PIPE.TXT\n");
  EXPECT_FALSE(fs::exists(dir_ / "PIPE.NEW"));
}
#endif

TEST_F(JobTest, ConvertsAndRecordsTheOutput) {
  std::ofstream(dir_ / "A.TXT") << "\\bf{A}";
  EXPECT_EQ(convert("A.TXT"), "Reformating: " + dir_.string() + "/A.TXT \n");
  EXPECT_TRUE(record_.produced_outputs.contains(kelsor::host::file_name_key(dir_.string() + "/A.NEW")));
  EXPECT_EQ(convert("A.TXT"), "File: " + dir_.string() + "/A.NEW has existed.\n");
}

// The classic naming: the base is the stored name up to its first '.', the
// extension all after it, and the output the base with the outputs'
// extension in the output directory.
TEST(NameMatch, BaseUpToTheFirstDot) {
  kelsor::RunOptions options;
  options.input_dir = {"IN\\", "IN/"};
  options.output_dir = {"OUT\\", "OUT/"};
  const struct {
    const char* stored;
    const char* base;
    const char* extension;
    const char* output;
  } cases[] = {
      {"A.TXT", "A", "TXT", "A.NEW"}, {"A.B.TXT", "A", "B.TXT", "A.NEW"}, {"README", "README", "", "README.NEW"},
      {"FOO.", "FOO", "", "FOO.NEW"}, {".TXT", "", "TXT", ".NEW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const kelsor::Match m = kelsor::name_match(options, c.stored);
    EXPECT_EQ(m.stored_name, c.stored);
    EXPECT_EQ(m.base, c.base);
    EXPECT_EQ(m.extension, c.extension);
    EXPECT_EQ(m.input.shown, std::string("IN\\") + c.stored);
    EXPECT_EQ(m.input.native, std::string("IN/") + c.stored);
    EXPECT_EQ(m.output.shown, std::string("OUT\\") + c.output);
    EXPECT_EQ(m.output.native, std::string("OUT/") + c.output);
  }
}

#ifdef __linux__
// The workers are sized from the CPUs the process may run on: under an
// affinity mask of one CPU there is one, and a large file is converted on the
// calling thread.
TEST(Host, UsableCpusFollowTheAffinityMask) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(2);
    ::_exit(kelsor::host::usable_cpus() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(kelsor::host::usable_cpus(), 1u);
}
#endif

// The run's threads and outputs, decided once from the host's facts: the
// job workers need anonymous outputs, room for descriptors, two CPUs and two
// jobs; the block pipeline leaves one CPU to its committer and takes more
// workers for the slower character conversion.
TEST(Workers, DecidedFromTheHostsFacts) {
  const kelsor::Encodings classic;
  const kelsor::Encodings characters{kelsor::InputEncoding::utf8, kelsor::OutputEncoding::utf8, kelsor::LineEnds::keep};
  const struct {
    const char* what;
    kelsor::WorkerFacts facts;
    std::size_t jobs_expected;
    const kelsor::Encodings& encodings;
    kelsor::Workers expected;
  } cases[] = {
      {"many CPUs", {16, 1000, true, false}, 10, classic, {4, 6, true}},
      {"characters", {16, 1000, true, false}, 10, characters, {4, 12, true}},
      {"named asked", {16, 1000, true, true}, 10, classic, {0, 6, false}},
      {"no anonymous files", {16, 1000, false, false}, 10, classic, {0, 6, false}},
      {"few descriptors", {16, 255, true, false}, 10, classic, {0, 6, true}},
      {"just enough descriptors", {16, 256, true, false}, 10, classic, {4, 6, true}},
      {"one job", {16, 1000, true, false}, 1, classic, {0, 6, true}},
      {"one CPU", {1, 1000, true, false}, 10, characters, {0, 0, true}},
      {"two CPUs", {2, 1000, true, false}, 10, classic, {2, 1, true}},
      {"three CPUs", {3, 1000, true, false}, 10, characters, {3, 2, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const kelsor::Workers w = kelsor::decide_workers(c.facts, c.jobs_expected, c.encodings);
    EXPECT_EQ(w.jobs, c.expected.jobs);
    EXPECT_EQ(w.pipeline, c.expected.pipeline);
    EXPECT_EQ(w.anonymous_outputs, c.expected.anonymous_outputs);
  }
}

// Held lines go out together and in order, at a flush, when the next would
// not fit, or at the end, each write after the hook; a text larger than the
// whole room is not held.
TEST(HeldLines, WrittenTogetherInOrder) {
  const std::string big(std::size_t{40} * 1024, 'x');
  int writes = 0;
  testing::internal::CaptureStderr();
  {
    kelsor::message::HeldLines held([&writes] { ++writes; });
    EXPECT_TRUE(held.hold("one\n"));
    EXPECT_TRUE(held.hold("two\n"));
    EXPECT_EQ(writes, 0);
    held.flush();
    held.flush();  // nothing held, nothing written
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(held.hold(big));
    EXPECT_TRUE(held.hold(big));  // no room beside the first: that one goes
    EXPECT_EQ(writes, 2);
    EXPECT_FALSE(held.hold(std::string(std::size_t{64} * 1024 + 1, 'y')));
    EXPECT_EQ(writes, 3);
    EXPECT_TRUE(held.hold("three\n"));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "one\ntwo\n" + big + big + "three\n");
  EXPECT_EQ(writes, 4);
}

#ifndef _WIN32
// KELSOR_TEMPORARY asks for named temporary outputs only when it is `named`.
TEST(Workers, NamedAskedByTheEnvironment) {
  for (const auto& [value, named] : {std::pair{"named", true}, {"anonymous", false}, {"", false}}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(::setenv("KELSOR_TEMPORARY", value, 1), 0);
    EXPECT_EQ(kelsor::worker_facts().named_asked, named);
  }
  ASSERT_EQ(::unsetenv("KELSOR_TEMPORARY"), 0);
  EXPECT_FALSE(kelsor::worker_facts().named_asked);
}
#endif

}  // namespace
