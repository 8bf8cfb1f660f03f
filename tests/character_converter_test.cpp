// The markup in every input encoding and output encoding where a rule
// differs, and the line ends. Every case is fed whole, one byte at a time
// and cut in two at every position: characters cut anywhere must give the
// same bytes, notices (with their positions) and invalid-byte count.
#include "text/character_converter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "every_kernel.h"
#include "text/kernels/kernel.h"
#include "text/selected_converter.h"
#include "user_code_table.h"

namespace {

using kelsor::Encodings;
using kelsor::InputEncoding;
using kelsor::LineEnds;
using kelsor::OutputEncoding;
using kelsor::TextNotice;

// A notice as a test compares it. The cases give the first three members, such as {missed, 16, 8},
// and leave the last two at 0, so equality also demands that a notice about anything but swallowed
// text carries no byte or line counts.
struct Noted {
  TextNotice::Kind kind;
  int value;
  // The offset in the whole input, not in the piece being fed, counted from 0. A missed code is
  // placed at the '\' of its escape. Swallowed text is placed just past its end: "\x", CR, LF, '.'
  // fills offsets 0 to 4 and is reported at 5.
  std::uint64_t at;
  // Of swallowed text: the bytes and the line ends its sequence dropped.
  std::uint64_t bytes = 0;
  // A CR LF counts as one line end, so the swallowed case below expects 5 bytes and 1 line.
  std::uint64_t lines = 0;
  friend bool operator==(const Noted& a, const Noted& b) {
    return std::tie(a.kind, a.value, a.at, a.bytes, a.lines) == std::tie(b.kind, b.value, b.at, b.bytes, b.lines);
  }
};

// Everything a conversion lets a caller observe. The invalid count stands beside the notices
// because it can't be derived from them: in the tables below one notice marks the first invalid
// byte, while the count goes on, as with 0x80 0xFF in GBK: one notice at 0, count 2.
struct Converted {
  std::string bytes;
  std::vector<Noted> notices;
  std::uint64_t invalid = 0;
  friend bool operator==(const Converted&, const Converted&) = default;
};

// Lets a failed EXPECT_EQ show both sides. The bytes are printed in hex since the output may be
// GB2312 or hold invalid bytes that a terminal would garble.
std::ostream& operator<<(std::ostream& os, const Converted& c) {
  os << '"';
  // The loop variable must be unsigned: 0xB0 >> 4 then gives 11, the index of 'B'. As a signed
  // char the shift would give a negative index into the digits.
  for (unsigned char ch : c.bytes) {
    static const char* hex = "0123456789ABCDEF";
    os << "\\x" << hex[ch >> 4] << hex[ch & 15];
  }
  os << "\" notices:";
  for (const Noted& n : c.notices) {
    os << " {" << static_cast<int>(n.kind) << ' ' << n.value << " @" << n.at << ' ' << n.bytes << ' ' << n.lines << '}';
  }
  return os << " invalid: " << c.invalid;
}

// Converts the input in pieces that end at the given cuts and gathers all results. The cuts must
// ascend and stay within the input; an empty list feeds the input whole. Each call makes its own
// converter, so no state passes from one way of cutting to the next.
Converted convert(const Encodings& encodings, const std::string& input, const std::vector<std::size_t>& cuts) {
  Converted result;
  kelsor::SelectedConverter converter(encodings);
  // The callback is set after construction because it needs the converter itself: the notice
  // doesn't hold its position, and notice_position() answers for the notice being reported, so it
  // has to be read here and not after the feed.
  converter.set_report([&](TextNotice n) {
    result.notices.push_back({n.kind, n.value, converter.notice_position(), n.bytes, n.lines});
  });
  // One buffer serves the whole conversion. It is sized from the input length plus the room for
  // finish(), and the feeds append to it without ever growing it, so the pointers handed to the
  // converter stay good.
  std::vector<unsigned char> out(kelsor::SelectedConverter::max_output(input.size()) +
                                 kelsor::SelectedConverter::max_finish_output);
  std::size_t written = 0;
  std::size_t begin = 0;
  // The argument is an absolute offset, not a length. The piece fed is the range from the last cut
  // up to it; with begin at 3 and end at 5 it is bytes 3 and 4. An end equal to begin feeds an
  // empty span, and one below begin would make the unsigned length wrap.
  auto feed_to = [&](std::size_t end) {
    const auto* data = reinterpret_cast<const unsigned char*>(input.data()) + begin;
    // The call on the right is evaluated before the sum is stored, so the output pointer uses the
    // count of the bytes written by the earlier feeds.
    written += converter.feed({data, end - begin}, out.data() + written);
    // The bound holds for each feed, a character cut before it included.
    EXPECT_LE(written, kelsor::SelectedConverter::max_output(end));
    begin = end;
  };
  for (std::size_t cut : cuts) feed_to(cut);
  // The last piece always runs up to the end of the input. Without cuts it is the whole input;
  // with a cut at the very end it is empty.
  feed_to(input.size());
  // A lead byte or cut character at the end can be judged only here, since feed() can't know that
  // no more bytes come. The invalid count is therefore taken after this call: for 0xB0 0xA1 0xB0
  // the last byte is counted, noted and written by now or not at all.
  written += converter.finish(out.data() + written);
  result.invalid = converter.take_invalid_count();
  result.bytes.assign(reinterpret_cast<const char*>(out.data()), written);
  return result;
}

// One row of a table: input in the input encoding, expected in the output encoding, both as raw
// bytes. Characters typed directly in the literals are UTF-8. The defaults of the last two members
// mean that a row which leaves them out asserts that there are no notices and no invalid bytes.
struct Case {
  const char* what;
  Encodings encodings;
  std::string input;
  std::string expected;
  std::vector<Noted> notices = {};
  std::uint64_t invalid = 0;
};

// googletest finds this by the argument's type and uses it to name the parameter in its messages;
// without it, it would dump the bytes of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Carries no state; it exists so that all the tables below can run through the one test body.
class Encoded : public testing::TestWithParam<Case> {};

// Converts an input of n bytes n + 3 times: whole, byte by byte, and once for each of the n + 1
// cuts. All of them must equal the same expected value, so any state the converter holds between
// feeds is tested at every point where it can be interrupted.
TEST_P(Encoded, SameWhateverTheCuts) {
  const Case& c = GetParam();
  const Converted expected{c.expected, c.notices, c.invalid};
  EXPECT_EQ(convert(c.encodings, c.input, {}), expected) << "whole";
  std::vector<std::size_t> every;
  // The cuts run from 1 to size - 1, since convert() feeds the final byte itself. For three bytes
  // they are 1 and 2, which gives three pieces of one byte.
  for (std::size_t i = 1; i < c.input.size(); ++i) every.push_back(i);
  EXPECT_EQ(convert(c.encodings, c.input, every), expected) << "byte by byte";
  // Both ends are included on purpose of coverage: a cut at 0 starts with an empty feed and a cut
  // at the size ends with one, and neither may change the result.
  for (std::size_t i = 0; i <= c.input.size(); ++i) EXPECT_EQ(convert(c.encodings, c.input, {i}), expected) << i;
}

constexpr Encodings gb_utf8{InputEncoding::gb2312, OutputEncoding::utf8};
// Input and output encoding are the same here, yet the rows using it expect invalid bytes to be
// counted. SelectedConverter gives 0 for the byte converter, so these settings have to select the
// character converter.
constexpr Encodings gb_checked{InputEncoding::gb2312, OutputEncoding::gb2312, LineEnds::keep, true};
constexpr Encodings gbk_gb{InputEncoding::gbk, OutputEncoding::gb2312};
constexpr Encodings gbk_utf8{InputEncoding::gbk, OutputEncoding::utf8};
constexpr Encodings utf8_gb{InputEncoding::utf8, OutputEncoding::gb2312};
constexpr Encodings utf8_utf8{InputEncoding::utf8, OutputEncoding::utf8};

// The value of a missed code is the number read from the escape. For a missing character, one of
// the text that the output encoding lacks, it is the code point, such as 0x20AC for the euro sign.
// For invalid input the rows expect 0.
constexpr auto missed = TextNotice::Kind::missed_code;
constexpr auto missing = TextNotice::Kind::missing_character;
constexpr auto invalid = TextNotice::Kind::invalid_input;

// Three bytes here but four in hz8, which matters for the positions expected: hz + "=15." ends at
// 7 and hz8 + "=15." at 8. A row that moves from one encoding to the other needs its offsets
// counted again.
const std::string hz = "\\\xD7\xD6";  // the escape, as GB2312 or GBK
const std::string hz8 = "\\字";       // the escape, as UTF-8
// U+FFFD in UTF-8. UTF-8 outputs expect one of these for each invalid byte of the text, while
// GB2312 outputs expect the byte itself, so a pair taken as two invalid bytes appears here twice.
const std::string fffd = "\xEF\xBF\xBD";

// ASCII is widened: a space becomes two spaces, a '.' the middle dot, a '-' the dash. The '$'
// needs a row of its own because its widened GB2312 pair 0xA3 0xA4 reads as the yuan sign; UTF-8
// output must give the full-width dollar for the typed '$' and the yuan sign for that pair in the
// text.
const Case gb2312_cases[] = {
    {"to UTF-8: the full-width forms, spaces, the dot", gb_utf8, "Hello, World 123.",
     "Ｈｅｌｌｏ，  Ｗｏｒｌｄ  １２３·"},
    {"to UTF-8: the dash, and '$' as the full-width dollar", gb_utf8, "a-b$c", "ａ—ｂ＄ｃ"},
    {"to UTF-8: a text pair keeps its own character", gb_utf8, "\xA3\xA4\xB0\xA1\xD6\xD0", "￥啊中"},
    {"to UTF-8: tab, literal escapes, sequences", gb_utf8, "x|y\\{\\}\\\\\\bf{Z}", "ｘ\tｙ{}\\Ｚ"},
    {"to UTF-8: a code and a missed code", gb_utf8, hz + "=15." + "a" + hz + "=16.", "发ａ□", {{missed, 16, 8}}},
    {"to UTF-8: a stray byte",
     gb_utf8,
     "\x80"
     "A",
     fffd + "Ａ",
     {{invalid, 0, 0}},
     1},
    {"to UTF-8: a lead before ASCII",
     gb_utf8,
     "A\xB0"
     "A",
     "Ａ" + fffd + "Ａ",
     {{invalid, 0, 1}},
     1},
    {"to UTF-8: a lead before an escape", gb_utf8, "\xB0\\x.A", fffd + "Ａ", {{invalid, 0, 0}}, 1},
    {"to UTF-8: a lead at the end", gb_utf8, "\xB0\xA1\xB0", "啊" + fffd, {{invalid, 0, 2}}, 1},
    {"to UTF-8: a pair GB2312 does not define", gb_utf8, "\xAA\xA1", fffd + fffd, {{invalid, 0, 0}}, 2},
    {"to UTF-8: invalid inside a sequence is counted, not written", gb_utf8, "\\x\x80.A", "Ａ", {{invalid, 0, 2}}, 1},
    {"to UTF-8: a pair after the escape is dropped whole", gb_utf8, "\\\xB0\xA1.Z", "Ｚ"},
    {"checked GB2312: invalid bytes pass and are counted",
     gb_checked,
     "\x80\xB0\xA1\xFF",
     "\x80\xB0\xA1\xFF",
     {{invalid, 0, 0}},
     2},
};
// The prefix must differ for each table run through Encoded. googletest numbers the rows by their
// place, so inserting one in the middle renames the tests after it.
INSTANTIATE_TEST_SUITE_P(Gb2312, Encoded, testing::ValuesIn(gb2312_cases));

// Checked GB2312 reads a lead 0xA1-0xFE and a trail 0xA1-0xFE as one pair,
// defined or not: an undefined one (the user rows 0xAA-0xAF and 0xF8-0xFE,
// holes such as 0xA2A1) is two invalid bytes, and what follows is read in
// step; a lead before any other byte is one.
const Case undefined_pair_cases[] = {
    {"to UTF-8: an undefined pair, then text",
     gb_utf8,
     "\xAA\xA1\xD6\xD0\xCE\xC4",
     fffd + fffd + "中文",
     {{invalid, 0, 0}},
     2},
    {"an undefined pair passes as it is",
     gb_checked,
     "\xAA\xA1\xD6\xD0\xCE\xC4",
     "\xAA\xA1\xD6\xD0\xCE\xC4",
     {{invalid, 0, 0}},
     2},
    {"to UTF-8: the user rows past GB2312's last",
     gb_utf8,
     "\xB0\xA1\xF8\xA1\xFE\xFE\xB0\xA1",
     "啊" + fffd + fffd + fffd + fffd + "啊",
     {{invalid, 0, 2}},
     4},
    {"to UTF-8: a hole in a row", gb_utf8, "\xA2\xA1\xB0\xA1", fffd + fffd + "啊", {{invalid, 0, 0}}, 2},
    {"to UTF-8: past the last of row 0xD7", gb_utf8, "\xD7\xFA\xB0\xA1", fffd + fffd + "啊", {{invalid, 0, 0}}, 2},
    {"to UTF-8: the trail of an undefined pair starts nothing",
     gb_utf8,
     "\xAA\xD7\xD6",
     fffd + fffd + fffd,
     {{invalid, 0, 0}},
     3},
    {"to UTF-8: an undefined pair before markup", gb_utf8, "\xAA\xA1\\x.B", fffd + fffd + "Ｂ", {{invalid, 0, 0}}, 2},
    {"to UTF-8: an undefined pair in a dropped sequence is counted",
     gb_utf8,
     "\\x\xAA\xA1.A",
     "Ａ",
     {{invalid, 0, 2}},
     2},
    {"to UTF-8: a lead of a user row before ASCII is one byte",
     gb_utf8,
     "\xF8"
     "A",
     fffd + "Ａ",
     {{invalid, 0, 0}},
     1},
    {"a lead at the end after an undefined pair", gb_checked, "\xAA\xA1\xAA", "\xAA\xA1\xAA", {{invalid, 0, 0}}, 3},
};
// The row 0xAA 0xD7 0xD6 shows what staying in step means: 0xAA 0xD7 is taken as a pair and counts
// two, which leaves 0xD6 a lone lead at the end, three in all. A reader that went back to 0xD7
// would find the valid pair 0xD7 0xD6 and write a character.
INSTANTIATE_TEST_SUITE_P(UndefinedPairs, Encoded, testing::ValuesIn(undefined_pair_cases));

// An undefined pair at every position of a 64-byte round and past it, amid
// hanzi, on every kernel, whole and cut at every byte around it.
TEST(UndefinedPairs, InStepAtEveryPositionOnEveryKernel) {
  // A failed ASSERT inside returns from this lambda, not from the test.
  kelsor::test::on_every_kernel([&] {
    // A user row, a hole within a row, the row after the last one defined, the highest pair there
    // is, and a cell past the end of row 0xD7.
    for (const char* pair : {"\xAA\xA1", "\xA2\xA1", "\xF8\xA1", "\xFE\xFE", "\xD7\xFA"}) {
      // 130 positions cover two rounds of 64 bytes and the start of a third, so the pair also
      // falls across the border of two rounds, as at 63 and 127.
      for (std::size_t at = 0; at < 130; ++at) {
        std::string input, utf8, gb;
        for (std::size_t i = 0; i < at / 2; ++i) input += "\xB0\xA1", utf8 += "啊", gb += "\xB0\xA1";
        // Hanzi alone would put the pair at even offsets only. For at = 5, two hanzi fill 4 bytes
        // and this letter the fifth, so the pair starts at offset 5 and its lead and trail swap
        // places within a round.
        if (at % 2 != 0) input += "a", utf8 += "ａ", gb += "\xA3\xE1";
        input += pair;
        utf8 += fffd + fffd;
        gb += pair;
        // The 80 bytes that follow exceed a round, so a reader that lost step would show it:
        // shifted by one byte, 0xD6 0xD0 pairs would be read as 0xD0 0xD6.
        for (int i = 0; i < 40; ++i) input += "\xD6\xD0", utf8 += "中", gb += "\xD6\xD0";
        // The two outputs differ in their bytes but share the notice at the pair's lead and the
        // count of 2.
        const Converted to_utf8{utf8, {{invalid, 0, at}}, 2};
        const Converted to_gb{gb, {{invalid, 0, at}}, 2};
        // The four cuts fall before the pair, between its lead and trail, right after it, and
        // inside the next hanzi.
        for (std::size_t cut = at; cut <= at + 3; ++cut) {
          ASSERT_EQ(convert(gb_utf8, input, {cut}), to_utf8) << " at " << at << " cut at " << cut;
          ASSERT_EQ(convert(gb_checked, input, {cut}), to_gb) << " at " << at << " cut at " << cut;
        }
      }
    }
  });
}

// A GBK trail may be an ASCII byte, among them letters, '\', '{', '|' and '}', so markup can be
// recognised only once the pairs are known. In 0x81 0x5C "A." the 0x5C belongs to the character:
// the pair passes, the A is widened, and the '.' is a dot of the text instead of the end of a
// sequence.
const Case gbk_cases[] = {
    {"a trail letter is not widened", gbk_gb,
     "\x81\x41"
     "A",
     "\x81\x41\xA3\xC1"},
    {"a trail '\\' is no escape", gbk_gb,
     "\x81\x5C"
     "A.",
     "\x81\x5C\xA3\xC1\xA1\xA4"},
    {"a trail '|' is no tab, a trail '}' is kept", gbk_gb, "\x81\x7C\x81\x7D", "\x81\x7C\x81\x7D"},
    {"a trail '{' does not end a sequence", gbk_gb,
     "\\x\x81\x7B"
     "A.B",
     "\xA3\xC2"},
    {"a pair after the escape is dropped whole", gbk_gb,
     "\\\x81\x5C"
     "A.B",
     "\xA3\xC2"},
    {"the code escape", gbk_gb, hz + "=15.", "\xB7\xA2"},
    {"a pair as lookahead is left to the sequence",
     gbk_gb,
     hz + "=12\x81\x5C.C",
     "\xA1\xF5\xA3\xC3",
     {{missed, 12, 0}}},
    {"to UTF-8: pairs beyond GB2312", gbk_utf8,
     "\x81\x40\xB0\xA1"
     "a",
     "丂啊ａ"},
    {"bytes that are no lead", gbk_gb, "\x80\xFF", "\x80\xFF", {{invalid, 0, 0}}, 2},
    {"to UTF-8: bytes that are no lead", gbk_utf8, "A\x80", "Ａ" + fffd, {{invalid, 0, 1}}, 1},
    {"a lead before a byte that is no trail",
     gbk_gb,
     "\x81\n"
     "A",
     "\x81\n\xA3\xC1",
     {{invalid, 0, 0}},
     1},
    {"to UTF-8: a lead at the end", gbk_utf8, "\xB0\xA1\x81", "啊" + fffd, {{invalid, 0, 2}}, 1},
};
// In the row with 0x81 before a newline, the newline is no trail: the lead alone counts as invalid
// and the newline is still read as itself.
INSTANTIATE_TEST_SUITE_P(Gbk, Encoded, testing::ValuesIn(gbk_cases));

// A lead and a trail that name no character are taken whole and count as two
// invalid bytes (so the trail is neither markup nor the lead of a pair); a
// lead before a byte that is no trail, or at the end, counts as one.
const Case invalid_gbk_cases[] = {
    {"to UTF-8: an unassigned pair, its trail no lead",
     gbk_utf8,
     "\xA2\xA0"
     "A",
     fffd + fffd + "Ａ",
     {{invalid, 0, 0}},
     2},
    {"an unassigned pair after a character passes as it is",
     gbk_gb,
     "\xB0\xA1\xA2\xA0",
     "\xB0\xA1\xA2\xA0",
     {{invalid, 0, 2}},
     2},
    {"an unassigned pair's trail '\\' is no escape",
     gbk_gb,
     "\xA2\x5C"
     "x.",
     "\xA2\x5C\xA3\xF8\xA1\xA4",
     {{invalid, 0, 0}},
     2},
    {"unassigned pairs of the user-defined areas",
     gbk_gb,
     "\xAA\xA1\xF8\xFE\xA1\x40",
     "\xAA\xA1\xF8\xFE\xA1\x40",
     {{invalid, 0, 0}},
     6},
    {"an unassigned pair in a dropped sequence is counted", gbk_gb, "\\x\xA2\xA0.A", "\xA3\xC1", {{invalid, 0, 2}}, 2},
    {"a lead before a byte that starts nothing: one each", gbk_gb, "\x81\xFF", "\x81\xFF", {{invalid, 0, 0}}, 2},
    {"a lone lead at the end, after an unassigned pair", gbk_gb, "\xA2\xA0\xA2", "\xA2\xA0\xA2", {{invalid, 0, 0}}, 3},
    {"to UTF-8: a lone lead at the end", gbk_utf8, "\xA2", fffd, {{invalid, 0, 0}}, 1},
};
// For 0xA2 0x5C "x." both bytes of the pair pass, and "x." is widened as text. Taking 0xA2 alone
// would leave "\x." behind, a sequence that is dropped. The row 0x81 0xFF also counts 2 but by the
// other rule: 0xFF is no trail, so each byte is invalid by itself.
INSTANTIATE_TEST_SUITE_P(InvalidGbk, Encoded, testing::ValuesIn(invalid_gbk_cases));

// The separator after the escape is one character, whatever its length in bytes. In "=5.3" the
// digit after the dot still joins the number, hence the missed code 53; in "=15.A" the dot ends
// the sequence and A is text. A byte order mark is dropped only at the very start and only for
// GB2312 output; later it is a character that GB2312 lacks.
const Case utf8_cases[] = {
    {"to GB2312: ASCII and characters", utf8_gb, "Ab 啊中", "\xA3\xC1\xA3\xE2  \xB0\xA1\xD6\xD0"},
    {"to GB2312: full-width characters as they are", utf8_gb, "ＡＢ", "\xA3\xC1\xA3\xC2"},
    {"to GB2312: the code escape", utf8_gb, hz8 + "=15." + hz8 + "=16.", "\xB7\xA2\xA1\xF5", {{missed, 16, 8}}},
    {"the separator is one character", utf8_gb, hz8 + "中15.", "\xB7\xA2"},
    {"the lookahead: a digit taken, a dot left to end the sequence",
     utf8_utf8,
     hz8 + "=5.3" + hz8 + "=15.A",
     "□发Ａ",
     {{missed, 53, 0}}},
    {"a character in the field is no digit", utf8_gb, hz8 + "=1中.", "\xA1\xF5", {{missed, 1, 0}}},
    {"a character after the escape is dropped whole", utf8_gb, "\\中.A", "\xA3\xC1"},
    {"to GB2312: a character GB2312 lacks", utf8_gb, "a€", "\xA3\xE1\xA1\xF5", {{missing, 0x20AC, 1}}},
    {"to GB2312: a leading byte order mark is dropped", utf8_gb,
     "\xEF\xBB\xBF"
     "A",
     "\xA3\xC1"},
    {"to GB2312: a byte order mark later is a character",
     utf8_gb,
     "A\xEF\xBB\xBF",
     "\xA3\xC1\xA1\xF5",
     {{missing, 0xFEFF, 1}}},
    {"to UTF-8: markup and text", utf8_utf8, "Hi, $-.|中é\\{", "Ｈｉ，  ＄—·\t中é{"},
    {"to UTF-8: the code escape", utf8_utf8, hz8 + "=15." + hz8 + "=16.", "发□", {{missed, 16, 8}}},
    {"to UTF-8: a byte order mark stays", utf8_utf8,
     "\xEF\xBB\xBF"
     "A",
     "\xEF\xBB\xBFＡ"},
    {"a cut character at the end", utf8_gb, "A\xC3", "\xA3\xC1\xC3", {{invalid, 0, 1}}, 1},
    {"a cut character before ASCII",
     utf8_utf8,
     "\xE4\xB8"
     "A",
     fffd + fffd + "Ａ",
     {{invalid, 0, 0}},
     2},
    {"a surrogate", utf8_utf8, "\xED\xA0\x80", fffd + fffd + fffd, {{invalid, 0, 0}}, 3},
    {"an overlong form",
     utf8_gb,
     "\xC0\xAF"
     "a",
     "\xC0\xAF\xA3\xE1",
     {{invalid, 0, 0}},
     2},
    {"past U+10FFFF", utf8_utf8, "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, {{invalid, 0, 0}}, 4},
    {"four bytes, whole", utf8_utf8, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
};
INSTANTIATE_TEST_SUITE_P(Utf8, Encoded, testing::ValuesIn(utf8_cases));

// Every byte that is not part of a whole, shortest, scalar UTF-8 character
// counts as invalid and is written on its own: overlong forms, surrogates,
// leads past U+10FFFF and cut characters; the characters at the edges of
// those ranges are whole.
const Case invalid_utf8_cases[] = {
    {"an overlong form of two bytes", utf8_utf8, "\xC1\xBF", fffd + fffd, {{invalid, 0, 0}}, 2},
    {"an overlong '/' of three bytes", utf8_utf8, "\xE0\x80\xAF", fffd + fffd + fffd, {{invalid, 0, 0}}, 3},
    {"to GB2312: an overlong '/' of three bytes passes as it is",
     utf8_gb,
     "a\xE0\x80\xAF",
     "\xA3\xE1\xE0\x80\xAF",
     {{invalid, 0, 1}},
     3},
    {"the highest overlong form of three bytes", utf8_utf8, "\xE0\x9F\xBF", fffd + fffd + fffd, {{invalid, 0, 0}}, 3},
    {"an overlong '/' of four bytes", utf8_utf8, "\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd, {{invalid, 0, 0}}, 4},
    {"to GB2312: the highest overlong form of four bytes",
     utf8_gb,
     "\xF0\x8F\xBF\xBF",
     "\xF0\x8F\xBF\xBF",
     {{invalid, 0, 0}},
     4},
    {"to GB2312: a surrogate", utf8_gb, "\xED\xA0\x80", "\xED\xA0\x80", {{invalid, 0, 0}}, 3},
    {"the last surrogate", utf8_utf8, "\xED\xBF\xBF", fffd + fffd + fffd, {{invalid, 0, 0}}, 3},
    {"a lead past U+10FFFF", utf8_utf8, "\xF5\x80\x80\x80", fffd + fffd + fffd + fffd, {{invalid, 0, 0}}, 4},
    {"bytes no character starts with", utf8_utf8, "\x80\xFE\xFF", fffd + fffd + fffd, {{invalid, 0, 0}}, 3},
    {"a cut character before a whole one",
     utf8_utf8,
     "\xF0\x9F\x98中",
     fffd + fffd + fffd + "中",
     {{invalid, 0, 0}},
     3},
    {"a cut character at the end", utf8_utf8, "中\xE4\xB8", "中" + fffd + fffd, {{invalid, 0, 3}}, 2},
    {"invalid bytes in a dropped sequence are counted", utf8_utf8, "\\x\xE0\x80\xAF.A", "Ａ", {{invalid, 0, 2}}, 3},
    {"the characters at the edges of the invalid ranges", utf8_utf8,
     "\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
     "\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
};
// The last row holds the valid neighbours of the rejected ranges: U+0080, U+0800, U+D7FF, U+E000,
// U+10000 and U+10FFFF. In the row 0xF0 0x9F 0x98 before a whole character, the three bytes are
// invalid one by one, and the byte that broke the sequence must still start its own character.
INSTANTIATE_TEST_SUITE_P(InvalidUtf8, Encoded, testing::ValuesIn(invalid_utf8_cases));

constexpr Encodings lf{InputEncoding::gb2312, OutputEncoding::gb2312, LineEnds::lf};
constexpr Encodings crlf{InputEncoding::gb2312, OutputEncoding::gb2312, LineEnds::crlf};
constexpr Encodings utf8_lf{InputEncoding::utf8, OutputEncoding::utf8, LineEnds::lf};
constexpr Encodings utf8_keep{InputEncoding::utf8, OutputEncoding::utf8, LineEnds::keep};

// A CR and LF are one line end as long as nothing is written between them, even if dropped markup
// stands there: CR "\x." LF gives one. A space between them is written, so CR, space, LF gives
// two. CR, CR LF, LF makes three line ends. The converter has to remember the CR across feeds,
// since a cut can part it from its LF.
const Case line_end_cases[] = {
    {"LF: CR LF, lone CR, lone LF", lf, "a\r\nb\rc\nd", "\xA3\xE1\n\xA3\xE2\n\xA3\xE3\n\xA3\xE4"},
    {"CR LF: CR LF, lone CR, lone LF", crlf, "a\r\nb\rc\nd", "\xA3\xE1\r\n\xA3\xE2\r\n\xA3\xE3\r\n\xA3\xE4"},
    {"CR LF: CR, CR LF, LF", crlf, "\r\r\n\n", "\r\n\r\n\r\n"},
    {"LF: what the markup drops between CR and LF", lf, "a\r\\x.\nb", "\xA3\xE1\n\xA3\xE2"},
    {"LF: text between CR and LF", lf, "\r \n", "\n  \n"},
    {"LF: line ends inside a sequence stay dropped, and are told",
     lf,
     "\\x\r\n.\r",
     "\n",
     {{TextNotice::Kind::swallowed, 0, 5, 5, 1}}},
    {"LF from UTF-8", utf8_lf, "中\r\n文\r", "中\n文\n"},
    {"kept from UTF-8", utf8_keep, "\r\n\r", "\r\n\r"},
};
INSTANTIATE_TEST_SUITE_P(LineEnds, Encoded, testing::ValuesIn(line_end_cases));

// A user's table: UTF-8 writes any character it holds, GB2312 those it has
// and misses the others; classic GB2312 goes through the byte converter.
const kelsor::CodeChart* const user = &kelsor::testing_codes::user_code_table();
// The table is passed by address, so it must outlive each converter made from these encodings.
const Encodings user_classic{InputEncoding::gb2312, OutputEncoding::gb2312, LineEnds::keep, false, user};
const Encodings user_gbk_gb{InputEncoding::gbk, OutputEncoding::gb2312, LineEnds::keep, false, user};
const Encodings user_gb_utf8{InputEncoding::gb2312, OutputEncoding::utf8, LineEnds::keep, false, user};
const Encodings user_utf8_gb{InputEncoding::utf8, OutputEncoding::gb2312, LineEnds::keep, false, user};
const Encodings user_utf8_utf8{InputEncoding::utf8, OutputEncoding::utf8, LineEnds::keep, false, user};
const Encodings user_utf8_lf{InputEncoding::utf8, OutputEncoding::utf8, LineEnds::lf, false, user};

// Code 07 is in the table but writes nothing and gives no notice, unlike code 16, which is
// unknown. A code whose character GB2312 lacks, such as 06, is reported as a missed code with the
// code's number, not as a missing character with its code point. A third digit belongs to the
// number: 998 is unknown although 99 is an entry.
const Case user_table_cases[] = {
    {"classic: added, overridden, nothing", user_classic, hz + "=99." + hz + "=15." + hz + "=07.A",
     "\xF6\xCE\xD6\xD0\xA3\xC1"},
    {"classic: a character GB2312 lacks", user_classic, hz + "=06.", "\xA1\xF5", {{missed, 6, 0}}},
    {"GBK to GB2312: both ends of the range", user_gbk_gb,
     hz + "=-9." + hz +
         "=99"
         "9.",
     "\xD2\xBB\xB6\xA1"},
    {"GBK to GB2312: an unknown code", user_gbk_gb, hz + "=16.", "\xA1\xF5", {{missed, 16, 0}}},
    {"GB2312 to UTF-8: characters GB2312 lacks", user_gb_utf8, hz + "=06." + hz + "=08.", "€😀"},
    {"UTF-8 to GB2312: added and overridden", user_utf8_gb, hz8 + "=99." + hz8 + "=15.", "\xF6\xCE\xD6\xD0"},
    {"UTF-8 to GB2312: a character GB2312 lacks", user_utf8_gb, hz8 + "=08.", "\xA1\xF5", {{missed, 8, 0}}},
    {"UTF-8 to UTF-8: every kind of entry", user_utf8_utf8,
     hz8 + "=99." + hz8 + "=15." + hz8 + "=20." + hz8 + "=07." + hz8 + "=-9." + hz8 +
         "=99"
         "9." +
         hz8 + "=06." + hz8 + "=08.",
     "鑫中干一丁€😀"},
    {"UTF-8 to UTF-8: a third digit makes an unknown code",
     user_utf8_utf8,
     hz8 + "=99"
           "8.",
     "□",
     {{missed, 998, 0}}},
    {"LF: a code that writes nothing leaves a CR LF whole", user_utf8_lf, "a\r" + hz8 + "=07.\nb", "ａ\nｂ"},
    {"LF: a code written between CR and LF", user_utf8_lf, "a\r" + hz8 + "=99.\nb", "ａ\n鑫\nｂ"},
};
INSTANTIATE_TEST_SUITE_P(UserTable, Encoded, testing::ValuesIn(user_table_cases));

// ASCII in a table read for GB2312 outputs: its one byte, from every input
// encoding; UTF-8 outputs write it as the same byte.
const kelsor::CodeChart* const ascii = &kelsor::testing_codes::ascii_code_table();
// What a code writes is final: it is neither widened nor read as markup. Code 42 gives the single
// byte 'A', where an 'A' of the text would become 0xA3 0xC1, and the '\' of code 43 starts no
// escape.
const Case ascii_table_cases[] = {
    {"GBK to GB2312",
     {InputEncoding::gbk, OutputEncoding::gb2312, LineEnds::keep, false, ascii},
     hz + "=42." + hz + "=45." + hz + "=43.",
     "A\xD6\xD0\\"},
    {"UTF-8 to GB2312",
     {InputEncoding::utf8, OutputEncoding::gb2312, LineEnds::keep, false, ascii},
     hz8 + "=42." + hz8 + "=45." + hz8 + "=43.",
     "A\xD6\xD0\\"},
    {"GB2312 to UTF-8",
     {InputEncoding::gb2312, OutputEncoding::utf8, LineEnds::keep, false, ascii},
     hz + "=42." + hz + "=45." + hz + "=43.",
     "A中\\"},
};
INSTANTIATE_TEST_SUITE_P(AsciiTable, Encoded, testing::ValuesIn(ascii_table_cases));

// Every kernel converts as the portable one does, in every encoding and
// line-end option, whole and cut anywhere: seeded inputs of text and markup
// long enough for the vector rounds, which a short case never reaches.
std::string random_document(std::mt19937& rng) {
  // The pieces mix GB2312, GBK and UTF-8, so whichever input encoding is chosen, a document holds
  // both valid and invalid bytes. Several are left open, such as a lone lead, "\bf{" or an escape
  // without its dot, and so combine with whatever piece comes next.
  static const std::string pieces[] = {"\xB0\xA1",
                                       "\xC4\xE3\xBA\xC3",
                                       "\xD7\xFA",
                                       "\xA1\xA4",
                                       "\xA3\xC1",
                                       "\xAA\xA1",
                                       "\xF8\xFE",
                                       "\xA2\xA1",
                                       "\\DOCS ",
                                       "\\\n",
                                       hz + "=7.",
                                       hz + "=1\r\n",
                                       "\x81\x40",
                                       "\x81\x7E",
                                       "\xFE\x50",
                                       "\xB0",
                                       "\xFF",
                                       "中文",
                                       "\xE5\xAD\x97",
                                       "\xE4\xBD",
                                       "\xF0\x9F\x98\x80",
                                       "text ",
                                       "GB2312",
                                       "12345",
                                       "-",
                                       ".",
                                       "|",
                                       "}",
                                       "\\bf{",
                                       "\\par.",
                                       "\\\\",
                                       "\\{",
                                       "\\}",
                                       "\\%",
                                       "\\x",
                                       hz + "=15.",
                                       hz + "=16.",
                                       hz + "=00.",
                                       hz8 + "=58.",
                                       hz8 + "=5",
                                       "\r\n",
                                       "\r",
                                       "\n"};
  std::string in;
  // Between 20 and 59 pieces.
  const std::size_t n = 20 + rng() % 40;
  for (std::size_t i = 0; i < n; ++i) {
    // The second draw is made only when this one fails, and all draws come from one generator.
    // Adding, removing or reordering a draw or a piece therefore changes the documents that
    // follow, for the same seed.
    if (rng() % 16 == 0) {
      // A run of hanzi longer than a round.
      for (int k = 0; k < 20; ++k) in += k % 5 == 4 ? "\xA1\xA3" : "\xC4\xE3";
    } else if (rng() % 10 == 0) {
      in += static_cast<char>(rng() % 256);
    } else {
      in += pieces[rng() % std::size(pieces)];
    }
  }
  return in;
}

TEST(Kernels, ConvertAsThePortableOne) {
  namespace pt = kelsor::plain_text;
  // The active kernel is shared by the whole process. The destructor puts it back even when an
  // ASSERT or the skip returns early, so later tests don't run on the kernel this one left. It
  // must be declared before the first use_kernel() call, or it would record the wrong one.
  struct Restore {
    const pt::Kernel& before = pt::active_kernel();
    ~Restore() { pt::use_kernel(before); }
  } restore;
  const std::vector<const pt::Kernel*> kernels = pt::supported_kernels();
  // With a single kernel there is nothing to compare the portable one with.
  if (kernels.size() < 2) GTEST_SKIP() << "only the portable kernel on this processor";
  // The fixed seed makes a failure repeatable: the standard defines the sequence of mt19937.
  std::mt19937 rng(29);
  for (int document = 0; document < 40; ++document) {
    const std::string input = random_document(rng);
    for (const InputEncoding from : {InputEncoding::gb2312, InputEncoding::gbk, InputEncoding::utf8}) {
      for (const OutputEncoding to : {OutputEncoding::gb2312, OutputEncoding::utf8}) {
        for (const LineEnds eol : {LineEnds::keep, LineEnds::lf, LineEnds::crlf}) {
          // The last member is true for odd documents only, so 20 documents run with each value,
          // but no document runs with both.
          const Encodings encodings{from, to, eol, true, nullptr, document % 2 != 0};
          // Selected anew for each combination, because the loop below leaves its last kernel
          // active. Without this the expected result would come from that kernel and could hide
          // its error.
          pt::use_kernel(pt::portable_kernel());
          // The reference is the input fed whole. The cuts below are compared with it too, so a
          // kernel has to agree both with the portable one and with itself however the input is
          // split.
          const Converted expected = convert(encodings, input, {});
          for (const pt::Kernel* kernel : kernels) {
            pt::use_kernel(*kernel);
            for (std::size_t cut = 0; cut <= input.size(); ++cut) {
              // Stops at the first difference, as the same fault would otherwise be repeated for
              // thousands of cuts. The message holds all that is needed to replay it except the
              // last member of the encodings.
              ASSERT_EQ(convert(encodings, input, {cut}), expected)
                  << kernel->name << ", from " << static_cast<int>(from) << " to " << static_cast<int>(to)
                  << ", line ends " << static_cast<int>(eol) << ", cut at " << cut << ": "
                  << testing::PrintToString(input);
            }
          }
        }
      }
    }
  }
}

}  // namespace
