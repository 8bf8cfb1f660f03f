// The job meets what changed between the search and the open: an input that
// is gone, or that was replaced by a FIFO, is refused without hanging and
// without creating an output.
#include "job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class JobTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelsor-job-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    run_.in_path = dir_.string() + "/";
    run_.out_path = dir_.string() + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string reformat(const std::string& ff_name) {
    run_.ff_name = ff_name;
    testing::internal::CaptureStderr();
    kelsor::ReFormat(run_);
    return testing::internal::GetCapturedStderr();
  }

  fs::path dir_;
  kelsor::RunState run_;
};

TEST_F(JobTest, InputRemovedAfterTheSearch) {
  EXPECT_EQ(reformat("GONE.TXT"), "Cannot open in_file: " + dir_.string() + "/GONE.TXT\n");
  EXPECT_FALSE(fs::exists(dir_ / "GONE.NEW"));
  EXPECT_FALSE(run_.io_failed);
}

TEST_F(JobTest, InputReplacedByAFifo) {
  ASSERT_EQ(::mkfifo((dir_ / "PIPE.TXT").c_str(), 0644), 0);
  EXPECT_EQ(reformat("PIPE.TXT"), "Cannot open in_file: " + dir_.string() + "/PIPE.TXT\n");
  EXPECT_FALSE(fs::exists(dir_ / "PIPE.NEW"));
}

TEST_F(JobTest, ConvertsAndRecordsTheOutput) {
  std::ofstream(dir_ / "A.TXT") << "\\bf{A}";
  EXPECT_EQ(reformat("A.TXT"), "Reformating: " + dir_.string() + "/A.TXT \n");
  EXPECT_TRUE(run_.file_name.contains(dir_.string() + "/A.NEW"));
  EXPECT_EQ(reformat("A.TXT"), "File: " + dir_.string() + "/A.NEW has existed.\n");
}

}  // namespace
