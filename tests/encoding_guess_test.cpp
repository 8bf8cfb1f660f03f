// The guess of an input's encoding from its first bytes, on heads that
// real archives hold.
#include "text/encoding_guess.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using kelsor::InputEncoding;

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += piece;
  s.resize(bytes);
  return s;
}

InputEncoding guess(std::string_view head) {
  return kelsor::guess_input_encoding({reinterpret_cast<const unsigned char*>(head.data()), head.size()});
}

struct Head {
  const char* what;
  std::string bytes;
  InputEncoding expected;
};

TEST(EncodingGuess, HeadsAsArchivesHoldThem) {
  const std::size_t full = kelsor::encoding_guess_bytes;
  const Head heads[] = {
      {"a byte order mark before bytes UTF-8 lacks", "\xEF\xBB\xBF\xD6\xD0\\par.", InputEncoding::utf8},
      {"UTF-8 Chinese in markup", "\\bf{\xE4\xB8\xAD\xE6\x96\x87}\\par.\n", InputEncoding::utf8},
      // 中 is three bytes: 65,536 bytes of them end one byte into one.
      {"UTF-8 cut inside a character at the end", repeated("\xE4\xB8\xAD", full), InputEncoding::utf8},
      {"UTF-8 with a byte no UTF-8 holds", "\xE4\xB8\xAD\xFF", InputEncoding::gb2312},
      {"UTF-8 with a two-byte overlong form", "\xE4\xB8\xAD\xC0\xAF", InputEncoding::gb2312},
      {"UTF-8 with a three-byte overlong form", "\xE4\xB8\xAD\xE0\x80\xAF", InputEncoding::gb2312},
      // Not UTF-8; however it is paired, ED A0 80 holds a pair only GBK defines.
      {"UTF-8 with a surrogate", "\xE4\xB8\xAD\xED\xA0\x80", InputEncoding::gbk},
      {"a GBK lead 0x81-0xA0", "\x81\x5C \\par.", InputEncoding::gbk},
      {"a GBK trail below 0xA1", "\xD6\xD0\xB0\x5C", InputEncoding::gbk},
      {"a lead 0xA1-0xFE with 0x7F after it", "\xB0\x7F", InputEncoding::gb2312},
      {"plain GB2312", "\xD6\xD0\xCE\xC4\\par.\r\n", InputEncoding::gb2312},
      // Read pair by pair, D0 5C is never a pair: the backslash is markup.
      {"GB2312 with markup after a pair", "\xD6\xD0\\par.", InputEncoding::gb2312},
      {"ASCII only", "\\bf{Title}\\par.\n", InputEncoding::gb2312},
      {"nothing", "", InputEncoding::gb2312},
      {"GB2312 with an undefined pair", "\xAA\xA1\xD6\xD0\xCE\xC4", InputEncoding::gb2312},
      {"ASCII with a UTF-8 lead cut at the end", repeated("ab", full - 1) + "\xE4", InputEncoding::gb2312},
      {"a GBK lead cut at the end", repeated("ab", full - 1) + "\x81", InputEncoding::gb2312},
      {"GB2312 cut inside a pair at the end", repeated("\xD6\xD0", full - 1), InputEncoding::gb2312},
  };
  for (const Head& head : heads) EXPECT_EQ(guess(head.bytes), head.expected) << head.what;
}

}  // namespace
