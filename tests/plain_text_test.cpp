// Every kernel must give the same bytes and stop at the same place as the
// portable one, for every byte value, at every lane of the vector rounds;
// the choice of kernel must follow the name asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "text/code_table.h"
#include "text/gb_tables.h"
#include "text/kernels/kernel.h"

namespace {

namespace pt = kelsor::plain_text;

struct Result {
  std::size_t consumed;
  bool in_sequence;
  std::string bytes;
  // In a sequence: where its escape character is, and whether it dropped
  // bytes after its code.
  std::size_t sequence_at = 0;
  bool dropped_text = false;
  friend bool operator==(const Result&, const Result&) = default;
};

void PrintTo(const Result& r, std::ostream* os) {
  *os << "consumed " << r.consumed;
  if (r.in_sequence) {
    *os << " in a sequence from " << r.sequence_at << (r.dropped_text ? " that dropped text" : "");
  }
  *os << ", bytes " << testing::PrintToString(r.bytes);
}

Result run(const pt::Kernel& kernel, const std::string& in) {
  std::vector<unsigned char> out(2 * in.size() + 64);
  unsigned char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const pt::Stop stop = kernel.convert(p, p + in.size(), o, kelsor::CodeChart::built_in());
  return {static_cast<std::size_t>(stop.p - p), stop.in_sequence,
          std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(o - out.data())),
          stop.in_sequence ? static_cast<std::size_t>(stop.sequence_at - p) : 0, stop.in_sequence && stop.dropped_text};
}

std::ptrdiff_t scan(const pt::Kernel& kernel, const std::string& in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  return kernel.find_sequence_end(p, p + in.size()) - p;
}

// The kernels other than the portable one; a test over them is skipped
// when there are none.
std::vector<const pt::Kernel*> other_kernels() {
  std::vector<const pt::Kernel*> others;
  for (const pt::Kernel* k : pt::supported_kernels()) {
    if (k != &pt::portable_kernel()) others.push_back(k);
  }
  return others;
}

// Bytes weighted towards those that change length or stop a run or a scan.
std::string random_input(std::mt19937& rng) {
  static const std::string special = "\\}|-. aZ09!{%\xB0\xA1\xD7\r\n";
  std::string in(rng() % 200, '\0');
  for (char& c : in) c = (rng() % 3 == 0) ? special[rng() % special.size()] : static_cast<char>(rng() % 256);
  return in;
}

// `result` of every other kernel equals the portable one's: every byte value
// at each of the first 64 positions amid `fill`, with more input after it,
// then random inputs from `seed`.
template <typename Result>
void expect_same_as_portable(Result result, char fill, unsigned seed) {
  const auto others = other_kernels();
  if (others.empty()) GTEST_SKIP() << "only the portable kernel on this processor";
  for (const pt::Kernel* kernel : others) {
    SCOPED_TRACE(testing::Message() << "kernel " << kernel->name);
    for (int b = 0; b < 256; ++b) {
      for (std::size_t pos = 0; pos < 64; ++pos) {
        std::string in(96, fill);
        in[pos] = static_cast<char>(b);
        ASSERT_EQ(result(*kernel, in), result(pt::portable_kernel(), in)) << "byte " << b << " at " << pos;
      }
    }
    std::mt19937 rng(seed);
    for (int round = 0; round < 20000; ++round) {
      const std::string in = random_input(rng);
      ASSERT_EQ(result(*kernel, in), result(pt::portable_kernel(), in)) << "round " << round;
    }
  }
}

TEST(PlainText, KernelsMatchThePortableOne) {
  expect_same_as_portable([](const pt::Kernel& k, const std::string& in) { return run(k, in); }, 'a', 7);
}

TEST(PlainText, SequenceScansMatchThePortableOne) {
  expect_same_as_portable([](const pt::Kernel& k, const std::string& in) { return scan(k, in); }, 'x', 11);
}

TEST(PlainText, SequenceScanStopsAtDotBraceEscapeAndLineEnds) {
  const std::string stops = ".{\\\r\n";
  std::string others;
  for (int b = 0; b < 256; ++b) {
    if (stops.find(static_cast<char>(b)) == std::string::npos) others += static_cast<char>(b);
  }
  for (const pt::Kernel* kernel : pt::supported_kernels()) {
    SCOPED_TRACE(testing::Message() << "kernel " << kernel->name);
    for (char stop : stops) {
      for (std::size_t pos = 0; pos < 70; ++pos) {
        std::string in(70, 'x');
        in[pos] = stop;
        EXPECT_EQ(scan(*kernel, in), static_cast<std::ptrdiff_t>(pos)) << "'" << stop << "' at " << pos;
      }
    }
    // Every other byte passes, at every length up to two rounds and more.
    for (std::size_t n = 0; n <= 2 * others.size(); n += 7) {
      const std::string in = (others + others).substr(0, n);
      EXPECT_EQ(scan(*kernel, in), static_cast<std::ptrdiff_t>(in.size())) << "length " << n;
    }
  }
}

