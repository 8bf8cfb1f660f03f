// A user's code table: each entry form, each error with its line, and a
// table that fails leaving the one it was read over as it was.
#include "text/code_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelsor::CodeChart;
using kelsor::OutputEncoding;
using kelsor::read_code_table;

// A chart built with no user table already holds the 13 built-in codes, the baseline the other
// tests count from. The codes run from -9 to 999, so 1000 and -10 are the nearest ones past each
// end.
TEST(CodeTable, BuiltInCodesAreKnownAndOthersMissed) {
  const CodeChart table;
  EXPECT_EQ(table.known(), 13U);
  EXPECT_EQ(table[15].gb2312, 0xB7A2);  // 发
  EXPECT_EQ(table[15].code_point, U'发');
  EXPECT_FALSE(table[99].known);
  EXPECT_FALSE(table[1000].known);  // out of range: missed, not read past the table
  EXPECT_FALSE(table[-10].known);
}

TEST(CodeTable, EntriesAddToTheBuiltInOnesAndOverrideThem) {
  CodeChart table;
  // One string mixes the layouts a hand-written table may have: CR LF and LF line ends, a blank
  // line, leading spaces, a tab as separator, a note after the character, and a lower-case u+.
  const std::string text =
      "# codes of the 1993 archive\r\n"
      "\n"
      "99  鑫          a code and one character, in UTF-8\n"
      "  123\tU+9F99\n"
      "7 -\n"
      "15 中\n"
      "-9 u+4E00\n"
      "999 丁";  // no line end after the last
  ASSERT_EQ(read_code_table(text, OutputEncoding::gb2312, table), std::nullopt);
  EXPECT_EQ(table[99].code_point, U'鑫');
  // The entry gives only the UTF-8 character; the GB2312 bytes are looked up from it while
  // reading.
  EXPECT_EQ(table[99].gb2312, 0xF6CE);
  EXPECT_EQ(table[123].code_point, U'龙');
  // An entry of - makes the code known with nothing to write, which differs from a code that is
  // missed.
  EXPECT_TRUE(table[7].known);
  EXPECT_EQ(table[7].code_point, 0U);   // writes nothing
  EXPECT_EQ(table[15].gb2312, 0xD6D0);  // 中 over the built-in 发
  EXPECT_EQ(table[-9].code_point, U'一');
  EXPECT_EQ(table[999].code_point, U'丁');
  // Six entries add five codes: 99, 123, 7, -9 and 999 are new, while 15 replaces a built-in one.
  EXPECT_EQ(table.known(), 13U + 5U);
}

// The name also becomes part of the test's name, so it must be unique and hold only letters and
// digits.
struct BadTable {
  const char* name;
  std::string text;
  OutputEncoding to;
  std::uint64_t line;
  std::string what;
};

// gtest finds this by argument-dependent lookup and prints a case by its name instead of dumping
// the struct.
void PrintTo(const BadTable& c, std::ostream* os) { *os << c.name; }

class BadTables : public testing::TestWithParam<BadTable> {};

TEST_P(BadTables, NameTheLineAndLeaveTheTableAsItWas) {
  const BadTable& c = GetParam();
  CodeChart table;
  const auto error = read_code_table(c.text, c.to, table);
  // Stops here when no error came back, since the lines below dereference it.
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->line, c.line);
  EXPECT_EQ(error->what, c.what);
  EXPECT_EQ(table.known(), 13U);  // the entries before the error were not taken
  // Code 5 is not built in, and nearly every case begins with a valid entry for it, so finding it
  // here would mean that a failed read had been applied in part.
  EXPECT_FALSE(table[5].known);
}

const auto gb = OutputEncoding::gb2312;
const auto utf8 = OutputEncoding::utf8;

