// End-to-end figures for the kelsor program, side by side with cat, iconv,
// cp and io_limit (the same reads and writes with no conversion) on the same
// files in the same run: throughput, the floor by CPU count, peak memory,
// UTF-8, folders of many files, and hostile inputs. Prints each figure and
// ratio, then the comparisons as a Markdown table; it judges nothing and
// always exits 0 unless it cannot run.
#include <sched.h>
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
  int status = 0;  // the exit status, or 128 + the signal that ended it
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
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

// The best of a few runs, after `prepare` (run before each, not timed).
Measure best_of(int runs, const std::string& command, const fs::path& dir, const std::string& prepare = "") {
  Measure best{1e9, 0};
  for (int i = 0; i < runs; ++i) {
    if (!prepare.empty()) run_once(prepare, dir);
    const Measure m = run_once(command, dir);
    best.seconds = std::min(best.seconds, m.seconds);
  }
  return best;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One side of a comparison: the command timed, what is run before each
// timing (not timed), and the highest exit status that still counts as done.
struct Step {
  std::string command;
  std::string prepare;
  int worst_ok_status = 0;
};

struct Paired {
  double a = 0;
  double b = 0;
  bool a_ok = true;
  bool b_ok = true;
};

// Medians of `pairs` alternating runs of two commands. Which one goes first
// changes from pair to pair, so that neither always finds the caches and the
// machine's load as the other left them.
Paired alternate(int pairs, const Step& a, const Step& b, const fs::path& dir) {
  std::vector<double> times[2];
  Paired p;
  for (int i = 0; i < pairs; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      const int side = (turn + i) % 2;
      const Step& step = side == 0 ? a : b;
      if (!step.prepare.empty()) run_once(step.prepare, dir);
      const Measure m = run_once(step.command, dir);
      times[side].push_back(m.seconds);
      if (m.status > step.worst_ok_status) (side == 0 ? p.a_ok : p.b_ok) = false;
    }
  }
  p.a = median(times[0]);
  p.b = median(times[1]);
  return p;
}

// A row of the closing table: kelsor's median against a reference's.
struct Row {
  std::string what;
  double kelsor = 0;
  double reference = 0;
  bool available = false;
  std::string why_not;  // when not available
};

// Times kelsor's command against the reference's, unless a first run of
// kelsor's fails (an option this build does not have yet): then the row says
// so and nothing else is run.
Row compare(const std::string& what, int pairs, const Step& kelsor, const Step& reference, const fs::path& dir) {
  Row row;
  row.what = what;
  if (!kelsor.prepare.empty()) run_once(kelsor.prepare, dir);
  const Measure probe = run_once(kelsor.command, dir);
  if (probe.status > kelsor.worst_ok_status) {
    row.why_not = "kelsor exits " + std::to_string(probe.status);
  } else {
    const Paired p = alternate(pairs, kelsor, reference, dir);
    row.kelsor = p.a;
    row.reference = p.b;
    row.available = p.a_ok && p.b_ok;
    if (!p.a_ok) row.why_not = "a kelsor run failed";
    if (!p.b_ok) row.why_not = "a reference run failed";
  }
  if (row.available) {
    std::printf("  %-76s %8.3f s %8.3f s %8.3f\n", what.c_str(), row.kelsor, row.reference, row.kelsor / row.reference);
  } else {
    std::printf("  %-76s not available (%s)\n", what.c_str(), row.why_not.c_str());
  }
  std::fflush(stdout);
  return row;
}

void markdown_table(const std::vector<Row>& rows) {
  std::printf("| What | kelsor s | reference s | ratio |\n|---|---|---|---|\n");
  for (const Row& r : rows) {
    if (r.available) {
      std::printf("| %s | %.3f | %.3f | %.3f |\n", r.what.c_str(), r.kelsor, r.reference, r.kelsor / r.reference);
    } else {
      std::printf("| %s | not available | | not available |\n", r.what.c_str());
    }
  }
}

// The processor as the machine names it: x86 says "model name", some ARM
// and MIPS kernels "Hardware" or "cpu model", POWER "cpu".
std::string processor_model() {
  std::ifstream f("/proc/cpuinfo");
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  for (const std::string key : {"model name", "Hardware", "cpu model", "cpu"}) {
    for (const std::string& line : lines) {
      if (line.compare(0, key.size(), key) != 0) continue;
      const std::size_t colon = line.find(':', key.size());
      if (colon == std::string::npos || line.find_first_not_of(" \t", key.size()) != colon) continue;
      const std::size_t value = line.find_first_not_of(" \t", colon + 1);
      if (value != std::string::npos) return line.substr(value);
    }
  }
  return "unknown (not named in /proc/cpuinfo)";
}

