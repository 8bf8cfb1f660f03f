// The byte converter's table of cases. Every case is fed whole, one byte at
// a time, and cut in two at every position: the kernels and the escape
// machine must give the same bytes and missed codes for any cut. Every case
// also comes after runs of plain text long enough for the vector loop to
// reach it, all of it runs on every kernel this processor has, and the
// character converter reading checked GB2312 must write the same. Cases
// with a user's code table run the same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "every_kernel.h"
#include "text/byte_converter.h"
#include "text/character_converter.h"
#include "text/kernels/kernel.h"
#include "user_code_table.h"

namespace {

using kelsor::test::on_every_kernel;

// Equality compares both members, so a conversion with the right bytes still fails if a code is
// missed twice, not at all or in another order.
struct Converted {
  std::string bytes;
  std::vector<int> missed;
  friend bool operator==(const Converted&, const Converted&) = default;
};

// gtest prints a failed comparison through this. Bytes go out in hex because GB2312 pairs and
// control bytes would not be readable: A3 C1 with code 16 missed prints as "\xA3\xC1" missed: 16.
std::ostream& operator<<(std::ostream& os, const Converted& c) {
  os << '"';
  // The loop variable must be unsigned: where char is signed, a byte such as 0xA3 would be
  // negative and index before the start of the digits.
  for (unsigned char ch : c.bytes) {
    static const char* hex = "0123456789ABCDEF";
    os << "\\x" << hex[ch >> 4] << hex[ch & 15];
  }
  os << "\" missed:";
  for (int m : c.missed) os << ' ' << m;
  return os;
}

// Converts `input` fed in pieces that end at each of `cuts`, writing codes
// by `codes` (null: the built-in table).
Converted convert(const std::string& input, const std::vector<std::size_t>& cuts,
                  const kelsor::CodeChart* codes = nullptr) {
  Converted result;
  // The callback writes into result, which is declared first and so outlives the converter.
  kelsor::ByteConverter converter([&](int code) { result.missed.push_back(code); },
                                  kelsor::codes_of(kelsor::Encodings{.codes = codes}));
  // feed and finish get only a pointer, not the room left, so the buffer must hold the most that
  // the whole input and the finish can write before the first piece goes in.
  std::vector<unsigned char> out(kelsor::ByteConverter::max_output(input.size()) +
                                 kelsor::ByteConverter::max_finish_output);
  std::size_t written = 0;
  std::size_t begin = 0;
  // Feeds the bytes from begin up to end and appends the output. Cuts must rise and stay within
  // the input, since end - begin is unsigned and would wrap. A cut at 0 or at the input's size
  // only makes an empty piece.
  auto feed_to = [&](std::size_t end) {
    const auto* data = reinterpret_cast<const unsigned char*>(input.data()) + begin;
    written += converter.feed({data, end - begin}, out.data() + written);
    begin = end;
  };
  for (std::size_t cut : cuts) feed_to(cut);
  feed_to(input.size());
  // Must follow the last piece: some input is settled only by its end. After "=15" with nothing
  // behind it, a third digit could still come, so the code is certain only here.
  written += converter.finish(out.data() + written);
  result.bytes.assign(reinterpret_cast<const char*>(out.data()), written);
  return result;
}

// Converts an input of n bytes n + 3 times: once whole, once byte by byte, and once for each cut
// from 0 to n.
void expect_any_cut(const std::string& input, const Converted& expected, const kelsor::CodeChart* codes) {
  EXPECT_EQ(convert(input, {}, codes), expected) << "whole";
  std::vector<std::size_t> every;
  // Stops before input.size() because convert feeds the last piece itself. Three bytes give cuts 1
  // and 2, so three pieces of one byte; an empty input gives no cuts.
  for (std::size_t i = 1; i < input.size(); ++i) every.push_back(i);
  EXPECT_EQ(convert(input, every, codes), expected) << "byte by byte";
  // Both ends are included, so that an empty piece before or after the input is shown to change
  // nothing.
  for (std::size_t i = 0; i <= input.size(); ++i) {
    EXPECT_EQ(convert(input, {i}, codes), expected) << "cut at " << i;
  }
}

// One row of a table. The defaults let a row stop after its expected bytes, which then also
// asserts that no code is missed.
struct Case {
  const char* what;
  std::string input;
  std::string expected;
  std::vector<int> missed = {};
  const kelsor::CodeChart* codes = nullptr;  // the built-in table
};

// Names the row in gtest's messages by its description instead of a dump of its members.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Holds no state: each test reads its row through GetParam. A row added to any table below runs
// through all three tests.
class ConverterTable : public testing::TestWithParam<Case> {};

TEST_P(ConverterTable, SameBytesWhateverTheCuts) {
  const Case& c = GetParam();
  on_every_kernel([&] { expect_any_cut(c.input, {c.expected, c.missed}, c.codes); });
}

// The character converter, reading GB2312 byte by byte and checking it,
// writes what the byte converter writes: invalid bytes pass as they are.
TEST_P(ConverterTable, CheckedGb2312WritesTheSameBytes) {
  const Case& c = GetParam();
  // Input and output encoding are the same and line ends are kept, so only the markup conversion
  // can change bytes and the rows' expected bytes hold here too.
  const kelsor::Encodings checked{kelsor::InputEncoding::gb2312, kelsor::OutputEncoding::gb2312, kelsor::LineEnds::keep,
                                  true, c.codes};
  for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
    Converted result;
    kelsor::CharacterConverter converter(checked, [&](kelsor::TextNotice n) {
      // Other kinds of notice must be left out: rows hold bytes such as 0x80 and 0xFF that are
      // invalid GB2312, and the row lists missed codes only.
      if (n.kind == kelsor::TextNotice::Kind::missed_code) result.missed.push_back(n.value);
    });
    std::vector<unsigned char> out(kelsor::CharacterConverter::max_output(c.input.size()) +
                                   kelsor::CharacterConverter::max_finish_output);
    const auto* data = reinterpret_cast<const unsigned char*>(c.input.data());
    std::size_t written = converter.feed({data, cut}, out.data());
    written += converter.feed({data + cut, c.input.size() - cut}, out.data() + written);
    written += converter.finish(out.data() + written);
    result.bytes.assign(reinterpret_cast<const char*>(out.data()), written);
    EXPECT_EQ(result, (Converted{c.expected, c.missed})) << "cut at " << cut;
  }
}

