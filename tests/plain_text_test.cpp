// The vector kernel must give the same bytes as the portable loop, for every
// byte value, at every length and position of the stop bytes.
#include "plain_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using kelsor::plain_text::convert;
using kelsor::plain_text::convert_portable;

struct Result {
  std::size_t consumed;
  bool in_sequence;
  std::string bytes;
  friend bool operator==(const Result&, const Result&) = default;
};

template <typename F>
Result run(F f, const std::string& in) {
  std::vector<unsigned char> out(2 * in.size() + 64);
  unsigned char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const kelsor::plain_text::Stop stop = f(p, p + in.size(), o);
  return {static_cast<std::size_t>(stop.p - p), stop.in_sequence,
          std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(o - out.data()))};
}

TEST(PlainText, VectorKernelMatchesPortableLoop) {
  if (!kelsor::plain_text::vector_kernel_in_use()) GTEST_SKIP() << "no vector kernel on this processor";
  std::mt19937 rng(7);
  // Every byte value in every position of a 16-byte block, and random
  // mixes weighted towards the bytes that change length or stop the run.
  for (int b = 0; b < 256; ++b) {
    for (std::size_t pos = 0; pos < 40; ++pos) {
      std::string in(48, 'a');
      in[pos] = static_cast<char>(b);
      ASSERT_EQ(run(convert, in), run(convert_portable, in)) << "byte " << b << " at " << pos;
    }
  }
  const std::string special = "\\}|-. aZ09!{%\xB0\xA1\xD7";
  for (int round = 0; round < 20000; ++round) {
    std::string in(rng() % 200, '\0');
    for (char& c : in) c = (rng() % 3 == 0) ? special[rng() % special.size()] : static_cast<char>(rng() % 256);
    ASSERT_EQ(run(convert, in), run(convert_portable, in)) << "round " << round;
  }
}

TEST(PlainText, FindSequenceEnd) {
  for (char stop : {'.', '{', '\\'}) {
    for (std::size_t pos = 0; pos < 40; ++pos) {
      std::string in(40, 'x');
      in[pos] = stop;
      const auto* p = reinterpret_cast<const unsigned char*>(in.data());
      EXPECT_EQ(kelsor::plain_text::find_sequence_end(p, p + in.size()) - p, static_cast<std::ptrdiff_t>(pos));
    }
  }
  const std::string none(40, '}');
  const auto* p = reinterpret_cast<const unsigned char*>(none.data());
  EXPECT_EQ(kelsor::plain_text::find_sequence_end(p, p + none.size()), p + none.size());
}

}  // namespace