// Where convert() stops and what it writes, on every kernel: character-code
// escapes that are whole and in the table are resolved, the others are left
// at their escape character for the state machine.
struct StopCase {
  const char* what;
  std::string input;
  std::size_t consumed;  // all: the whole input
  bool in_sequence;
  std::string bytes;
  std::size_t sequence_at = 0;  // in a sequence: its escape character
  bool dropped_text = false;
};

// The escape introducer of a character-code escape: '\' and 0xD7 0xD6.
const std::string hz = "\\\xD7\xD6";
constexpr std::size_t all = std::string::npos;

const StopCase stop_cases[] = {
    {"code in the table, then text", hz + "=15.A", all, false, "\xB7\xA2\xA3\xC1"},
    {"code 0 writes nothing", hz + "=00.", all, false, ""},
    {"third digit taken",
     hz + "=9"
          "7.",
     all, false, "\xD7\xBC"},
    {"newline in the field: left to the state machine, which counts it", hz + "=\n15.A", 0, false, ""},
    {"code then an unended sequence", hz + "=15xy", all, true, "\xB7\xA2", 0, true},
    {"code then the end of the input", "ab" + hz + "=097", all, true, "\xA3\xE1\xA3\xE2\xD7\xBC", 2, false},
    {"code then a line end in its sequence", "a" + hz + "=15x\ny.", 8, true, "\xA3\xE1\xB7\xA2", 1, true},
    {"code then a CR as the byte after its field", hz + "=15\r.", 6, true, "\xB7\xA2", 0, false},
    {"a line end in a code's field", "a" + hz + "=\r5.", 1, false, "\xA3\xE1"},
    {"a line end as a code's separator", "a" + hz + "\n15.", 1, false, "\xA3\xE1"},
    {"a line end after a code lead", "a\\\xD7\n.", 1, false, "\xA3\xE1"},
    {"a sequence that drops a LF", "ab\\x\nc.d", 2, false, "\xA3\xE1\xA3\xE2"},
    {"a line end after the escape character", "a\\\r\nb", 1, false, "\xA3\xE1"},
    {"a sequence after a sequence, one dropping a CR", "\\a.\\b\\c\rd.", 5, false, ""},
    {"missed code left at its escape", "x" + hz + "=16.", 1, false, "\xA3\xF8"},
    {"code cut before the byte after its field", "x" + hz + "=15", 1, false, "\xA3\xF8"},
    {"code cut inside its field", hz + "=1", 0, false, ""},
    {"code cut after its lead", "ab\\\xD7", 2, false, "\xA3\xE1\xA3\xE2"},
    {"lead without its trail: a sequence", "\\\xD7X.A", all, false, "\xA3\xC1"},
    {"escape character at the end", "a\\", 1, false, "\xA3\xE1"},
    {"sequence open at the end, left at its escape", "a\\bc", 1, false, "\xA3\xE1"},
    {"literal escapes write their byte as it is", "\\|\\%\\\\\\}", all, false, "|%\\}"},
};

TEST(PlainText, StopsWhereTheStateMachineTakesOver) {
  for (const pt::Kernel* kernel : pt::supported_kernels()) {
    SCOPED_TRACE(testing::Message() << "kernel " << kernel->name);
    for (const StopCase& c : stop_cases) {
      const std::size_t consumed = c.consumed == all ? c.input.size() : c.consumed;
      EXPECT_EQ(run(*kernel, c.input), (Result{consumed, c.in_sequence, c.bytes, c.sequence_at, c.dropped_text}))
          << c.what;
    }
  }
}

// Markup that the vector kernels resolve inside their rounds: each piece is
// put at every offset across three 64-byte rounds and the input cut after
// each of its bytes, so that it straddles and ends rounds everywhere.
const std::string markup_pieces[] = {
    "}",
    "\\bf{",
    "\\par.",
    "\\.A.",
    "\\\\",
    "\\\\\\",
    "\\{}",
    "\\}\\%\\|",
    "\\a\\\\b.",
    "\\a\\{",
    "\\a}b{",
    "\\" + std::string(70, 'y') + ".",
    std::string(65, '\\') + "{",
    hz + "=15.",
    hz + "=00.",
    hz + "=16.",
    hz + "=5.AB.",
    hz + "=12"
         "3.",
    hz + "=\n15.",
    hz + "=20\\{",
    "\\ab" + hz + "=27.",
    "\\\xD7X.",
    "\\\xD7\\\\.",
    // Sequences that drop a line end, left to the state machine.
    "\\x\ny.",
    "\\\n",
    "\\\r\n.",
    "\\a.\\b\r.",
    "\\" + std::string(70, 'y') + "\r\n.",
    hz + "=15x\r\n.",
    hz + "=15\n.",
    hz + std::string(70, 'y') + "\n.",
    hz + "=\n15.",
    hz + "=1\r.",
    "\\\xD7\n.",
};