// Plain bytes before a case move it across the lanes of the vector loop's
// rounds and into full rounds, where a short input never gets.
TEST_P(ConverterTable, SameBytesAfterPlainText) {
  const Case& c = GetParam();
  on_every_kernel([&] {
    // Declared inside the lambda so that each kernel starts again from an empty prefix.
    std::string prefix, converted_prefix;
    // The check comes before the prefix grows, so lengths 0 to 63 are tried. Each 'a' adds one
    // input byte but two expected ones, A3 E1; after three of them the expected output starts with
    // six bytes.
    for (std::size_t length = 0; length < 64; ++length) {
      EXPECT_EQ(convert(prefix + c.input, {}, c.codes), (Converted{converted_prefix + c.expected, c.missed}))
          << "after " << length << " plain bytes";
      prefix += 'a';
      converted_prefix += "\xA3\xE1";
    }
  });
}

// The white square written for a code that is not in the table.
const std::string square = "\xA1\xF5";
// The escape introducer: '\' and the GB2312 character 0xD7 0xD6.
const std::string hz = "\\\xD7\xD6";

// A mapped ASCII byte becomes 0xA3 and itself plus 0x80: 'H', 0x48, gives A3 C8. Dash, dot, space
// and bar have their own outputs. In "\.A.B" the first dot does not end the sequence, A is
// dropped, the second dot ends it and only B is written. The control-byte row gives its length, 9,
// because a NUL would otherwise end the string.
const Case markup_cases[] = {
    {"empty input", "", ""},
    {"letters, comma, spaces, digits and dot", "Hello, World 123.",
     "\xA3\xC8\xA3\xE5\xA3\xEC\xA3\xEC\xA3\xEF\xA3\xAC  \xA3\xD7\xA3\xEF\xA3\xF2\xA3\xEC\xA3\xE4  "
     "\xA3\xB1\xA3\xB2\xA3\xB3\xA1\xA4"},
    {"dash and middle dot", "a-b.c", "\xA3\xE1\xA1\xAA\xA3\xE2\xA1\xA4\xA3\xE3"},
    {"bar becomes a tab, spaces double", "x|y  ", "\xA3\xF8\t\xA3\xF9    "},
    {"every mapped punctuation mark", "!#$%()+,/:;<=>?[]",
     "\xA3\xA1\xA3\xA3\xA3\xA4\xA3\xA5\xA3\xA8\xA3\xA9\xA3\xAB\xA3\xAC\xA3\xAF\xA3\xBA\xA3\xBB\xA3\xBC"
     "\xA3\xBD\xA3\xBE\xA3\xBF\xA3\xDB\xA3\xDD"},
    {"range ends of the map", "09AZaz", "\xA3\xB0\xA3\xB9\xA3\xC1\xA3\xDA\xA3\xE1\xA3\xFA"},
    {"unmapped printables pass", "\"&'*@^_`{~", "\"&'*@^_`{~"},
    {"control bytes, DEL and high bytes pass", std::string("\x00\x01\t\r\n\x1F\x7F\x80\xFF", 9),
     std::string("\x00\x01\t\r\n\x1F\x7F\x80\xFF", 9)},
    {"GB2312 text passes", "\xB0\xA1\xD6\xD0", "\xB0\xA1\xD6\xD0"},
    {"opening brace kept, closing dropped", "{Text}", "{\xA3\xD4\xA3\xE5\xA3\xF8\xA3\xF4"},
    {"sequence ended by a brace", "\\bf{AB}CD", "\xA3\xC1\xA3\xC2\xA3\xC3\xA3\xC4"},
    {"sequence ended by a dot", "\\par.XY", "\xA3\xD8\xA3\xD9"},
    {"literal escapes", "\\\\\\{\\}\\%\\|", "\\{}%|"},
    {"literal escape ends the sequence", "\\|A", "|\xA3\xC1"},
    {"space after the escape is dropped", "\\ x.", ""},
    {"dot right after the escape does not end it", "\\.A.B", "\xA3\xC2"},
    {"escape as last byte", "A\\", "\xA3\xC1"},
    {"unended sequence swallows the rest", "\\bf A B\r\n\xB0\xA1", ""},
    {"CR LF inside a sequence dropped", "\\x\r\n.\r\n", "\r\n"},
    {"GB2312 lead after escape dropped", "\\\xB0\xA1.Z", "\xA3\xDA"},
    {"escape inside a sequence restarts it", "\\ab\\{A", "{\xA3\xC1"},
    {"closing brace inside a sequence does not end it", "\\a}b.C", "\xA3\xC3"},
};

