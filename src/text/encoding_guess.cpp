#include "text/encoding_guess.h"

#include <cstdint>

namespace kelsor {
namespace {

// The length of the UTF-8 sequence at `at`, 0 when it is not valid
// (overlong, a surrogate, beyond U+10FFFF, a stray continuation byte),
// and `cut` set when it is valid as far as `head` goes but ends past it.
std::size_t utf8_length(std::span<const unsigned char> head, std::size_t at, bool& cut) {
  const unsigned lead = head[at];
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i == head.size()) {
      cut = true;
      return length;
    }
    const unsigned byte = head[at + i];
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

bool valid_utf8_beyond_ascii(std::span<const unsigned char> head) {
  bool beyond_ascii = false;
  for (std::size_t at = 0; at < head.size();) {
    if (head[at] < 0x80) {
      ++at;
      continue;
    }
    bool cut = false;
    const std::size_t length = utf8_length(head, at, cut);
    if (length == 0) return false;
    if (cut) break;
    beyond_ascii = true;
    at += length;
  }
  return beyond_ascii;
}

bool gbk_trail(unsigned byte) { return byte >= 0x40 && byte <= 0xFE && byte != 0x7F; }

// Read pair by pair, as GBK reads it: a lead takes its trail, so that the
// second byte of a pair is never taken for a lead.
bool holds_gbk_only_pair(std::span<const unsigned char> head) {
  for (std::size_t at = 0; at + 1 < head.size();) {
    const unsigned lead = head[at];
    const unsigned trail = head[at + 1];
    if (lead < 0x81 || lead == 0xFF || !gbk_trail(trail)) {
      ++at;
      continue;
    }
    if (lead <= 0xA0 || trail <= 0xA0) return true;
    at += 2;
  }
  return false;
}

}  // namespace

InputEncoding guess_input_encoding(std::span<const unsigned char> head) {
  if (head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) return InputEncoding::utf8;
  if (valid_utf8_beyond_ascii(head)) return InputEncoding::utf8;
  if (holds_gbk_only_pair(head)) return InputEncoding::gbk;
  return InputEncoding::gb2312;
}

}  // namespace kelsor
