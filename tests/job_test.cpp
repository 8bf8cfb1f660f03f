// The job meets what changed between the search and the open: an input that
// is gone, or that was replaced by a FIFO, is refused without hanging and
// without creating an output.
#include "job.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "converter.h"

namespace {

namespace fs = std::filesystem;

class JobTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("kelsor-job-" + std::to_string(random()) + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(dir_));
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

#ifndef _WIN32
TEST_F(JobTest, InputReplacedByAFifo) {
  ASSERT_EQ(::mkfifo((dir_ / "PIPE.TXT").c_str(), 0644), 0);
  EXPECT_EQ(reformat("PIPE.TXT"), "Cannot open in_file: " + dir_.string() + "/PIPE.TXT\n");
  EXPECT_FALSE(fs::exists(dir_ / "PIPE.NEW"));
}
#endif

TEST_F(JobTest, ConvertsAndRecordsTheOutput) {
  std::ofstream(dir_ / "A.TXT") << "\\bf{A}";
  EXPECT_EQ(reformat("A.TXT"), "Reformating: " + dir_.string() + "/A.TXT \n");
  EXPECT_TRUE(run_.file_name.contains(dir_.string() + "/A.NEW"));
  EXPECT_EQ(reformat("A.TXT"), "File: " + dir_.string() + "/A.NEW has existed.\n");
}

// Where two large strings first differ (npos when equal); gtest's own diff
// of megabytes would not end.
std::size_t first_difference(const std::string& a, const std::string& b) {
  const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (ia == a.end() && ib == b.end()) return std::string::npos;
  return static_cast<std::size_t>(ia - a.begin());
}

// Large inputs are converted in blocks on several threads: the bytes and the
// messages must be those of one converter fed the whole file, also where a
// block begins inside a control sequence or a character-code escape.
TEST_F(JobTest, LargeInputsConvertAsOneStream) {
  constexpr std::size_t block = std::size_t{128} * 1024;
  const std::string hz = "\\\xD7\xD6";
  std::string periodic;
  while (periodic.size() < (3 << 20)) {
    periodic += "Hello \\bf{\xB4\xD6}|x " + hz + "=15. " + hz + "=123. \xD6\xD0\\par.  end\r\n";
  }
  std::string spanning;
  for (int i = 0; i < 12; ++i) {
    spanning += "\\" + std::string(300 * 1024, 'x') + ".AB ";  // sequences longer than a block
    spanning.resize((i + 1) * 3 * block - 3, 'y');
    spanning += hz + "=2" + "7.";  // an escape cut by the block boundary
  }
  spanning += "\\unended " + std::string(2 * block, 'z');
  std::string random(2 << 20, '\0');
  unsigned seed = 1;
  const std::string alphabet = "\\{}.|%- aZ9\xD7\xD6=1\n\xB0\xA1";
  for (char& c : random) {
    seed = seed * 1103515245u + 12345u;
    c = alphabet[(seed >> 16) % alphabet.size()];
  }

  for (const std::string* input : {&periodic, &spanning, &random}) {
    std::string expected_err = "Reformating: " + dir_.string() + "/BIG.TXT \n";
    kelsor::Converter reference([&](int code) {
      char line[80];
      std::snprintf(line, sizeof line, "Find a missed Chinese character, the code of \\HZ is: %4d .\n", code);
      expected_err += line;
    });
    std::vector<unsigned char> out(kelsor::Converter::max_output(input->size()) + 2);
    std::size_t n = reference.feed({reinterpret_cast<const unsigned char*>(input->data()), input->size()}, out.data());
    n += reference.finish(out.data() + n);
    const std::string expected(reinterpret_cast<const char*>(out.data()), n);

    std::ofstream(dir_ / "BIG.TXT", std::ios::binary) << *input;
    fs::remove(dir_ / "BIG.NEW");
    run_.file_name.clear();
    EXPECT_EQ(first_difference(reformat("BIG.TXT"), expected_err), std::string::npos) << "in the messages";
    std::ifstream got_file(dir_ / "BIG.NEW", std::ios::binary);
    const std::string got{std::istreambuf_iterator<char>(got_file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(first_difference(got, expected), std::string::npos) << "in the output";
  }
}

}  // namespace
