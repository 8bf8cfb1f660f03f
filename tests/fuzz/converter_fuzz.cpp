// libFuzzer target: the byte converter and the character converter must
// give the same bytes and notices whether the input comes whole or in random
// cuts and stay within their output bounds; the character converter reading
// checked GB2312 must write what the byte converter writes and tell the same
// swallowed text, with keep_lines too; and every kernel
// this processor has must agree with the portable one, in plain text, in a
// control sequence and in the character converter's plain text, alone and
// within the converter. All of it holds with the built-in code table, and again
// with a table the input's first bytes make for the text after them. The
// input is also read as a user's table, which must never hold what the
// outputs cannot write.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "text/byte_converter.h"
#include "text/character_converter.h"
#include "text/code_table.h"
#include "text/gb_tables.h"
#include "text/kernels/kernel.h"

namespace {

// A notice with the input position it concerns; for swallowed text, its
// value, bytes and lines, and where its sequence ended.
using Notice = std::tuple<kelsor::TextNotice::Kind, int, std::uint64_t, std::uint64_t, std::uint64_t>;

struct Converted {
  std::string bytes;
  std::vector<int> missed;
  std::vector<Notice> swallowed;
};

// Feeds `data` to `converter` in pieces whose lengths come from `seed` (0:
// whole), checking that no more than `per_byte` bytes come out per byte in,
// and `slack` besides.
template <typename C>
std::string feed(C& converter, const std::uint8_t* data, std::size_t size, std::uint32_t seed, std::size_t per_byte,
                 std::size_t slack) {
  std::string out(C::max_output(size) + C::max_finish_output, '\0');
  auto* const o = reinterpret_cast<unsigned char*>(out.data());
  std::size_t written = 0;
  for (std::size_t at = 0; at < size;) {
    std::size_t n = size - at;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (seed >> 16) % 9);
    }
    const std::size_t made = converter.feed({data + at, n}, o + written);
    if (made > C::max_output(n)) std::abort();  // the bound each feed promises
    written += made;
    at += n;
    if (written > per_byte * at + slack) std::abort();
  }
  written += converter.finish(o + written);
  out.resize(written);
  return out;
}

Converted convert(const kelsor::CodeChart& codes, const std::uint8_t* data, std::size_t size, std::uint32_t seed,
                  bool keep_lines = false) {
  Converted result;
  kelsor::ByteConverter converter([&](int code) { result.missed.push_back(code); }, codes, keep_lines);
  converter.set_swallowed([&](kelsor::TextNotice n) {
    // Told where its sequence ended, which lies within the input, and no
    // sooner than it began.
    if (converter.notice_position() > size || n.bytes == 0 || n.bytes > converter.notice_position()) std::abort();
    result.swallowed.emplace_back(n.kind, n.value, converter.notice_position(), n.bytes, n.lines);
  });
  result.bytes = feed(converter, data, size, seed, 2, 2);
  return result;
}

struct Encoded {
  std::string bytes;
  std::vector<Notice> notices;  // with their positions
  std::uint64_t invalid = 0;
  bool operator==(const Encoded&) const = default;
};

// The same through the character converter in `encodings`.
Encoded convert(const kelsor::Encodings& encodings, const std::uint8_t* data, std::size_t size, std::uint32_t seed) {
  Encoded result;
  kelsor::CharacterConverter converter(encodings);
  converter.set_report([&](kelsor::TextNotice n) {
    result.notices.emplace_back(n.kind, n.value, converter.notice_position(), n.bytes, n.lines);
  });
  result.bytes = feed(converter, data, size, seed, 3, 9);  // a cut character comes out with the next feed
  result.invalid = converter.take_invalid_count();
  return result;
}

// A table of up to seven entries from the bytes at `data`, which it passes
// by: codes mostly where escapes name them (-9 to 99), each writing a
// character of GB2312, nothing, or a character GB2312 lacks.
kelsor::CodeChart table_from(const std::uint8_t*& data, std::size_t& size) {
  kelsor::CodeChart table;
  if (size == 0) return table;
  const std::size_t entries = std::min<std::size_t>(data[0] & 7U, (size - 1) / 4);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::uint8_t* const e = data + 1 + 4 * i;
    const unsigned wide = e[0] | unsigned{e[1]} << 8;
    const auto offset = static_cast<int>((wide & 1) != 0 ? (wide >> 1) % 109 : wide % 1009);
    const int code = kelsor::CodeChart::first_code + offset;
    if (code == 0) continue;  // always writes nothing
    static constexpr char32_t beyond_gb2312[] = {0xE9, 0x20AC, 0xFFFD, 0x1F600};
    char32_t cp = 0;
    switch (e[2] & 3U) {
      case 0:
        break;
      case 3:
        cp = beyond_gb2312[e[3] & 3U];
        break;
      default:  // rows 16 to 54, every cell a character
        cp = kelsor::gb::gbk_to_unicode(static_cast<unsigned char>(0xB0 + e[2] % 39),
                                        static_cast<unsigned char>(0xA1 + e[3] % 94));
    }
    table.set(code, {.code_point = cp, .gb2312 = kelsor::gb::unicode_to_gb2312(cp), .known = true});
  }
  data += 1 + 4 * entries;
  size -= 1 + 4 * entries;
  return table;
}

