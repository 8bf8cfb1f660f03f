// The converter alone on in-memory blocks of the size the program reads,
// in bytes of input per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "corpus.h"
#include "file/block_sizes.h"
#include "text/byte_converter.h"

namespace {

using kelsor::block_size;

void run_converter(benchmark::State& state, const std::string& input) {
  std::vector<unsigned char> out(kelsor::block_output_bound);
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  for (auto _ : state) {
    kelsor::ByteConverter converter([](int) {});
    std::size_t total = 0;
    for (std::size_t at = 0; at < input.size(); at += block_size) {
      const std::size_t n = std::min(block_size, input.size() - at);
      total += converter.feed({data + at, n}, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    total += converter.finish(out.data());
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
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

BENCHMARK(BM_RealisticCorpus);
BENCHMARK(BM_AllGb2312);
BENCHMARK(BM_AllAscii);
BENCHMARK(BM_AllBackslash);
BENCHMARK(BM_AllOpenBrace);
BENCHMARK(BM_AllNul);
BENCHMARK(BM_UnendedSequence);

}  // namespace

BENCHMARK_MAIN();