TEST(PlainText, MarkupAtEveryOffsetAndCut) {
  const auto others = other_kernels();
  if (others.empty()) GTEST_SKIP() << "only the portable kernel on this processor";
  for (const pt::Kernel* kernel : others) {
    SCOPED_TRACE(testing::Message() << "kernel " << kernel->name);
    for (const std::string& piece : markup_pieces) {
      for (std::size_t at = 0; at < 3 * 64; ++at) {
        // Text of one- and two-byte output before, GB2312 after.
        std::string in;
        for (std::size_t i = 0; i < at; ++i) in += "a\xB0"[i % 2];
        in += piece;
        for (int i = 0; i < 40; ++i) in += "\xB0\xA1";
        for (std::size_t cut = at; cut <= at + piece.size(); ++cut) {
          const std::string part = in.substr(0, cut);
          ASSERT_EQ(run(*kernel, part), run(pt::portable_kernel(), part))
              << "piece " << testing::PrintToString(piece) << " at " << at << " cut at " << cut;
        }
        ASSERT_EQ(run(*kernel, in), run(pt::portable_kernel(), in))
            << "piece " << testing::PrintToString(piece) << " at " << at;
      }
    }
  }
}

// The character converter's plain text: where characters() stops and what
// it writes, on every run it converts.
Result run_characters(const pt::Kernel& kernel, const std::string& in, pt::CharacterRun r) {
  // The bound characters() promises: three bytes a byte, written up to 16 past.
  std::vector<unsigned char> out(3 * in.size() + 16);
  unsigned char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const unsigned char* const stop = kernel.characters(p, p + in.size(), o, r);
  return {static_cast<std::size_t>(stop - p), false,
          std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(o - out.data()))};
}

std::vector<pt::CharacterRun> every_character_run() {
  std::vector<pt::CharacterRun> runs;
  for (const pt::PairInput from : {pt::PairInput::gb2312, pt::PairInput::gbk}) {
    for (const bool utf8 : {false, true}) {
      for (const bool keep : {false, true}) runs.push_back({from, utf8, keep});
    }
  }
  return runs;
}

std::string name_of(pt::CharacterRun r) {
  return std::string(r.from == pt::PairInput::gbk ? "GBK" : "GB2312") + (r.utf8 ? " to UTF-8" : " to GB2312") +
         (r.keep_line_ends ? ", line ends kept" : ", line ends rewritten");
}

// Text of pairs and ASCII, weighted towards what ends a round or changes
// its length: hanzi, symbol rows, GBK pairs with trails below 0x80, pairs
// that are no character, ASCII the rules rewrite, escapes and line ends.
std::string random_characters(std::mt19937& rng) {
  static const char* const pieces[] = {
      "\xB0\xA1", "\xD7\xF9", "\xD7\xFA", "\xF7\xFE", "\xA1\xA4", "\xA6\xA1", "\xA8\xBF", "\xAA\xA1",
      "\x81\x40", "\x81\x7E", "\x81\x7F", "\xA0\x80", "\xFE\x50", "\xB0\xFF", "\xF8\xA1", "a",
      "Z",        "0",        "-",        ".",        " ",        "|",        "}",        "{",
      "\\",       "\r",       "\n",       "$",        "~",        "\x7F",     "\x80",     "\xFF"};
  std::string in;
  const std::size_t n = rng() % 120;
  for (std::size_t i = 0; i < n; ++i) {
    if (rng() % 8 == 0) {
      in += static_cast<char>(rng() % 256);
    } else {
      in += pieces[rng() % std::size(pieces)];
    }
  }
  return in;
}

