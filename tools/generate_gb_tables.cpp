// Writes src/text/gb_tables_data.cpp, the tables behind src/text/gb_tables.h,
// from glibc's iconv(3) GBK and GB2312 converters, asking them about each
// byte pair on its own. The build makes it (generate_gb_tables), and a test
// fails when what it writes differs from the checked-in tables. To
// regenerate them, from the top of the tree:
//
//   g++ -std=c++20 -O2 -o /tmp/gen tools/generate_gb_tables.cpp && /tmp/gen > src/text/gb_tables_data.cpp
//
// The GB2312 pairs that glibc's GB2312 converter maps to another character
// than its GBK converter does are listed on stderr; the tables keep the GBK
// character for them and map both code points back to the pair. The program
// fails, writing nothing, when the converters break an assumption the
// tables rest on.
#include <gnu/libc-version.h>
#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

// The layout src/text/gb_tables.h reads.
constexpr unsigned gbk_first_lead = 0x81;
constexpr unsigned gbk_last_lead = 0xFE;
constexpr unsigned gbk_first_trail = 0x40;
constexpr unsigned gbk_row_size = 0x100 - gbk_first_trail;
constexpr unsigned gb2312_first = 0xA1;
constexpr unsigned gb2312_last_lead = 0xF7;
constexpr unsigned gb2312_last_trail = 0xFE;
constexpr char32_t last_code_point = 0xFFFF;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "generate_gb_tables: %s\n", what);
  std::exit(1);
}

class Decoder {
 public:
  explicit Decoder(const char* encoding) : cd_(iconv_open("UTF-32LE", encoding)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) fail("iconv_open failed");  // NOLINT(performance-no-int-to-ptr)
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { iconv_close(cd_); }

  // The code point the two bytes make together, 0 when they are not
  // exactly one character.
  char32_t pair(unsigned lead, unsigned trail) {
    char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    unsigned char out[16] = {};
    char* in_p = in;
    auto* out_p = reinterpret_cast<char*>(out);
    std::size_t in_left = sizeof in;
    std::size_t out_left = sizeof out;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    const std::size_t done = iconv(cd_, &in_p, &in_left, &out_p, &out_left);
    if (done == static_cast<std::size_t>(-1) || in_left != 0 || sizeof out - out_left != 4) return 0;
    return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24);
  }

 private:
  iconv_t cd_;
};

bool in_gbk_range(unsigned lead, unsigned trail) {
  return lead >= gbk_first_lead && lead <= gbk_last_lead && trail >= 0x40 && trail <= 0xFE && trail != 0x7F;
}

bool in_gb2312_range(unsigned lead, unsigned trail) {
  return lead >= gb2312_first && lead <= gb2312_last_lead && trail >= gb2312_first && trail <= gb2312_last_trail;
}

// Prints `values` eight to a line, each line labelled with what its first
// value stands for.
template <typename Label>
void print_rows(const char* indent, const std::uint16_t* values, std::size_t count, Label label) {
  for (std::size_t i = 0; i < count; i += 8) {
    std::printf("%s/* %04X */", indent, label(i));
    for (std::size_t j = i; j < i + 8 && j < count; ++j) std::printf(" 0x%04X,", values[j]);
    std::printf("\n");
  }
}

}  // namespace

