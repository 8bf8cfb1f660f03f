// End-to-end figures for the kelsor program, side by side with cat, iconv
// and cp on the same files in the same run: throughput, peak memory, folders
// of many files, and hostile inputs. Prints each figure and ratio; it judges
// nothing and always exits 0 unless it cannot run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corpus.h"

namespace {

namespace fs = std::filesystem;

struct Measure {
  double seconds = 0;
};

// Runs `command` through the shell in `dir`; its stderr is discarded.
Measure run_once(const std::string& command, const fs::path& dir) {
  const std::string line = "cd '" + dir.string() + "' && " + command + " 2>/dev/null";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return m;
}

// The best of a few runs, after `prepare` (run before each, not timed).
Measure best_of(int runs, const std::string& command, const fs::path& dir, const std::string& prepare = "") {
  Measure best{1e9};
  for (int i = 0; i < runs; ++i) {
    if (!prepare.empty()) run_once(prepare, dir);
    const Measure m = run_once(command, dir);
    best.seconds = std::min(best.seconds, m.seconds);
  }
  return best;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void verdict(const char* what, double ratio, double goal, bool at_most = true) {
  const bool met = at_most ? ratio <= goal : ratio >= goal;
  std::printf("  %-58s %8.3f   goal %s %.2f   %s\n", what, ratio, at_most ? "<=" : ">=", goal, met ? "met" : "NOT MET");
}

std::size_t arg(int argc, char** argv, const char* name, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::stoul(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelsor_bench KELSOR [--mib 256] [--bad-mib 200] [--files 20000] [--runs 3]\n");
    return 1;
  }
  const fs::path kelsor = fs::absolute(argv[1]);
  const std::size_t mib = arg(argc, argv, "--mib", 256);
  const std::size_t bad_mib = arg(argc, argv, "--bad-mib", 200);
  const std::size_t files = arg(argc, argv, "--files", 20000);
  const int runs = static_cast<int>(arg(argc, argv, "--runs", 3));
  const std::string k = "'" + kelsor.string() + "'";

  std::string tmpl = (fs::temp_directory_path() / "kelsor-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path work = tmpl;

  std::printf("kelsor benchmark: %zu MiB corpus, %zu MiB hostile inputs, %zu files, best of %d runs\n", mib, bad_mib,
              files, runs);

  // Throughput. Inputs are written and dropped before anything is measured.
  write_file(work / "CORPUS.TXT", kelsor::bench::make_corpus(mib << 20));
  write_file(work / "SMALL.TXT", kelsor::bench::make_corpus(1 << 20));
  const std::string sample = kelsor::bench::make_corpus(8 << 20, 5);  // slices for the folders
  run_once("cat CORPUS.TXT > /dev/null", work);                       // into the page cache
  const Measure cat = best_of(runs, "cat CORPUS.TXT > cat.out", work, "rm -f cat.out");
  const Measure conv = best_of(runs, k + " CORPUS.TXT", work, "rm -f CORPUS.NEW");
  const Measure iconv = best_of(runs, "iconv -f GB2312 -t UTF-8 CORPUS.TXT > iconv.out", work, "rm -f iconv.out");
  const double corpus_mb = static_cast<double>(fs::file_size(work / "CORPUS.TXT")) / 1e6;
  std::printf("\nthroughput on %.1f MB (output %.1f MB)\n", corpus_mb,
              static_cast<double>(fs::file_size(work / "CORPUS.NEW")) / 1e6);
  std::printf("  cat     %8.3f s  %8.1f MB/s\n", cat.seconds, corpus_mb / cat.seconds);
  std::printf("  kelsor  %8.3f s  %8.1f MB/s\n", conv.seconds, corpus_mb / conv.seconds);
  std::printf("  iconv   %8.3f s  %8.1f MB/s\n", iconv.seconds, corpus_mb / iconv.seconds);
  verdict("kelsor / cat (aim 1.5)", conv.seconds / cat.seconds, 2.0);
  verdict("kelsor / iconv", conv.seconds / iconv.seconds, 0.2);
  fs::remove(work / "cat.out");
  fs::remove(work / "iconv.out");

  // Memory, through a tiny wrapper that reads the program's own peak.
  const auto peak = [&](const char* file) {
    run_once("rm -f peak.txt && '" PEAK_RSS "' " + k + " " + file + " > peak.txt", work);
    std::ifstream f(work / "peak.txt");
    long kib = 0;
    f >> kib;
    return kib;
  };
  const long small_kib = peak("SMALL.TXT");
  const long large_kib = peak("CORPUS.TXT");
  std::printf("\npeak resident size\n  1 MiB input   %8ld KiB\n  %zu MiB input %8ld KiB\n", small_kib, mib, large_kib);
  verdict("large / small", static_cast<double>(large_kib) / static_cast<double>(small_kib), 1.5);
  fs::remove(work / "CORPUS.NEW");

  // Folders of many small files.
  std::printf("\nfolders of 4 KiB files\n");
  double per_file[2] = {0, 0};
  const std::size_t counts[2] = {files / 10, files};
  for (int f = 0; f < 2; ++f) {
    const fs::path dir = work / std::string("DIR").append(std::to_string(counts[f]));
    fs::create_directories(dir);
    for (std::size_t i = 0; i < counts[f]; ++i) {
      write_file(dir / std::string("F").append(std::to_string(100000 + i)).append(".TXT"),
                 sample.substr((i * 4096) % (sample.size() - 4096), 4096));
    }
    const std::string d = dir.filename().string();
    const Measure cp = best_of(runs, "cp -r " + d + " copy", work, "rm -rf copy");
    const Measure many = best_of(runs, k + " '" + d + "/*' out", work, "rm -rf out && mkdir out");
    per_file[f] = many.seconds / static_cast<double>(counts[f]);
    std::printf("  %6zu files: cp -r %7.3f s   kelsor %7.3f s   %6.1f us per file\n", counts[f], cp.seconds,
                many.seconds, per_file[f] * 1e6);
    if (f == 1) verdict("kelsor / cp -r", many.seconds / cp.seconds, 2.0);
    run_once("rm -rf copy out " + d, work);
  }
  verdict("time per file, many / a tenth as many", per_file[1] / per_file[0], 1.3);

  // Hostile inputs, against the realistic corpus of the same size.
  std::printf("\nhostile inputs of %zu MiB\n", bad_mib);
  const std::size_t bad_size = bad_mib << 20;
  const auto one_line = [bad_size] {
    std::string line = kelsor::bench::make_corpus(bad_size + bad_size / 8, 3);
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }), line.end());
    line.resize(bad_size);
    return line;
  };
  struct Hostile {
    const char* name;
    std::function<std::string()> make;
  } hostile[] = {
      {"realistic corpus", [bad_size] { return kelsor::bench::make_corpus(bad_size, 4); }},
      {"all '\\'", [bad_size] { return std::string(bad_size, '\\'); }},
      {"all '{'", [bad_size] { return std::string(bad_size, '{'); }},
      {"one line, no line end", one_line},
      {"NUL bytes", [bad_size] { return std::string(bad_size, '\0'); }},
      {"one unended sequence",
       [bad_size] {
         std::string s(bad_size, 'x');
         s[0] = '\\';
         return s;
       }},
  };
  double base = 0;
  for (auto& h : hostile) {
    write_file(work / "BAD.TXT", h.make());
    run_once("cat BAD.TXT > /dev/null", work);
    const Measure m = best_of(runs, k + " BAD.TXT", work, "rm -f BAD.NEW");
    if (base == 0) base = m.seconds;
    std::printf("  %-24s %7.3f s  %8.1f MB/s  %5.2f x the realistic corpus\n", h.name, m.seconds,
                static_cast<double>(bad_size) / 1e6 / m.seconds, m.seconds / base);
  }
  fs::remove_all(work);
  return 0;
}
