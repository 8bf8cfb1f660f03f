/// A realistic corpus, made on the spot: about two thirds GB2312 characters
/// of rows 16 to 55 in lines of 10 to 60 characters, the rest ASCII words,
/// digits and punctuation, markup, escapes and CR LF line ends. The same seed
/// gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kelsor::bench {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint32_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<std::uint32_t>(s_ >> 16);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }

 private:
  std::uint64_t s_;
};

inline void append_hanzi(std::string& s, Rng& rng, int count) {
  for (int i = 0; i < count; ++i) {
    // Rows 16 to 55; row 55 ends at its 89th character.
    const std::uint32_t row = rng.below(40);
    s += static_cast<char>(0xB0 + row);
    s += static_cast<char>(0xA1 + rng.below(row == 39 ? 89 : 94));
  }
}

inline void append_ascii(std::string& s, Rng& rng) {
  static const char* const words[] = {"the", "Kelsor", "GB2312", "text", "file", "Version", "data", "of"};
  static const char* const markup[] = {"\\bf{",         "}",   "\\par.", "\\it{", "\\\\",           "\\{",
                                       "\\}",           "\\%", "\\|",    "|",     "\\\xD7\xD6=15.", "\\\xD7\xD6=58.",
                                       "\\\xD7\xD6=00."};
  // Markup and escapes come about twice a line, as in real documents.
  const std::uint32_t kind = rng.below(16);
  if (kind < 7) {
    s += words[rng.below(8)];
    s += ' ';
  } else if (kind < 10) {
    s += std::to_string(rng.below(100000));
  } else if (kind < 14) {
    s += ",.;:!?()-"[rng.below(9)];
  } else {
    s += markup[rng.below(13)];
  }
}

/// At least `size` bytes of corpus, cut at `size`.
inline std::string make_corpus(std::size_t size, std::uint64_t seed = 1) {
  Rng rng(seed);
  std::string s;
  s.reserve(size + 256);
  while (s.size() < size) {
    const int chars = 10 + static_cast<int>(rng.below(51));
    for (int done = 0; done < chars;) {
      if (rng.below(20) < 11) {
        const int run = 1 + static_cast<int>(rng.below(6));
        append_hanzi(s, rng, run);
        done += run;
      } else {
        append_ascii(s, rng);
        ++done;
      }
    }
    s += "\r\n";
  }
  s.resize(size);
  return s;
}

/// At least `size` bytes, cut at `size`, of GB2312 text thick with
/// character-code escapes: one after every one to three characters, in
/// lines of about 40 characters. The codes are the built-in ones and 0, or
/// with `any_code` any of -9 to 999, three-digit ones included.
inline std::string make_code_corpus(std::size_t size, bool any_code, std::uint64_t seed = 1) {
  static const int built_in[] = {0, 15, 20, 27, 35, 40, 58, 66, 77, 78, 94, 95, 97, 98};
  Rng rng(seed);
  std::string s;
  s.reserve(size + 256);
  while (s.size() < size) {
    for (int done = 0; done < 40;) {
      const int run = 1 + static_cast<int>(rng.below(3));
      append_hanzi(s, rng, run);
      done += run;
      const int code = any_code ? static_cast<int>(rng.below(1009)) - 9 : built_in[rng.below(14)];
      // A sign and a digit, two digits, or two and the third after them;
      // the dot ends the escape's sequence.
      char field[8];
      std::snprintf(field, sizeof field, code < 0 ? "%d." : code < 100 ? "%02d." : "%03d.", code);
      s += "\\\xD7\xD6=";
      s += field;
    }
    s += "\r\n";
  }
  s.resize(size);
  return s;
}

}  // namespace kelsor::bench