TEST(CharacterText, KernelsMatchThePortableOne) {
  const auto others = other_kernels();
  if (others.empty()) GTEST_SKIP() << "only the portable kernel on this processor";
  // Fills of ASCII, of pairs, and of both, so that a byte lands on every lane
  // as a character of its own, a lead or a trail.
  const std::string fills[] = {std::string(100, 'a'),
                               [] {
                                 std::string s;
                                 while (s.size() < 100) s += "\xC4\xE3";
                                 return s;
                               }(),
                               [] {
                                 std::string s;
                                 while (s.size() < 100) s += "a\xB0\xA1";
                                 return s;
                               }()};
  for (const pt::Kernel* kernel : others) {
    for (const pt::CharacterRun r : every_character_run()) {
      SCOPED_TRACE(testing::Message() << "kernel " << kernel->name << ", " << name_of(r));
      for (const std::string& fill : fills) {
        for (int b = 0; b < 256; ++b) {
          for (std::size_t pos = 0; pos < 70; ++pos) {
            std::string in = fill;
            in[pos] = static_cast<char>(b);
            ASSERT_EQ(run_characters(*kernel, in, r), run_characters(pt::portable_kernel(), in, r))
                << "byte " << b << " at " << pos << " in " << testing::PrintToString(fill.substr(0, 6));
          }
        }
      }
      // Every pair, its lead on either side of a round's end.
      for (unsigned lead = 0x80; lead < 0x100; ++lead) {
        for (unsigned trail = 0; trail < 0x100; ++trail) {
          for (const std::size_t pos : {30, 31}) {
            std::string in = fills[1].substr(0, 80);
            in[pos] = static_cast<char>(lead);
            in[pos + 1] = static_cast<char>(trail);
            ASSERT_EQ(run_characters(*kernel, in, r), run_characters(pt::portable_kernel(), in, r))
                << "pair " << lead << " " << trail << " at " << pos;
          }
        }
      }
      std::mt19937 rng(13);
      for (int round = 0; round < 5000; ++round) {
        const std::string in = random_characters(rng);
        ASSERT_EQ(run_characters(*kernel, in, r), run_characters(pt::portable_kernel(), in, r))
            << "round " << round << ": " << testing::PrintToString(in);
      }
    }
  }
}

// The pairs a kernel writes with no look at the table are characters of
// it, in UTF-8 of three bytes.
template <pt::PairInput from>
void expect_dense_rows_in_the_table() {
  const pt::CharacterTables& t = pt::character_tables();
  for (unsigned lead = 0; lead < 0x100; ++lead) {
    for (unsigned trail = 0; trail < 0x100; ++trail) {
      if (!pt::in_dense_rows<from>(lead, trail)) continue;
      const auto l = static_cast<unsigned char>(lead), tr = static_cast<unsigned char>(trail);
      const char32_t cp = kelsor::gb::gbk_to_unicode(l, tr);
      const bool character = from == pt::PairInput::gbk ? cp != 0 : kelsor::gb::is_gb2312(l, tr);
      EXPECT_TRUE(character && cp >= 0x800) << std::hex << lead << " " << trail;
      const std::size_t at =
          from == pt::PairInput::gbk
              ? pt::CharacterTables::gbk_at + (lead - 0x81) * pt::CharacterTables::gbk_cells + (trail - 0x40)
              : pt::CharacterTables::gb2312_at + (lead - 0xA1) * pt::CharacterTables::gb2312_cells + (trail - 0xA1);
      EXPECT_EQ(pt::packed_length(t.entries[at]), 3U) << std::hex << lead << " " << trail;
    }
  }
}

TEST(CharacterText, DenseRowsAreCharactersOfTheTable) {
  expect_dense_rows_in_the_table<pt::PairInput::gb2312>();
  expect_dense_rows_in_the_table<pt::PairInput::gbk>();
}

TEST(KernelChoice, NamedKernelOrTheBest) {
  const std::vector<const pt::Kernel*> supported = pt::supported_kernels();
  ASSERT_FALSE(supported.empty());
  EXPECT_EQ(supported.back(), &pt::portable_kernel()) << "the portable kernel runs anywhere";
  for (const pt::Kernel* kernel : supported) {
    EXPECT_EQ(&pt::choose_kernel(supported, std::string(kernel->name).c_str()), kernel) << kernel->name;
  }
  for (const char* name : {"no-such-kernel", "", "Portable", "portable ", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(&pt::choose_kernel(supported, name), supported.front()) << (name ? name : "no name");
  }
  // A kernel this processor cannot run is not taken, even by name.
  const std::vector<const pt::Kernel*> portable_only = {&pt::portable_kernel()};
  for (const pt::Kernel& kernel : pt::all_kernels()) {
    EXPECT_EQ(&pt::choose_kernel(portable_only, std::string(kernel.name).c_str()), &pt::portable_kernel())
        << kernel.name;
  }
}

TEST(KernelChoice, ForcedKernelIsTheActiveOne) {
  const pt::Kernel& before = pt::active_kernel();
  for (const pt::Kernel* kernel : pt::supported_kernels()) {
    pt::use_kernel(*kernel);
    EXPECT_EQ(&pt::active_kernel(), kernel) << kernel->name;
  }
  pt::use_kernel(before);
  EXPECT_EQ(&pt::active_kernel(), &before);
}

// Run with KELSOR_KERNEL set to see it obeyed; without it, the best kernel.
TEST(KernelChoice, FirstUseFollowsTheEnvironment) {
  EXPECT_EQ(&pt::active_kernel(), &pt::choose_kernel(pt::supported_kernels(), std::getenv("KELSOR_KERNEL")));
}

}  // namespace
