// The character tables against the C library's own GBK and GB2312
// converters, pair by pair, and the way back from code points to GB2312.
#include "text/gb_tables.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#if __has_include(<iconv.h>) && !defined(_WIN32)
#include <iconv.h>
// Guards the Iconv class and the two tests that use it. Where it is undefined those two skip
// themselves, while the tests that need only the tables still run.
#define KELSOR_HAVE_ICONV 1
#endif

namespace {

namespace gb = kelsor::gb;

// The GB2312 pairs that the GB2312 converter reads as another character
// than GBK does; the tables give the GBK one and map both back.
struct Differing {
  // The lead byte is in the high eight bits and the trail byte in the low eight: 0xA1A4 is lead
  // 0xA1, trail 0xA4.
  unsigned pair;
  char32_t gb2312;
  char32_t gbk;
};
constexpr Differing differing[] = {
    {0xA1A4, 0x30FB, 0x00B7},
    {0xA1AA, 0x2015, 0x2014},
};

// Returns a pointer into `differing` itself, so that a caller can turn it into an index. Null
// means that both converters are expected to agree on the pair.
const Differing* find_differing(unsigned pair) {
  for (const Differing& d : differing)
    if (d.pair == pair) return &d;
  return nullptr;
}

unsigned char lead_of(unsigned pair) { return static_cast<unsigned char>(pair >> 8); }
unsigned char trail_of(unsigned pair) { return static_cast<unsigned char>(pair & 0xFF); }

#ifdef KELSOR_HAVE_ICONV
// Owns one conversion descriptor and closes it once. A copy would close it a second time, so
// copying is deleted.
class Iconv {
 public:
  // The explicit little-endian name keeps iconv from writing a byte order mark, so one character
  // is exactly four output bytes, which pair() relies on.
  explicit Iconv(const char* encoding) : cd_(iconv_open("UTF-32LE", encoding)) {}
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  // iconv_open() fails with (iconv_t)-1.
  [[nodiscard]] bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }  // NOLINT(performance-no-int-to-ptr)

  // The code point the two bytes make together, 0 when they are not
  // exactly one character.
  char32_t pair(unsigned lead, unsigned trail) {
    char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    unsigned char out[16] = {};
    char* in_p = in;
    char* out_p = reinterpret_cast<char*>(out);
    std::size_t in_left = sizeof in;
    std::size_t out_left = sizeof out;
    // Puts the descriptor back in its initial state, so that nothing of an earlier pair that
    // failed or was incomplete affects this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    // Success alone is not enough: the bytes 0x41 0x42 convert without error, but into two
    // characters and eight bytes, and so give 0.
    if (iconv(cd_, &in_p, &in_left, &out_p, &out_left) == static_cast<std::size_t>(-1) || in_left != 0 ||
        sizeof out - out_left != 4)
      return 0;
    // The bytes are put together low byte first. out[3] is widened before its shift, because a
    // byte of 0x80 or more shifted by 24 would not fit a signed int.
    return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24);
  }

 private:
  iconv_t cd_;
};
#endif

TEST(GbTables, GbkAsTheCLibraryReadsIt) {
#ifdef KELSOR_HAVE_ICONV
  Iconv gbk("GBK");
  ASSERT_TRUE(gbk.ok());
  for (unsigned lead = 0; lead < 0x100; ++lead) {
    for (unsigned trail = 0; trail < 0x100; ++trail) {
      const auto l = static_cast<unsigned char>(lead);
      const auto t = static_cast<unsigned char>(trail);
      const char32_t expected = gbk.pair(lead, trail);
      ASSERT_EQ(gb::gbk_to_unicode(l, t), expected) << std::hex << lead << ' ' << trail;
      if (expected != 0) {
        // This holds in one direction only: a pair can pass both range checks and still be
        // unassigned.
        ASSERT_TRUE(gb::is_gbk_lead(l) && gb::is_gbk_trail(t)) << std::hex << lead << ' ' << trail;
      }
    }
  }
#else
  GTEST_SKIP() << "no iconv(3) here";
#endif
}

TEST(GbTables, Gb2312AsTheCLibraryReadsIt) {
#ifdef KELSOR_HAVE_ICONV
  Iconv gb2312("GB2312");
  ASSERT_TRUE(gb2312.ok());
  // One flag for each listed pair, so that an entry the converter no longer bears out fails the
  // test, just as an unlisted difference does.
  bool seen[std::size(differing)] = {};
  for (unsigned lead = 0; lead < 0x100; ++lead) {
    for (unsigned trail = 0; trail < 0x100; ++trail) {
      const auto l = static_cast<unsigned char>(lead);
      const auto t = static_cast<unsigned char>(trail);
      const char32_t expected = gb2312.pair(lead, trail);
      ASSERT_EQ(gb::is_gb2312(l, t), expected != 0) << std::hex << lead << ' ' << trail;
      if (expected == 0 || gb::gbk_to_unicode(l, t) == expected) continue;
      const Differing* d = find_differing(lead << 8 | trail);
      ASSERT_NE(d, nullptr) << "unlisted difference at " << std::hex << lead << ' ' << trail;
      EXPECT_EQ(d->gb2312, expected);
      seen[d - differing] = true;
    }
  }
  for (std::size_t i = 0; i < std::size(differing); ++i)
    EXPECT_TRUE(seen[i]) << std::hex << differing[i].pair << " no longer differs";
#else
  GTEST_SKIP() << "no iconv(3) here";
#endif
}

