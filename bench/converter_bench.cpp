// The converters alone on in-memory blocks of the size the program reads,
// in bytes of input per second: the byte converter on inputs of every kind,
// the character converter on the realistic corpus in its encodings.
#include <benchmark/benchmark.h>

#include <vector>

#include "corpus.h"
#include "file/block_sizes.h"
#include "text/byte_converter.h"
#include "text/character_converter.h"
#include "text/code_table.h"
#include "text/gb_tables.h"

namespace {

using kelsor::block_size;

// Each iteration converts the whole input as one document: a new converter, feed() for each slice
// in order, then finish() for whatever it still holds. Everything before the loop is left out of
// the timing.
template <typename MakeConverter>
void run(benchmark::State& state, const std::string& input, MakeConverter make) {
  // Every feed() and finish() writes from the start of this one buffer. They get a pointer without
  // a length, so the bound has to cover the most that one call writes.
  std::vector<unsigned char> out(kelsor::block_output_bound);
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  for (auto _ : state) {
    // A new converter for each pass, so no state left by one pass reaches the next; its
    // construction is therefore part of the time.
    auto converter = make();
    std::size_t total = 0;
    for (std::size_t at = 0; at < input.size(); at += block_size) {
      const std::size_t n = std::min(block_size, input.size() - at);
      total += converter.feed({data + at, n}, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    total += converter.finish(out.data());
    benchmark::DoNotOptimize(total);
  }
  // Counts input bytes, not output, so that runs whose output encodings differ in length share one
  // measure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void run_converter(benchmark::State& state, const std::string& input,
                   const kelsor::CodeChart& codes = kelsor::CodeChart::built_in()) {
  // The notice callback does nothing, so reporting adds no more than the call itself. The
  // converter is built directly in the caller's variable, with no move.
  run(state, input, [&] { return kelsor::ByteConverter([](int) {}, codes); });
}

void run_character_converter(benchmark::State& state, const std::string& input, const kelsor::Encodings& encodings) {
  run(state, input, [&] { return kelsor::CharacterConverter(encodings, [](kelsor::TextNotice) {}); });
}

constexpr std::size_t size = 16 << 20;

void BM_RealisticCorpus(benchmark::State& state) {
  static const std::string input = kelsor::bench::make_corpus(size);
  run_converter(state, input);
}
void BM_AllGb2312(benchmark::State& state) {
  static const std::string input = [] {
    kelsor::bench::Rng rng(2);
    std::string s;
    while (s.size() < size) kelsor::bench::append_hanzi(s, rng, 1);
    return s;
  }();
  run_converter(state, input);
}
void BM_AllAscii(benchmark::State& state) {
  static const std::string input = [] {
    std::string s;
    while (s.size() < size) s += "The quick brown fox, 12345 jumps over the lazy dog.\r\n";
    return s;
  }();
  run_converter(state, input);
}
void BM_AllBackslash(benchmark::State& state) {
  static const std::string input(size, '\\');
  run_converter(state, input);
}
void BM_AllOpenBrace(benchmark::State& state) {
  static const std::string input(size, '{');
  run_converter(state, input);
}
void BM_AllNul(benchmark::State& state) {
  static const std::string input(size, '\0');
  run_converter(state, input);
}
void BM_UnendedSequence(benchmark::State& state) {
  static const std::string input = "\\x" + kelsor::bench::make_corpus(size).substr(2);
  run_converter(state, input);
}
// A stray backslash before lines that hold no '.' or '{': one sequence
// swallows them all, each line end counted (or, with keep_lines, each ends
// it and is written).
const std::string& stray_backslash_corpus() {
  static const std::string input = [] {
    std::string s = "C:\\DOCS ";
    kelsor::bench::Rng rng(3);
    while (s.size() < size) {
      kelsor::bench::append_hanzi(s, rng, 30);
      s += " text, 12345\r\n";
    }
    return s;
  }();
  return input;
}
void BM_StrayBackslash(benchmark::State& state) { run_converter(state, stray_backslash_corpus()); }
void BM_StrayBackslashKeepLines(benchmark::State& state) {
  run(state, stray_backslash_corpus(),
      [] { return kelsor::ByteConverter([](int) {}, kelsor::CodeChart::built_in(), true); });
}
// The realistic corpus with keep_lines, which its sequences never meet.
void BM_RealisticCorpusKeepLines(benchmark::State& state) {
  static const std::string input = kelsor::bench::make_corpus(size);
  run(state, input, [] { return kelsor::ByteConverter([](int) {}, kelsor::CodeChart::built_in(), true); });
}

// The realistic corpus in UTF-8, markup and all: its pairs as the
// characters they are.
const std::string& utf8_corpus() {
  static const std::string corpus = [] {
    const std::string gb = kelsor::bench::make_corpus(size);
    std::string s;
    for (std::size_t i = 0; i < gb.size(); ++i) {
      // Where char is signed, a lead byte such as 0xB0 would be negative and pass for ASCII in the
      // test below.
      const auto b = static_cast<unsigned char>(gb[i]);
      if (b < 0x80) {
        s += static_cast<char>(b);
        continue;
      }
      if (i + 1 == gb.size()) break;  // a pair cut by the corpus's end
      // The increment here takes the trail byte, and the loop's own then moves on to the next
      // character.
      const char32_t cp = kelsor::gb::gbk_to_unicode(b, static_cast<unsigned char>(gb[++i]));
      // This form holds for U+0800 to U+FFFF only. The pair B0 A1 is U+554A: 5 goes into the first
      // byte, 0x15 into the second and 0x0A into the third, giving E5 95 8A.
      s += static_cast<char>(0xE0 | cp >> 12);  // the corpus's characters all take three bytes
      s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  }();
  return corpus;
}

using kelsor::InputEncoding;
using kelsor::LineEnds;
using kelsor::OutputEncoding;

// What `-t utf-8` and `-f gbk` run on the corpus.
void BM_CharactersGb2312ToUtf8(benchmark::State& state) {
  static const std::string input = kelsor::bench::make_corpus(size);
  run_character_converter(state, input, {InputEncoding::gb2312, OutputEncoding::utf8, LineEnds::keep});
}
void BM_CharactersGbkToGb2312(benchmark::State& state) {
  static const std::string input = kelsor::bench::make_corpus(size);
  run_character_converter(state, input, {InputEncoding::gbk, OutputEncoding::gb2312, LineEnds::keep});
}
// Hanzi alone, as long runs of Chinese text are.
void BM_CharactersAllGb2312ToUtf8(benchmark::State& state) {
  static const std::string input = [] {
    // The same seed as in BM_AllGb2312, hence the same bytes, so the two converters can be
    // compared on them.
    kelsor::bench::Rng rng(2);
    std::string s;
    while (s.size() < size) kelsor::bench::append_hanzi(s, rng, 1);
    return s;
  }();
  run_character_converter(state, input, {InputEncoding::gb2312, OutputEncoding::utf8, LineEnds::keep});
}
void BM_CharactersGbkToUtf8(benchmark::State& state) {
  static const std::string input = kelsor::bench::make_corpus(size);
  run_character_converter(state, input, {InputEncoding::gbk, OutputEncoding::utf8, LineEnds::keep});
}
void BM_CharactersUtf8ToUtf8(benchmark::State& state) {
  // Each Chinese character takes three input bytes here against two in the GB2312 runs, so equal
  // bytes per second means fewer characters per second.
  run_character_converter(state, utf8_corpus(), {InputEncoding::utf8, OutputEncoding::utf8, LineEnds::keep});
}
void BM_CharactersUtf8ToGb2312(benchmark::State& state) {
  run_character_converter(state, utf8_corpus(), {InputEncoding::utf8, OutputEncoding::gb2312, LineEnds::keep});
}
void BM_CharactersCheckedGb2312(benchmark::State& state) {
  static const std::string input = kelsor::bench::make_corpus(size);
  // No other run passes true in the fourth field. Input and output encodings are the same, so no
  // time goes into changing from one to the other.
  run_character_converter(state, input, {InputEncoding::gb2312, OutputEncoding::gb2312, LineEnds::keep, true});
}

// A user's table with every code -9 to 999 known, each a character of
// GB2312, beside the built-in table on the same inputs: the ratio is what a
// full table costs. With the built-in codes both tables write every code;
// with any code the built-in one misses nearly all of them.
const kelsor::CodeChart& thousand_codes() {
  static const kelsor::CodeChart table = [] {
    kelsor::CodeChart t;
    for (int code = kelsor::CodeChart::first_code; code <= kelsor::CodeChart::last_code; ++code) {
      if (code == 0) continue;  // always writes nothing
      // Shifts the codes to start at 0, since a negative one would give a negative quotient and
      // remainder below. Code -9 becomes cell 0, the pair B0 A1; code 100 becomes 109, row 1 and
      // column 15, the pair B1 B0; code 999 becomes 1008, the pair BA E5.
      const int cell = code - kelsor::CodeChart::first_code;
      const auto lead = static_cast<unsigned char>(0xB0 + cell / 94);
      const auto trail = static_cast<unsigned char>(0xA1 + cell % 94);
      const char32_t cp = kelsor::gb::gbk_to_unicode(lead, trail);
      t.set(code, {.code_point = cp, .gb2312 = kelsor::gb::unicode_to_gb2312(cp), .known = true});
    }
    return t;
  }();
  return table;
}

// The first call builds both corpora, whichever is asked for, and callers fetch theirs before the
// timed loop starts.
const std::string& code_corpus(bool any_code) {
  static const std::string built_in_codes = kelsor::bench::make_code_corpus(size, false);
  static const std::string any_codes = kelsor::bench::make_code_corpus(size, true);
  return any_code ? any_codes : built_in_codes;
}

void BM_BuiltInCodes(benchmark::State& state, bool thousand) {
  run_converter(state, code_corpus(false), thousand ? thousand_codes() : kelsor::CodeChart::built_in());
}
void BM_AnyCodes(benchmark::State& state, bool thousand) {
  run_converter(state, code_corpus(true), thousand ? thousand_codes() : kelsor::CodeChart::built_in());
}
// The only codes in this corpus are 15, 58 and 00, from three of its thirteen markup strings, so
// lookups weigh far less here than in the code corpora.
void BM_RealisticCorpusCodes(benchmark::State& state, bool thousand) {
  static const std::string input = kelsor::bench::make_corpus(size);
  run_converter(state, input, thousand ? thousand_codes() : kelsor::CodeChart::built_in());
}
void BM_BuiltInCodesToUtf8(benchmark::State& state, bool thousand) {
  // The table is a function's static, so the pointer stays valid for the whole run.
  const kelsor::CodeChart* codes = thousand ? &thousand_codes() : nullptr;
  run_character_converter(state, code_corpus(false),
                          {InputEncoding::gb2312, OutputEncoding::utf8, LineEnds::keep, false, codes});
}

BENCHMARK(BM_RealisticCorpus);
BENCHMARK(BM_AllGb2312);
BENCHMARK(BM_AllAscii);
BENCHMARK(BM_AllBackslash);
BENCHMARK(BM_AllOpenBrace);
BENCHMARK(BM_AllNul);
BENCHMARK(BM_UnendedSequence);
BENCHMARK(BM_StrayBackslash);
BENCHMARK(BM_StrayBackslashKeepLines);
BENCHMARK(BM_RealisticCorpusKeepLines);
BENCHMARK(BM_CharactersGb2312ToUtf8);
BENCHMARK(BM_CharactersGbkToGb2312);
BENCHMARK(BM_CharactersAllGb2312ToUtf8);
BENCHMARK(BM_CharactersGbkToUtf8);
BENCHMARK(BM_CharactersUtf8ToUtf8);
BENCHMARK(BM_CharactersUtf8ToGb2312);
BENCHMARK(BM_CharactersCheckedGb2312);
BENCHMARK_CAPTURE(BM_RealisticCorpusCodes, built_in, false);
BENCHMARK_CAPTURE(BM_RealisticCorpusCodes, thousand, true);
BENCHMARK_CAPTURE(BM_BuiltInCodes, built_in, false);
BENCHMARK_CAPTURE(BM_BuiltInCodes, thousand, true);
BENCHMARK_CAPTURE(BM_AnyCodes, built_in, false);
BENCHMARK_CAPTURE(BM_AnyCodes, thousand, true);
BENCHMARK_CAPTURE(BM_BuiltInCodesToUtf8, built_in, false);
BENCHMARK_CAPTURE(BM_BuiltInCodesToUtf8, thousand, true);

}  // namespace

// Stands outside the unnamed namespace because main has to be a global function. It runs what the
// lines above registered.
BENCHMARK_MAIN();
