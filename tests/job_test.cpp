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

#include "cli/classic.h"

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
  kelsor::FileConversion converter_;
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

}  // namespace