INSTANTIATE_TEST_SUITE_P(
    CodeTableErrors, BadTables,
    testing::Values(
        BadTable{"CodeAlone", "5 中\n6\n", gb, 2, "not a code and a character"},
        BadTable{"CodeNotANumber", "5 中\nx5 中\n", gb, 2, "not a code and a character (the code is a number)"},
        BadTable{"CodeAboveTheRange", "5 中\n1000 中\n", gb, 2, "code 1000 is out of range (-9 to 999)"},
        BadTable{"CodeBelowTheRange", "5 中\n-10 中\n", gb, 2, "code -10 is out of range (-9 to 999)"},
        BadTable{"CodeZero", "5 中\n0 中\n", gb, 2, "code 0 always writes nothing"},
        BadTable{"TwoCharacters", "5 中\n6 中文\n", gb, 2, "not a character: 中文 (give one character, U+XXXX or -)"},
        BadTable{"CodePointTooShort", "5 中\n6 U+4E0\n", gb, 2,
                 "not a character: U+4E0 (give one character, U+XXXX or -)"},
        BadTable{"Surrogate", "5 中\n6 U+D800\n", utf8, 2, "not a character: U+D800 (give one character, U+XXXX or -)"},
        BadTable{"PastUnicode", "5 中\n6 U+110000\n", utf8, 2,
                 "not a character: U+110000 (give one character, U+XXXX or -)"},
        BadTable{"SevenDigits", "5 中\n6 U+0010000\n", utf8, 2,
                 "not a character: U+0010000 (give one character, U+XXXX or -)"},
        BadTable{"CodePointZero", "5 中\n6 U+0000\n", utf8, 2,
                 "not a character: U+0000 (give one character, U+XXXX or -)"},
        // The CR of a CR LF is no part of the character, nor of the message.
        BadTable{"TwoCharactersBeforeACrLf", "5 中\r\n6 中文\r\n", gb, 2,
                 "not a character: 中文 (give one character, U+XXXX or -)"},
        BadTable{"NotInGb2312BeforeACrLf", "5 U+20AC\r\n", gb, 1,
                 "U+20AC is not in GB2312, which the outputs are written in (-t utf-8 writes any)"},
        BadTable{"GivenTwice", "5 中\n# a note\n5 文\n", gb, 3, "code 5 is given twice (first on line 1)"},
        BadTable{"GivenTwiceWhateverTheSecondCharacter", "5 中\n5 x\n", gb, 2,
                 "code 5 is given twice (first on line 1)"},
        BadTable{"NotInGb2312", "5 中\n6 €\n", gb, 2,
                 "U+20AC is not in GB2312, which the outputs are written in (-t utf-8 writes any)"},
        BadTable{"NotInGb2312AsCodePoint", "5 U+1F600\n", gb, 1,
                 "U+1F600 is not in GB2312, which the outputs are written in (-t utf-8 writes any)"},
        BadTable{"NotUtf8", "5 中\n6 \xD6\xD0\n", utf8, 2, "not valid UTF-8"},
        BadTable{"NotUtf8InANote", "5 中\n# \xC0\xAF\n", utf8, 2, "not valid UTF-8"}),
    [](const testing::TestParamInfo<BadTable>& info) { return std::string(info.param.name); });

// Entries as users write them: ASCII for GB2312 outputs too (EUC-CN holds
// it, written as its one byte), code points up to the last of Unicode, and
// lines ended by CR LF, whose CR is no part of the entry.
TEST(CodeTable, EntriesAsUsersWriteThem) {
  const struct {
    const char* text;
    OutputEncoding to;
    int code;
    char32_t code_point;
    std::uint16_t gb2312;
  } cases[] = {
      {"5 A\n", gb, 5, U'A', 'A'},
      {"5 U+0041\n", gb, 5, U'A', 'A'},
      {"5 ~ a tilde\n", gb, 5, U'~', '~'},
      {"5 U+007F\n", gb, 5, 0x7F, 0x7F},
      {"5 A\r\n", gb, 5, U'A', 'A'},
      {"5 A\r", gb, 5, U'A', 'A'},  // the last line, without its LF
      {"5 中\r\n", gb, 5, U'中', 0xD6D0},
      {"5 U+10000\n", utf8, 5, 0x10000, 0},
      {"5 U+10FFFF\r\n", utf8, 5, 0x10FFFF, 0},
      {"5 U+10ffff\n", utf8, 5, 0x10FFFF, 0},
      {"5 A\r\n", utf8, 5, U'A', 'A'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << (c.to == gb ? " for GB2312" : " for UTF-8"));
    CodeChart table;
    const auto error = read_code_table(c.text, c.to, table);
    EXPECT_EQ(error, std::nullopt) << (error ? error->what : "");
    EXPECT_TRUE(table[c.code].known);
    EXPECT_EQ(table[c.code].code_point, c.code_point);
    EXPECT_EQ(table[c.code].gb2312, c.gb2312);
  }
}

TEST(CodeTable, AnyCharacterForUtf8Outputs) {
  CodeChart table;
  // The same two characters are errors when the outputs are GB2312.
  ASSERT_EQ(read_code_table("6 €\n7 U+1F600\n", utf8, table), std::nullopt);
  EXPECT_EQ(table[6].code_point, U'€');
  EXPECT_EQ(table[6].gb2312, 0U);  // GB2312 lacks it: written only in UTF-8
  // Lies above U+FFFF, so the code point must be kept in more than 16 bits.
  EXPECT_EQ(table[7].code_point, U'\U0001F600');
}

}  // namespace