void check(const kelsor::CodeChart& codes, const std::uint8_t* data, std::size_t size) {
  const Converted whole = convert(codes, data, size, 0);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < size && i < 8; ++i) seed = seed * 31 + data[i];
  const Converted cut = convert(codes, data, size, seed | 1u);
  if (whole.bytes != cut.bytes || whole.missed != cut.missed || whole.swallowed != cut.swallowed) std::abort();
  // Under keep_lines, whole and cut alike too.
  const Converted kept = convert(codes, data, size, 0, true);
  const Converted kept_cut = convert(codes, data, size, seed | 1u, true);
  if (kept.bytes != kept_cut.bytes || kept.missed != kept_cut.missed || kept.swallowed != kept_cut.swallowed) {
    std::abort();
  }

  // Every input and output encoding, whole and cut; checked GB2312 written
  // as GB2312 gives the byte converter's bytes and codes.
  using kelsor::InputEncoding;
  using kelsor::LineEnds;
  using kelsor::OutputEncoding;
  const kelsor::Encodings encodings[] = {
      {InputEncoding::gb2312, OutputEncoding::gb2312, LineEnds::keep, true, &codes},
      {InputEncoding::gb2312, OutputEncoding::utf8, LineEnds::lf, false, &codes},
      {InputEncoding::gbk, OutputEncoding::gb2312, LineEnds::crlf, false, &codes},
      {InputEncoding::gbk, OutputEncoding::utf8, LineEnds::keep, false, &codes},
      {InputEncoding::utf8, OutputEncoding::gb2312, LineEnds::keep, false, &codes},
      {InputEncoding::utf8, OutputEncoding::utf8, LineEnds::lf, false, &codes},
      {InputEncoding::gb2312, OutputEncoding::gb2312, LineEnds::keep, true, &codes, true},
      {InputEncoding::gb2312, OutputEncoding::utf8, LineEnds::crlf, false, &codes, true},
      {InputEncoding::utf8, OutputEncoding::gb2312, LineEnds::lf, false, &codes, true},
  };
  namespace pt = kelsor::plain_text;
  static const std::vector<const pt::Kernel*> kernels = pt::supported_kernels();
  const pt::Kernel& portable = pt::portable_kernel();
  for (const kelsor::Encodings& e : encodings) {
    // Whole with the portable kernel; cut, the same with every kernel.
    pt::use_kernel(portable);
    const Encoded in_one = convert(e, data, size, 0);
    for (const pt::Kernel* kernel : kernels) {
      pt::use_kernel(*kernel);
      if (convert(e, data, size, seed | 1u) != in_one) std::abort();
    }
    // Checked GB2312 written as GB2312 gives the byte converter's bytes,
    // codes and swallowed text, with and without keep_lines.
    if (&e == &encodings[0] || &e == &encodings[6]) {
      const Converted& bytes = &e == &encodings[0] ? whole : kept;
      if (in_one.bytes != bytes.bytes) std::abort();
      std::vector<int> missed_codes;
      std::vector<Notice> swallowed;
      for (const Notice& n : in_one.notices) {
        if (std::get<0>(n) == kelsor::TextNotice::Kind::missed_code) missed_codes.push_back(std::get<1>(n));
        if (std::get<0>(n) == kelsor::TextNotice::Kind::swallowed) swallowed.push_back(n);
      }
      if (missed_codes != bytes.missed || swallowed != bytes.swallowed) std::abort();
    }
  }

  std::vector<unsigned char> a(2 * size + 64), b(2 * size + 64);
  unsigned char* ob = b.data();
  const auto sb = portable.convert(data, data + size, ob, codes);
  const unsigned char* const scan_end = portable.find_sequence_end(data, data + size);
  for (const pt::Kernel* kernel : kernels) {
    if (kernel == &portable) continue;
    unsigned char* oa = a.data();
    const auto sa = kernel->convert(data, data + size, oa, codes);
    if (sa != sb || oa - a.data() != ob - b.data() ||
        std::memcmp(a.data(), b.data(), static_cast<std::size_t>(oa - a.data())) != 0) {
      std::abort();
    }
    if (kernel->find_sequence_end(data, data + size) != scan_end) std::abort();
  }

  // The character converter's plain text, in every run it converts: the
  // same stop and bytes, within the bound it promises.
  std::vector<unsigned char> c(3 * size + 16), d(3 * size + 16);
  for (const pt::PairInput from : {pt::PairInput::gb2312, pt::PairInput::gbk}) {
    for (const bool utf8 : {false, true}) {
      for (const bool keep : {false, true}) {
        const pt::CharacterRun run{from, utf8, keep};
        unsigned char* od = d.data();
        const unsigned char* const sd = portable.characters(data, data + size, od, run);
        if (od - d.data() > 3 * (sd - data)) std::abort();
        for (const pt::Kernel* kernel : kernels) {
          if (kernel == &portable) continue;
          unsigned char* oc = c.data();
          const unsigned char* const sc = kernel->characters(data, data + size, oc, run);
          if (sc != sd || oc - c.data() != od - d.data() ||
              std::memcmp(c.data(), d.data(), static_cast<std::size_t>(oc - c.data())) != 0) {
            std::abort();
          }
        }
      }
    }
  }
}

// The input read as a user's table: whatever the text, an error leaves the
// table as it was, and a table read for GB2312 outputs holds only what
// GB2312 can write.
void check_table_text(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto to : {kelsor::OutputEncoding::gb2312, kelsor::OutputEncoding::utf8}) {
    kelsor::CodeChart table;
    const auto error = kelsor::read_code_table(text, to, table);
    if (error && (error->line == 0 || table.known() != kelsor::CodeChart::built_in().known())) std::abort();
    for (int code = kelsor::CodeChart::first_code; code <= kelsor::CodeChart::last_code; ++code) {
      const kelsor::CodeChart::Entry& e = table[code];
      if (to == kelsor::OutputEncoding::gb2312 && e.known && e.code_point != 0 && e.gb2312 == 0) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(kelsor::CodeChart::built_in(), data, size);
  const kelsor::CodeChart table = table_from(data, size);
  check(table, data, size);
  check_table_text(data, size);
  return 0;
}