TEST(GbTables, DifferingPairsReadAsGbkAndComeBackFromBoth) {
  for (const Differing& d : differing) {
    SCOPED_TRACE(testing::Message() << std::hex << d.pair);
    EXPECT_TRUE(gb::is_gb2312(lead_of(d.pair), trail_of(d.pair)));
    EXPECT_EQ(gb::gbk_to_unicode(lead_of(d.pair), trail_of(d.pair)), d.gbk);
    EXPECT_EQ(gb::unicode_to_gb2312(d.gbk), d.pair);
    EXPECT_EQ(gb::unicode_to_gb2312(d.gb2312), d.pair);
  }
}

TEST(GbTables, EveryGb2312PairComesBackAndNothingElse) {
  unsigned members = 0;
  for (unsigned pair = 0; pair < 0x10000; ++pair) {
    if (!gb::is_gb2312(lead_of(pair), trail_of(pair))) continue;
    ++members;
    const char32_t cp = gb::gbk_to_unicode(lead_of(pair), trail_of(pair));
    ASSERT_NE(cp, 0U) << std::hex << pair;
    ASSERT_EQ(gb::unicode_to_gb2312(cp), pair) << std::hex << pair;
  }
  // The loop skips whatever is_gb2312() turns down, so a table that had lost pairs would still get
  // through it; the count catches that.
  EXPECT_EQ(members, 7445U);

  for (unsigned u = 0; u <= 0xFFFF; ++u) {
    const auto cp = static_cast<char32_t>(u);
    const unsigned pair = gb::unicode_to_gb2312(cp);
    if (pair == 0) continue;
    ASSERT_TRUE(gb::is_gb2312(lead_of(pair), trail_of(pair))) << std::hex << u;
    const Differing* d = find_differing(pair);
    // U+30FB comes back as 0xA1A4, which reads as U+00B7, so equality cannot hold for it. U+00B7
    // itself is still compared.
    if (d == nullptr || cp != d->gb2312) {
      ASSERT_EQ(gb::gbk_to_unicode(lead_of(pair), trail_of(pair)), cp) << std::hex << u;
    }
  }
}

TEST(GbTables, CodePointsGb2312Lacks) {
  constexpr char32_t lacking[] = {
      0x0000, 0x0041, 0x00A2,  // ASCII is no pair; GB2312 has only the full-width cent sign
      0x00C0, 0x05D0,          // in a block of other characters; in an empty one
      0x4E02, 0x2170,          // GBK characters outside GB2312
      0x9FA5, 0x20AC, 0xFFFF, 0x10000, 0x10FFFF, 0x110000, 0xFFFFFFFF,
  };
  // The cast is for the failure message: since C++20 an ostream has no usable output operator for
  // char32_t.
  for (const char32_t cp : lacking)
    EXPECT_EQ(gb::unicode_to_gb2312(cp), 0U) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(GbTables, BytesOutsideTheRangesAreNoCharacter) {
  struct Byte {
    unsigned char b;
    bool lead;
    bool trail;
  };
  constexpr Byte bytes[] = {
      {0x00, false, false}, {0x3F, false, false}, {0x40, false, true}, {0x7E, false, true},  {0x7F, false, false},
      {0x80, false, true},  {0x81, true, true},   {0xFE, true, true},  {0xFF, false, false},
  };
  for (const Byte& x : bytes) {
    EXPECT_EQ(gb::is_gbk_lead(x.b), x.lead) << std::hex << unsigned{x.b};
    EXPECT_EQ(gb::is_gbk_trail(x.b), x.trail) << std::hex << unsigned{x.b};
  }
  for (unsigned pair = 0; pair < 0x10000; ++pair) {
    const unsigned char l = lead_of(pair);
    const unsigned char t = trail_of(pair);
    if (!gb::is_gbk_lead(l) || !gb::is_gbk_trail(t)) {
      ASSERT_EQ(gb::gbk_to_unicode(l, t), 0U) << std::hex << pair;
    }
    // Asserted only outside these ranges; a pair inside them may still be unassigned, so nothing
    // is claimed about it here.
    if (l < 0xA1 || l > 0xF7 || t < 0xA1 || t > 0xFE) {
      ASSERT_FALSE(gb::is_gb2312(l, t)) << std::hex << pair;
    }
  }
}

}  // namespace