// The CPUs this process may run on, in ascending order.
std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> ids;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return ids;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) ids.push_back(i);
  }
  return ids;
}

// The first `n` of `ids` as taskset writes a list: "0", "0-3", "2,5-6".
std::string cpu_list(const std::vector<int>& ids, std::size_t n) {
  std::string list;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i;
    while (j + 1 < n && ids[j + 1] == ids[j] + 1) ++j;
    if (!list.empty()) list += ',';
    list += std::to_string(ids[i]);
    if (j > i) list += '-' + std::to_string(ids[j]);
    i = j + 1;
  }
  return list;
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
    std::fprintf(stderr,
                 "usage: kelsor_bench KELSOR [--mib 256] [--bad-mib 200] [--files 20000] [--runs 3] [--io-block "
                 "BYTES]\n");
    return 1;
  }
  const fs::path kelsor = fs::absolute(argv[1]);
  const std::size_t mib = arg(argc, argv, "--mib", 256);
  const std::size_t bad_mib = arg(argc, argv, "--bad-mib", 200);
  const std::size_t files = arg(argc, argv, "--files", 20000);
  const int runs = static_cast<int>(arg(argc, argv, "--runs", 3));
  // Medians need a few pairs to stand for anything on a shared machine.
  const int pairs = std::max(runs, 5);
  const std::size_t io_block = arg(argc, argv, "--io-block", 0);  // 0: kelsor's own block size
  const std::string k = "'" + kelsor.string() + "'";
  const std::string io_limit = std::string("'" IO_LIMIT "'");

  std::string tmpl = (fs::temp_directory_path() / "kelsor-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path work = tmpl;

  const std::vector<int> cpus = usable_cpus();
  const std::string model = processor_model();
  std::printf("processor: %s, %zu usable CPUs\n", model.c_str(), cpus.size());
  std::printf(
      "kelsor benchmark: %zu MiB corpus, %zu MiB hostile inputs, %zu files, best of %d runs, medians of %d "
      "alternating pairs\n",
      mib, bad_mib, files, runs, pairs);
  std::vector<Row> table;

  // Throughput. Inputs are written and dropped before anything is measured.
  write_file(work / "CORPUS.TXT", kelsor::bench::make_corpus(mib << 20));
  write_file(work / "SMALL.TXT", kelsor::bench::make_corpus(1 << 20));
  const std::string sample = kelsor::bench::make_corpus(8 << 20, 5);  // slices for the folders
  run_once("cat CORPUS.TXT > /dev/null", work);                       // into the page cache
  // iconv stops at the first byte it cannot read; then it is told to skip
  // such bytes, and every row it is in says so.
  const bool iconv_skips =
      run_once("{ iconv -f GB2312 -t UTF-8 CORPUS.TXT > /dev/null 2> iconv.err; }", work).status != 0;
  const std::string iconv_command = iconv_skips ? "iconv -c -f GB2312 -t UTF-8" : "iconv -f GB2312 -t UTF-8";
  const std::string iconv_note = iconv_skips ? " (`-c`: iconv rejects the corpus as it is)" : "";
  if (iconv_skips) {
    std::ifstream f(work / "iconv.err");
    std::string why;
    std::getline(f, why);
    std::printf("iconv rejects the corpus (%s); it runs with -c\n", why.c_str());
  }
  fs::remove(work / "iconv.err");
  const Measure cat = best_of(runs, "cat CORPUS.TXT > cat.out", work, "rm -f cat.out");
  const Measure conv = best_of(runs, k + " CORPUS.TXT", work, "rm -f CORPUS.NEW");
  const Measure iconv = best_of(runs, iconv_command + " CORPUS.TXT > iconv.out", work, "rm -f iconv.out");
  const double corpus_mb = static_cast<double>(fs::file_size(work / "CORPUS.TXT")) / 1e6;
  std::printf("\nthroughput on %.1f MB (output %.1f MB)\n", corpus_mb,
              static_cast<double>(fs::file_size(work / "CORPUS.NEW")) / 1e6);
  std::printf("  cat     %8.3f s  %8.1f MB/s\n", cat.seconds, corpus_mb / cat.seconds);
  std::printf("  kelsor  %8.3f s  %8.1f MB/s\n", conv.seconds, corpus_mb / conv.seconds);
  std::printf("  iconv   %8.3f s  %8.1f MB/s%s\n", iconv.seconds, corpus_mb / iconv.seconds,
              iconv_skips ? " (-c)" : "");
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

  // File to file against the floor: io_limit reads the corpus as kelsor does
  // and writes as many bytes as kelsor's output holds, into the same folder.
  std::printf("\n%zu MiB corpus, file to file, against io_limit: kelsor s, io_limit s, ratio\n", mib);
  fs::create_directories(work / "OUTDIR");
  const std::string kelsor_to_folder = k + " CORPUS.TXT OUTDIR";
  const bool converted = run_once(kelsor_to_folder, work).status == 0 && fs::exists(work / "OUTDIR/CORPUS.NEW");
  const std::string out_size = converted ? std::to_string(fs::file_size(work / "OUTDIR/CORPUS.NEW")) : "0";
  std::string io_to_folder = io_limit + " CORPUS.TXT " + out_size + " OUTDIR/CORPUS.NEW";
  if (io_block != 0) io_to_folder += " " + std::to_string(io_block);
  // The floor stands for kelsor's work only if it writes what kelsor wrote.
  bool floor_ok = false;
  if (converted) {
    fs::remove(work / "OUTDIR/CORPUS.NEW");
    floor_ok = run_once(io_to_folder, work).status == 0 && fs::exists(work / "OUTDIR/CORPUS.NEW") &&
               std::to_string(fs::file_size(work / "OUTDIR/CORPUS.NEW")) == out_size;
    std::printf("  output %s bytes%s\n", out_size.c_str(), floor_ok ? "" : "; io_limit did not write as many");
  }
  const std::size_t core_counts[] = {1, 2, 4, cpus.size()};
  for (std::size_t i = 0; i < std::size(core_counts); ++i) {
    const std::size_t n = core_counts[i];
    const bool all = i + 1 == std::size(core_counts);
    const bool enough = n <= cpus.size();
    const std::string list = enough ? cpu_list(cpus, n) : "";
    const std::string pin = all ? "" : "taskset -c " + list + " ";
    std::string what = std::to_string(mib) + " MiB corpus, ";
    if (all) {
      what += "all " + std::to_string(n) + " CPUs (no taskset)";
    } else {
      what += std::to_string(n) + (n == 1 ? " CPU" : " CPUs");
      if (enough) what += " (`taskset -c " + list + "`)";
    }
    what += ": `kelsor IN OUTDIR` / io_limit";
    if (!floor_ok || !enough) {
      table.push_back({what, 0, 0, false,
                       !converted  ? "kelsor failed"
                       : !floor_ok ? "io_limit failed"
                                   : "too few usable CPUs"});
      std::printf("  %-76s not available (%s)\n", what.c_str(), table.back().why_not.c_str());
      continue;
    }
    // The floor reads and writes with as many threads as kelsor may use.
    std::string floor = io_to_folder;
    // (in blocks of 1 MiB unless --io-block says).
    if (n > 1) floor += (io_block != 0 ? std::string() : std::string(" 1048576")) + " " + std::to_string(n);
    table.push_back(compare(what, pairs, {pin + kelsor_to_folder, "rm -f OUTDIR/CORPUS.NEW"},
                            {pin + floor, "rm -f OUTDIR/CORPUS.NEW"}, work));
    if (table.back().available && table.back().kelsor < 0.95 * table.back().reference) {
      std::printf("  warning: below 0.95 of the floor, which is then no floor\n");
    }
  }
  fs::remove_all(work / "OUTDIR");

  // UTF-8 out, and GBK in, once the options are there.
  std::printf("\nUTF-8 and GBK on the %zu MiB corpus, to a file: kelsor s, reference s, ratio\n", mib);
  const Step to_utf8{k + " -t utf-8 -c CORPUS.TXT > u8.out", "rm -f u8.out"};
  const Step to_gb2312{k + " -c CORPUS.TXT > gb.out", "rm -f gb.out"};
  const Step from_gbk{k + " -f gbk -c CORPUS.TXT > gbk.out", "rm -f gbk.out"};
  // iconv -c says with status 1 that it skipped something.
  const Step by_iconv{iconv_command + " CORPUS.TXT > iconv.out", "rm -f iconv.out", iconv_skips ? 1 : 0};
  table.push_back(compare("`kelsor -t utf-8 -c IN > OUT` / `" + iconv_command + " IN > OUT`" + iconv_note, pairs,
                          to_utf8, by_iconv, work));
  table.push_back(compare("`kelsor -t utf-8 -c IN` / `kelsor -c IN` (GB2312)", pairs, to_utf8, to_gb2312, work));
  table.push_back(compare("`kelsor -f gbk -c IN` / `kelsor -c IN`", pairs, from_gbk, to_gb2312, work));
  for (const char* out : {"u8.out", "gb.out", "gbk.out", "iconv.out"}) fs::remove(work / out);

  // The audit and the user's tables: --check against the same conversion
  // to /dev/null, and a table of every code against the built-in one on a
  // corpus whose codes are all built in (so the lookup alone differs).
  std::printf("\n--check and --codes on the %zu MiB corpus and a corpus of any code: kelsor s, reference s, ratio\n",
              mib);
  write_file(work / "CODES.TXT", kelsor::bench::make_code_corpus(mib << 18, true));  // a quarter as large
  {
    std::string every_code;
    for (int code = -9; code <= 999; ++code) {
      if (code == 0) continue;
      const int cell = (code + 9) % 94;
      every_code += std::to_string(code) + " U+" + (cell < 47 ? "4E00" : "4E01") + "\n";  // 一 or 丁
    }
    write_file(work / "ALL.CODES", every_code);
  }
  // An audit checks every byte, as --strict does: against that conversion,
  // and against the one that carries GB2312 unchecked.
  const Step to_null{k + " -q -c CORPUS.TXT > /dev/null", ""};
  const Step check{k + " -q --check CORPUS.TXT > check.tsv", ""};
  table.push_back(compare("`kelsor -q --check IN` / `kelsor -q --strict -c IN > /dev/null`", pairs, check,
                          {k + " -q --strict -c CORPUS.TXT > /dev/null", ""}, work));
  table.push_back(compare("`kelsor -q --check IN` / `kelsor -q -c IN > /dev/null`", pairs, check, to_null, work));
  table.push_back(compare("any code: `kelsor -q --check IN` / `kelsor -q --strict -c IN > /dev/null`", pairs,
                          {k + " -q --check CODES.TXT > check.tsv", "", 1},
                          // --strict fails an input with a missed code, after converting all of it.
                          {k + " -q --strict -c CODES.TXT > /dev/null", "", 2}, work));
  table.push_back(compare("`kelsor -q --codes=ALL.CODES -c IN` (1,008 codes) / `kelsor -q -c IN`", pairs,
                          {k + " -q --codes=ALL.CODES -c CORPUS.TXT > /dev/null", ""}, to_null, work));
  for (const char* file : {"CODES.TXT", "ALL.CODES", "check.tsv"}) fs::remove(work / file);

  // Folders of many small files, into an output folder.
  std::printf("\nfolders of 4 KiB files (medians of %d alternating pairs)\n", pairs);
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
    const std::string pattern = " '" + d + "/*' out";
    const Paired p =
        alternate(pairs, {k + pattern, "rm -rf out && mkdir out"}, {"cp -r " + d + " copy", "rm -rf copy"}, work);
    per_file[f] = p.a / static_cast<double>(counts[f]);
    std::printf("  %6zu files: cp -r %7.3f s   kelsor %7.3f s   %6.1f us per file\n", counts[f], p.b, p.a,
                per_file[f] * 1e6);
    if (f == 1) {
      verdict("kelsor / cp -r", p.a / p.b, 2.0);
      table.push_back({std::to_string(counts[f]) + " files of 4 KiB: `kelsor 'DIR/*' OUTDIR` / `cp -r DIR COPY`", p.a,
                       p.b, p.a_ok && p.b_ok, "a run failed"});
    }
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

  std::printf("\nMarkdown: %s, %zu usable CPUs; %zu MiB corpus; medians of %d alternating pairs\n\n", model.c_str(),
              cpus.size(), mib, pairs);
  markdown_table(table);
  fs::remove_all(work);
  return 0;
}