int main() {
  Decoder gbk("GBK");
  Decoder gb2312("GB2312");

  std::vector<std::uint16_t> gbk_table(std::size_t{gbk_last_lead - gbk_first_lead + 1} * gbk_row_size);
  std::array<std::uint64_t, std::size_t{gb2312_last_lead - gb2312_first + 1} * 2> members{};
  std::map<char32_t, unsigned> to_gb2312;  // code point -> pair; the first pair in, the lowest, stays
  unsigned gbk_count = 0;
  unsigned gb2312_count = 0;
  unsigned differing = 0;
  unsigned shared = 0;

  auto map_back = [&](char32_t cp, unsigned pair) {
    if (cp > last_code_point) fail("a GB2312 code point lies above U+FFFF");
    const auto [at, fresh] = to_gb2312.emplace(cp, pair);
    if (!fresh && at->second != pair) {
      std::fprintf(stderr, "shared: U+%04X is 0x%04X and 0x%04X; 0x%04X kept\n", static_cast<unsigned>(cp), at->second,
                   pair, at->second);
      ++shared;
    }
  };

  // Every pair, so that one the converters accept outside the ranges the
  // tables cover stops the run.
  for (unsigned lead = 0; lead < 0x100; ++lead) {
    for (unsigned trail = 0; trail < 0x100; ++trail) {
      const char32_t as_gbk = gbk.pair(lead, trail);
      const char32_t as_gb2312 = gb2312.pair(lead, trail);
      if (as_gbk != 0) {
        if (!in_gbk_range(lead, trail))
          fail("the GBK converter accepts a pair outside lead 0x81-0xFE, trail 0x40-0xFE");
        if (as_gbk > last_code_point) fail("a GBK pair maps above U+FFFF");
        ++gbk_count;
        gbk_table[(lead - gbk_first_lead) * gbk_row_size + (trail - gbk_first_trail)] =
            static_cast<std::uint16_t>(as_gbk);
      }
      if (as_gb2312 == 0) continue;
      if (!in_gb2312_range(lead, trail)) fail("the GB2312 converter accepts a pair outside 0xA1-0xF7, 0xA1-0xFE");
      if (as_gbk == 0) fail("the GBK converter lacks a GB2312 pair");
      const unsigned pair = lead << 8 | trail;
      const unsigned row = lead - gb2312_first;
      const unsigned cell = trail - gb2312_first;
      members[row * 2 + cell / 64] |= std::uint64_t{1} << (cell % 64);
      ++gb2312_count;
      map_back(as_gbk, pair);
      if (as_gb2312 != as_gbk) {
        std::fprintf(stderr, "differs: 0x%04X is U+%04X in GB2312, U+%04X in GBK\n", pair,
                     static_cast<unsigned>(as_gb2312), static_cast<unsigned>(as_gbk));
        ++differing;
        map_back(as_gb2312, pair);
      }
    }
  }

  // Block 0 stays empty for the blocks of code points GB2312 lacks.
  std::vector<std::array<std::uint16_t, 0x100>> blocks(1);
  std::array<std::uint8_t, 0x100> block_of{};
  for (const auto& [cp, pair] : to_gb2312) {
    const unsigned high = cp >> 8;
    if (block_of[high] == 0) {
      if (blocks.size() > 0xFF) fail("more than 255 blocks");
      block_of[high] = static_cast<std::uint8_t>(blocks.size());
      blocks.emplace_back();
    }
    blocks[block_of[high]][cp & 0xFF] = static_cast<std::uint16_t>(pair);
  }
  std::fprintf(stderr, "%u GBK pairs, %u GB2312 pairs, %u differing, %u shared code points, %zu blocks\n", gbk_count,
               gb2312_count, differing, shared, blocks.size());

  std::printf(
      "// Generated by tools/generate_gb_tables.cpp from glibc %s's iconv GBK and GB2312 converters; do not edit.\n"
      "// Regenerate from the top of the tree with\n"
      "//   g++ -std=c++20 -O2 -o /tmp/gen tools/generate_gb_tables.cpp && /tmp/gen > src/text/gb_tables_data.cpp\n"
      "// %u GBK pairs; %u GB2312 pairs, %u of them mapped to another character by the GB2312 converter than by GBK.\n"
      "// clang-format off\n"
      "#include \"text/gb_tables.h\"\n\n"
      "namespace kelsor::gb::detail {\n\n",
      gnu_get_libc_version(), gbk_count, gb2312_count, differing);

  std::printf("const std::uint16_t gbk_code_points[gbk_lead_count * gbk_row_size] = {\n");
  print_rows("  ", gbk_table.data(), gbk_table.size(), [](std::size_t i) {
    return static_cast<unsigned>((gbk_first_lead + i / gbk_row_size) << 8 | (gbk_first_trail + i % gbk_row_size));
  });
  std::printf("};\n\n");

  std::printf("const std::uint64_t gb2312_members[gb2312_row_count * 2] = {\n");
  for (std::size_t row = 0; row < members.size() / 2; ++row) {
    std::printf("  /* %02X */ 0x%016llX, 0x%016llX,\n", static_cast<unsigned>(gb2312_first + row),
                static_cast<unsigned long long>(members[row * 2]),
                static_cast<unsigned long long>(members[row * 2 + 1]));
  }
  std::printf("};\n\n");

  std::printf("const std::uint8_t gb2312_block_of[0x100] = {\n");
  for (std::size_t i = 0; i < block_of.size(); i += 16) {
    std::printf("  /* %02zX */", i);
    for (std::size_t j = i; j < i + 16; ++j) std::printf(" %3u,", static_cast<unsigned>(block_of[j]));
    std::printf("\n");
  }
  std::printf("};\n\n");

  std::printf("const std::uint16_t gb2312_blocks[%zu][0x100] = {\n", blocks.size());
  std::printf("  {},  // code points GB2312 lacks\n");
  for (std::size_t b = 1; b < blocks.size(); ++b) {
    unsigned high = 0;
    while (block_of[high] != b) ++high;
    std::printf("  {  // U+%02X00-U+%02XFF\n", high, high);
    print_rows("    ", blocks[b].data(), blocks[b].size(),
               [high](std::size_t i) { return static_cast<unsigned>(high << 8 | i); });
    std::printf("  },\n");
  }
  std::printf("};\n\n}  // namespace kelsor::gb::detail\n// clang-format on\n");
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail("cannot write the tables");
  return 0;
}