// All tables share one fixture, so each instantiation needs a prefix of its own.
INSTANTIATE_TEST_SUITE_P(Markup, ConverterTable, testing::ValuesIn(markup_cases));

// In "=15." the byte after the two digits is looked at as a possible third; a dot is none, so it
// is read again and ends the sequence. Code 0 writes nothing and is not missed, while 16 writes
// the square and is reported.
const Case code_table_cases[] = {
    {"15", hz + "=15.", "\xB7\xA2"},
    {"20", hz + "=20.", "\xB8\xC9"},
    {"27", hz + "=27.", "\xBB\xD8"},
    {"35", hz + "=35.", "\xBE\xED"},
    {"40", hz + "=40.", "\xC0\xEF"},
    {"58", hz + "=58.", "\xCB\xC9"},
    {"66", hz + "=66.", "\xCF\xB5"},
    {"77", hz + "=77.", "\xB4\xEB"},
    {"78", hz + "=78.", "\xD4\xE0"},
    {"94", hz + "=94.", "\xB2\xC9"},
    {"95", hz + "=95.", "\xC9\xED"},
    {"97", hz + "=97.", "\xD7\xBC"},
    {"98", hz + "=98.", "\xD3\xE0"},
    {"0 writes nothing and its dot ends the sequence", hz + "=00.A", "\xA3\xC1"},
    {"missing code", hz + "=16.", square, {16}},
};

INSTANTIATE_TEST_SUITE_P(CodeTable, ConverterTable, testing::ValuesIn(code_table_cases));

// The field is at most two bytes, and only a positive value may take a third digit. "5.3" has the
// field "5.", value 5, then the digit 3, so 53. "5.AB.C" also uses up its first dot in the field,
// so A and B are dropped until the next one. "-1" and "00" take no further digit: the 5 or 7
// behind them is dropped with the sequence. In the NUL row the literal is split because "\x005"
// would be read as one byte.
const Case code_field_cases[] = {
    {"text goes on after the code", hz + "=15.A", "\xB7\xA2\xA3\xC1"},
    {"one digit and a dot: the dot is in the field", hz + "=0.X.Y", "\xA3\xD9"},
    {"one digit and a dot, the sequence runs on", hz + "=5.AB.C", square + "\xA3\xC3", {5}},
    {"5.3 reads as 53", hz + "=5.3", square, {53}},
    {"third digit after a two-digit field",
     hz + "=12"
          "3.",
     square,
     {123}},
    {"largest code",
     hz + "=99"
          "9.",
     square,
     {999}},
    {"negative code, its dot read back", hz + "=-5.A", square + "\xA3\xC1", {-5}},
    {"no third digit after a negative field",
     hz + "=-1"
          "5.A",
     square + "\xA3\xC1",
     {-1}},
    {"no third digit after a zero field",
     hz + "=00"
          "7.A",
     "\xA3\xC1"},
    {"plus sign and leading space", hz + "=+9." + hz + "= 7.", square + square, {9, 7}},
    {"field without digits is code 0", hz + "=ab.C", "\xA3\xC3"},
    {"NUL ends the field",
     hz + std::string("=\x00"
                      "5.C",
                      5),
     "\xA3\xC3"},
    {"newline ends the field", hz + "=\n15.C", "\xA3\xC3"},
    {"lookahead from the next line",
     hz + "=1\n"
          "6.",
     square,
     {16}},
    {"end of file after the escape character", "\\\xD7", ""},
    {"end of file after the character", hz, ""},
    {"end of file after the separator", hz + "=", ""},
    {"end of file inside the field", hz + "=1", square, {1}},
    {"end of file before the lookahead", hz + "=15", "\xB7\xA2"},
    {"GB2312 lookahead pushed back and dropped", hz + "=12\xB0\xA1.C", square + "\xA3\xC3", {12}},
    {"no 0xD6: both bytes dropped, sequence goes on", "\\\xD7X.C", "\xA3\xC3"},
    {"no 0xD6 and a dot: the dot is dropped too", "\\\xD7.A.C", "\xA3\xC3"},
    {"no separator: first digit taken as one", hz + "15.Z.W", square + "\xA3\xD7", {5}},
    {"escape inside a sequence", "\\ab" + hz + "=27.", "\xBB\xD8"},
    {"pushed-back escape starts a new one", hz + "=20\\{", "\xB8\xC9{"},
};

INSTANTIATE_TEST_SUITE_P(CodeField, ConverterTable, testing::ValuesIn(code_field_cases));

// Must stay above the rows that copy it: these objects are initialised in order, and a row built
// earlier would copy null, which means the built-in table.
const kelsor::CodeChart* const user = &kelsor::testing_codes::user_code_table();

// Codes are looked up only once the third digit is settled: 99 is in the table, yet "998" gives
// the square and is missed as 998. In the last row 99, 07, 16 and 15 write a pair, nothing, the
// square and a pair, and only 16 is reported.
const Case user_table_cases[] = {
    {"a code added", hz + "=99.", "\xF6\xCE", {}, user},
    {"a built-in code overridden, then text", hz + "=15.A", "\xD6\xD0\xA3\xC1", {}, user},
    {"a built-in code kept", hz + "=20.", "\xB8\xC9", {}, user},
    {"a code that writes nothing, its dot ends the sequence", hz + "=07.A", "\xA3\xC1", {}, user},
    {"the lowest code, its dot read back", hz + "=-9.A", "\xD2\xBB\xA3\xC1", {}, user},
    {"the highest code",
     hz + "=99"
          "9.",
     "\xB6\xA1",
     {},
     user},
    {"a third digit makes a code the table lacks",
     hz + "=99"
          "8.",
     square,
     {998},
     user},
    {"an unknown code still missed", hz + "=16.", square, {16}, user},
    {"a character GB2312 lacks is missed", hz + "=06." + hz + "=08.", square + square, {6, 8}, user},
    {"codes in a row",
     hz + "=99." + hz + "=07." + hz + "=16." + hz + "=15.",
     "\xF6\xCE" + square + "\xD6\xD0",
     {16},
     user},
};

INSTANTIATE_TEST_SUITE_P(UserTable, ConverterTable, testing::ValuesIn(user_table_cases));

// Its characters go out as they are and are not converted again: code 42 writes 'A' as 0x41, not
// A3 C1, while the text 'b' after it still becomes A3 E2. The backslash from code 43 likewise
// opens no sequence; the "\bf{" behind it does.
const kelsor::CodeChart* const ascii = &kelsor::testing_codes::ascii_code_table();

// ASCII in a table is written as its one byte, beside the pairs.
const Case ascii_table_cases[] = {
    {"an ASCII letter", hz + "=42.", "A", {}, ascii},
    {"an ASCII letter, then text", hz + "=42.b", "A\xA3\xE2", {}, ascii},
    {"the escape character, which starts nothing", hz + "=43.\\bf{x}", "\\\xA3\xF8", {}, ascii},
    {"a line end", hz + "=44." + hz + "=45.", "\n\xD6\xD0", {}, ascii},
    {"codes in a row",
     hz + "=42." + hz + "=45." + hz + "=42." + hz + "=16.",
     "A\xD6\xD0"
     "A" +
         square,
     {16},
     ascii},
};

// The last row writes 1, 2, 1 and 2 bytes in turn, so a code that advanced the output by a fixed
// pair would show up here.
INSTANTIATE_TEST_SUITE_P(AsciiTable, ConverterTable, testing::ValuesIn(ascii_table_cases));

}  // namespace
