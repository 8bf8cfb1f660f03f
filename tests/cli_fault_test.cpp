// The program run in a hostile environment: closed descriptors, signals, a
// stderr reader that goes away, things planted at the outputs' names, inputs
// that change while they are read, scarce threads and memory, two runs into
// one folder. After each, every input and bystander file is byte for byte as
// it was, every output left is a complete conversion, and nothing else is
// left over but what the scenario allows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "expected_output.h"
#include "sandbox.h"
#include "text/byte_converter.h"

namespace {

using kelsor::test::banner;
using kelsor::test::RunOptions;
using kelsor::test::RunResult;
using kelsor::test::Sandbox;
using kelsor::test::sanitized;
namespace fs = kelsor::test::fs;

constexpr std::size_t mib = std::size_t{1} << 20;
const std::string temporary_prefix = ".kelsor-";

// How a run is asked to make its temporary outputs: without a name where the
// system allows (the default), or named throughout.
enum class Mode { anonymous, named };

const char* name(Mode mode) { return mode == Mode::named ? "Named" : "Anonymous"; }
void PrintTo(Mode mode, std::ostream* os) { *os << name(mode); }

// Where the sandbox's file system has no files without a name (O_TMPFILE),
// or no /proc to name them through, the program makes named ones whatever
// it is asked.
Mode made_as(Mode asked, const Sandbox& box) {
  const int fd = ::open(box.dir().c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (fd >= 0) ::close(fd);
  return fd >= 0 && fs::exists("/proc/self/fd") ? asked : Mode::named;
}

RunOptions in_mode(Mode mode, RunOptions opt) {
  opt.environment["KELSOR_TEMPORARY"] = mode == Mode::named ? std::optional<std::string>("named") : std::nullopt;
  return opt;
}

std::string convert(const std::string& input) {
  kelsor::ByteConverter converter;
  std::string out(kelsor::ByteConverter::max_output(input.size()) + kelsor::ByteConverter::max_finish_output, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::size_t n = converter.feed({reinterpret_cast<const unsigned char*>(input.data()), input.size()}, o);
  n += converter.finish(o + n);
  out.resize(n);
  return out;
}

std::string text(std::size_t size) {
  std::string s;
  while (s.size() < size) s += "\\par.Hello, \\bf{World} 123|x\r\n";
  s.resize(size);
  return s + "\\par.";
}

// Text whose conversion reports a missed code every few bytes after its
// first `plain` bytes: the messages fill the stderr pipe, so the program is
// held there, with its temporary output made, until the test reads them.
std::string held_text(std::size_t size, std::size_t plain) {
  std::string s = text(plain);
  while (s.size() < size) s += "\\\xD7\xD6=99.";
  return s;
}

using kelsor::test::Snapshot;
using kelsor::test::snapshot;

std::vector<fs::path> temporaries(const Sandbox& box, const std::string& folder = ".") {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(box.path(folder))) {
    if (e.path().filename().string().starts_with(temporary_prefix)) found.push_back(e.path());
  }
  return found;
}

void wait_until(const std::function<bool()>& done, const char* what) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error(std::string("waited in vain: ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The files with at least `bytes` that process `pid` holds open in the
// folder `dir` (absolute, without links) and that have no name there. Linux
// shows such a file (O_TMPFILE) as "<dir>/#<inode> (deleted)", and still so
// once it is linked to a name: its link count tells.
std::size_t anonymous_temporaries(pid_t pid, const fs::path& dir, std::uintmax_t bytes) {
  const std::string prefix = dir.string() + "/#", suffix = " (deleted)";
  std::size_t found = 0;
  std::error_code ec;
  // The run may end meanwhile: its descriptors are then gone, not an error.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (link_ec || target.size() <= prefix.size() + suffix.size() || !target.starts_with(prefix) ||
        !target.ends_with(suffix)) {
      continue;
    }
    const auto inode_begin = target.begin() + static_cast<std::ptrdiff_t>(prefix.size());
    const auto inode_end = target.end() - static_cast<std::ptrdiff_t>(suffix.size());
    struct stat st {};
    if (std::all_of(inode_begin, inode_end, [](char c) { return c >= '0' && c <= '9'; }) &&
        ::stat(it->path().c_str(), &st) == 0 && st.st_nlink == 0 && static_cast<std::uintmax_t>(st.st_size) >= bytes) {
      ++found;
    }
  }
  return found;
}

// Waits until the runs `pids` have made `count` temporary outputs in
// `folder`, named or anonymous, with at least `bytes` written in each (a
// serial run is held before its first write).
void wait_for_temporary(const Sandbox& box, const std::vector<pid_t>& pids, const std::string& folder = ".",
                        std::uintmax_t bytes = 1, std::size_t count = 1) {
  const fs::path dir = fs::canonical(box.path(folder));
  wait_until(
      [&] {
        std::size_t grown = 0;
        for (const auto& p : temporaries(box, folder)) {
          std::error_code ec;
          if (fs::file_size(p, ec) >= bytes && !ec) ++grown;
        }
        for (const pid_t pid : pids) grown += anonymous_temporaries(pid, dir, bytes);
        return grown >= count;
      },
      "a temporary output");
}

struct Expected {
  int status = 0;
  std::optional<std::string> err = {};                      // the whole of stderr, when the scenario fixes it
  std::optional<std::string> err_ends_with = {};            // its last lines otherwise
  std::map<std::string, std::string> outputs = {};          // made or replaced, with their complete contents
  std::map<std::string, std::string> outputs_if_made = {};  // may be missing; if there, complete
  std::size_t temporaries = 0;                              // hidden temporary outputs left
  std::set<std::string> folders_if_made = {};               // may be made; if there, not empty
};

struct Scenario {
  const char* name;
  std::function<void(Sandbox&)> setup;
  // Runs the program, asked for the mode given; may change the sandbox's
  // files on purpose, and then says so in the snapshot.
  std::function<RunResult(Sandbox&, Snapshot&, Mode)> act;
  // Given the mode the temporary outputs were made in.
  std::function<Expected(const Sandbox&, Mode)> expected;
  bool needs_no_sanitizer = false;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

void check(const Sandbox& box, const Snapshot& before, const RunResult& r, const Expected& e) {
  EXPECT_EQ(r.status, e.status);
  if (e.err) {
    EXPECT_EQ(r.err, *e.err);
  }
  if (e.err_ends_with) {
    EXPECT_TRUE(r.err.ends_with(*e.err_ends_with))
        << r.err.substr(r.err.size() - std::min<std::size_t>(r.err.size(), 400));
  }
  const Snapshot after = snapshot(box);
  std::size_t left = 0;
  for (const auto& [rel, state] : after) {
    if (auto o = e.outputs.find(rel); o != e.outputs.end()) {
      EXPECT_TRUE(state == "file " + o->second) << rel << " is not the complete conversion";
    } else if (auto m = e.outputs_if_made.find(rel); m != e.outputs_if_made.end()) {
      EXPECT_TRUE(state == "file " + m->second) << rel << " is not the complete conversion";
    } else if (fs::path(rel).filename().string().starts_with(temporary_prefix)) {
      ++left;
    } else if (e.folders_if_made.contains(rel)) {
      EXPECT_FALSE(fs::is_empty(box.path(rel))) << rel << " was made and left empty";
    } else if (auto b = before.find(rel); b != before.end()) {
      EXPECT_TRUE(state == b->second) << rel << " changed";
    } else {
      ADD_FAILURE() << rel << " was left over";
    }
  }
  for (const auto& [rel, state] : before) {
    if (!e.outputs.contains(rel) && !e.outputs_if_made.contains(rel)) {
      EXPECT_TRUE(after.contains(rel)) << rel << " gone";
    }
  }
  for (const auto& [rel, bytes] : e.outputs) EXPECT_TRUE(after.contains(rel)) << rel << " was not made";
  EXPECT_EQ(left, e.temporaries) << "temporary outputs left";
}

RunResult run(Sandbox& box, Mode mode, const std::vector<std::string>& args, const RunOptions& opt = {}) {
  return box.run(args, in_mode(mode, opt));
}

Sandbox::Running start(Sandbox& box, Mode mode, const std::vector<std::string>& args, const RunOptions& opt = {}) {
  return box.start(args, in_mode(mode, opt));
}

// A held run of BIG.TXT, ended by `signal_number` once its temporary output
// is growing; an earlier complete BIG.NEW must survive. Only SIGKILL cannot
// be caught to remove a named temporary; an anonymous one ends with the run.
Scenario signalled(const char* name, int signal_number) {
  return {name,
          [](Sandbox& box) {
            box.write("BIG.TXT", held_text(3 * mib, mib));
            box.write("BIG.NEW", "an earlier complete output");
          },
          [signal_number](Sandbox& box, Snapshot&, Mode mode) {
            auto running = start(box, mode, {"BIG.TXT"});
            wait_for_temporary(box, {running.pid()});
            running.signal(signal_number);
            return running.finish();
          },
          [signal_number](const Sandbox&, Mode made) {
            return Expected{.status = 128 + signal_number,
                            .temporaries = signal_number == SIGKILL && made == Mode::named ? 1U : 0U};
          }};
}

// A held run of BIG.TXT whose input is changed by `change` meanwhile.
Scenario changed_input(const char* name, std::function<void(Sandbox&)> change) {
  return {
      name,
      [](Sandbox& box) {
        box.write("BIG.TXT", held_text(3 * mib, mib));
        box.write("BIG.NEW", "an earlier complete output");
      },
      [change](Sandbox& box, Snapshot& before, Mode mode) {
        auto running = start(box, mode, {"BIG.TXT"});
        wait_for_temporary(box, {running.pid()});
        change(box);
        before["BIG.TXT"] = "file " + box.read("BIG.TXT");
        return running.finish();
      },
      [](const Sandbox&, Mode) { return Expected{.status = 2, .err_ends_with = "Cannot read in_file: BIG.TXT\n"}; }};
}

Scenario closed_descriptors(const char* name, std::vector<int> fds) {
  return {name,
          [](Sandbox& box) {
            box.write("D.TXT", text(4 * mib));
            box.write("E.TXT", text(100));
          },
          [fds](Sandbox& box, Snapshot&, Mode mode) { return run(box, mode, {"?.TXT"}, {.closed_fds = fds}); },
          [](const Sandbox& box, Mode) {
            return Expected{.err = "",
                            .outputs = {{"D.NEW", convert(box.read("D.TXT"))}, {"E.NEW", convert(box.read("E.TXT"))}}};
          }};
}

const Scenario scenarios[] = {
    closed_descriptors("StderrClosed", {2}),
    closed_descriptors("StdoutAndStderrClosed", {1, 2}),
    closed_descriptors("AllStandardDescriptorsClosed", {0, 1, 2}),
    {"StderrReaderGoneEarly",
     [](Sandbox& box) {
       box.write("A.TXT", held_text(200000, 10));
       box.write("BIG.TXT", held_text(8 * mib, mib));
       box.write("Z.TXT", text(100));
     },
     [](Sandbox& box, Snapshot&, Mode mode) { return run(box, mode, {"*.TXT"}, {.stderr_closed_early = true}); },
     [](const Sandbox& box, Mode) {
       Expected e;
       for (const std::string n : {"A", "BIG", "Z"}) e.outputs[n + ".NEW"] = convert(box.read(n + ".TXT"));
       return e;
     }},
    signalled("InterruptedDuringALargeFile", SIGINT),
    signalled("TerminatedDuringALargeFile", SIGTERM),
    signalled("HungUpDuringALargeFile", SIGHUP),
    signalled("QuitDuringALargeFile", SIGQUIT),
    signalled("KilledDuringALargeFile", SIGKILL),
    {"SignalledAgainAndAgain",
     [](Sandbox& box) {
       box.write("BIG.TXT", held_text(3 * mib, mib));
       box.write("BIG.NEW", "an earlier complete output");
     },
     [](Sandbox& box, Snapshot&, Mode mode) {
       // As a user pressing Ctrl+C again: a second signal must not end the
       // run before the first has removed the temporary output.
       auto running = start(box, mode, {"BIG.TXT"});
       wait_for_temporary(box, {running.pid()});
       for (int i = 0; i < 30; ++i) running.signal(i % 2 == 0 ? SIGTERM : SIGINT);
       RunResult r = running.finish();
       // Whichever of the two is delivered first ends the run.
       EXPECT_TRUE(r.status == 128 + SIGTERM || r.status == 128 + SIGINT) << r.status;
       r.status = 0;
       return r;
     },
     [](const Sandbox&, Mode) { return Expected{}; }},
    {"OutputFolderRenamedMeanwhile",
     [](Sandbox& box) {
       box.write("BIG.TXT", held_text(3 * mib, mib));
       box.mkdir("OUT");
     },
     [](Sandbox& box, Snapshot& before, Mode mode) {
       // The output stays with the folder it was begun in.
       auto running = start(box, mode, {"BIG.TXT", "OUT"});
       wait_for_temporary(box, {running.pid()}, "OUT");
       fs::rename(box.path("OUT"), box.path("OUT-old"));
       fs::create_directory(box.path("OUT"));
       before.erase("OUT");
       before["OUT-old"] = snapshot(box)["OUT-old"];
       before["OUT"] = snapshot(box)["OUT"];
       return running.finish();
     },
     [](const Sandbox& box, Mode) {
       return Expected{.status = 0, .outputs = {{"OUT-old/BIG.NEW", convert(box.read("BIG.TXT"))}}};
     }},
    {"TerminatedAtAnyMomentOfAFolder",
     [](Sandbox& box) {
       for (int i = 0; i < 300; ++i)
         box.write(std::string("F").append(std::to_string(1000 + i)).append(".TXT"), text(100));
       box.mkdir("OUT");
     },
     [](Sandbox& box, Snapshot&, Mode mode) {
       // Signals at moments nobody chose, the creation of a temporary output
       // among them: none may stay behind.
       for (int round = 0; round < 12; ++round) {
         auto running = start(box, mode, {"*.TXT", "OUT"});
         std::this_thread::sleep_for(std::chrono::microseconds(500 + 700 * round));
         running.signal(SIGTERM);
         const RunResult r = running.finish();
         EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGTERM) << r.status;
         EXPECT_TRUE(temporaries(box, "OUT").empty()) << "round " << round;
         fs::remove_all(box.path("OUT"));
         fs::create_directory(box.path("OUT"));
       }
       return RunResult{.status = 0, .err = {}, .out = {}};
     },
     [](const Sandbox&, Mode) { return Expected{}; }},
    {"TerminatedDuringAFolder",
     [](Sandbox& box) {
       // Names built by append: GCC 12 warns falsely on '+' chains here.
       for (int i = 0; i < 10; ++i)
         box.write(std::string("A0").append(std::to_string(i)).append(".TXT"), text(1000 + i));
       box.write("M10.TXT", held_text(200000, 10));
       for (int i = 11; i < 20; ++i) box.write(std::string("Z").append(std::to_string(i)).append(".TXT"), text(100));
     },
     [](Sandbox& box, Snapshot&, Mode mode) {
       auto running = start(box, mode, {"*.TXT"});
       wait_until([&] { return box.exists("A09.NEW"); }, "A09.NEW");  // then M10.TXT is the one held
       wait_for_temporary(box, {running.pid()}, ".", 0);
       running.signal(SIGTERM);
       return running.finish();
     },
     [](const Sandbox& box, Mode) {
       Expected e{.status = 128 + SIGTERM};
       for (int i = 0; i < 10; ++i)
         e.outputs["A0" + std::to_string(i) + ".NEW"] = convert(box.read("A0" + std::to_string(i) + ".TXT"));
       return e;
     }},
    // A file converted beside others, its messages held up on stderr: its
    // output takes its name only once they are all out.
    {"TerminatedWhileAnOutputsMessagesGoOut",
     [](Sandbox& box) {
       box.write("A.TXT", text(100));
       box.write("M.TXT", held_text(200000, 10));
       box.write("Z.TXT", text(100));
     },
     [](Sandbox& box, Snapshot&, Mode mode) {
       auto running = start(box, mode, {"?.TXT"});
       wait_until([&] { return running.stderr_full(); }, "a full stderr");
       EXPECT_FALSE(box.exists("M.NEW")) << "an output in place before its messages";
       running.signal(SIGTERM);
       return running.finish();
     },
     [](const Sandbox& box, Mode) {
       return Expected{.status = 128 + SIGTERM, .outputs_if_made = {{"A.NEW", convert(box.read("A.TXT"))}}};
     }},
    // The run held on standard input after a file: that file's output is in
    // place, so its messages are out, whatever ends the run now.
    {"TerminatedAfterAnOutputWithMessages",
     [](Sandbox& box) {
       box.write("A.TXT", "x\\\xD7\xD6=99.");
       box.mkdir("out");
     },
     [](Sandbox& box, Snapshot&, Mode mode) {
       auto running = start(box, mode, {"-d", "out", "A.TXT", "-"}, {.stdin_held = true});
       wait_until([&] { return box.exists("out/A.NEW"); }, "out/A.NEW");
       running.signal(SIGTERM);
       return running.finish();
     },
     [](const Sandbox& box, Mode) {
       return Expected{.status = 128 + SIGTERM,
                       .err = "kelsor: A.TXT:1: character code 99 is not in the table; written as \xA1\xF5\n",
                       .outputs = {{"out/A.NEW", convert(box.read("A.TXT"))}}};
     }},
    // A tree's folders are made with their first output, so an interrupted
    // run leaves none empty.
    {"TerminatedDuringATree",
     [](Sandbox& box) {
       box.write("tree/a/A.TXT", text(100));
       box.write("tree/b/M.TXT", held_text(200000, 10));
       box.write("tree/c/Z.TXT", text(100));
     },
     [](Sandbox& box, Snapshot&, Mode mode) {
       auto running = start(box, mode, {"-r", "-d", "out", "tree"});
       wait_until([&] { return running.stderr_full(); }, "a full stderr");
       running.signal(SIGTERM);
       return running.finish();
     },
     [](const Sandbox& box, Mode) {
       return Expected{.status = 128 + SIGTERM,
                       .outputs_if_made = {{"out/a/A.NEW", convert(box.read("tree/a/A.TXT"))}},
                       .folders_if_made = {"out", "out/a"}};
     }},
    {"SymbolicLinkAtTheOutputName",
     [](Sandbox& box) {
       box.write("A.TXT", "A");
       box.write("HOME/precious.txt", "precious");
       fs::create_symlink("HOME/precious.txt", box.path("A.NEW"));
     },
     [](Sandbox& box, Snapshot&, Mode mode) { return run(box, mode, {"A.TXT"}, {.unprivileged = true}); },
     [](const Sandbox&, Mode) { return Expected{.err = banner + "Cannot open out_file: A.NEW\n"}; }},
    {"HardLinkAtTheOutputName",
     [](Sandbox& box) {
       box.write("A.TXT", "A");
       box.write("HOME/other.txt", "another file");
       fs::create_hard_link(box.path("HOME/other.txt"), box.path("A.NEW"));
     },
     [](Sandbox& box, Snapshot&, Mode mode) { return run(box, mode, {"A.TXT"}, {.unprivileged = true}); },
     [](const Sandbox&, Mode) {
       return Expected{.err = banner + "Reformating: A.TXT \n", .outputs = {{"A.NEW", kelsor::test::wide("A")}}};
     }},
    {"FifoAtTheOutputName",
     [](Sandbox& box) {
       box.write("U.TXT", "U");
       if (::mkfifo(box.path("U.NEW").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
     },
     [](Sandbox& box, Snapshot&, Mode mode) { return run(box, mode, {"U.TXT"}); },
     [](const Sandbox&, Mode) { return Expected{.err = banner + "Cannot open out_file: U.NEW\n"}; }},
    // Another input of the run stands at the name (a second name of it): it
    // is left as it is, and converted in its own turn.
    {"EarlierOutputNameLinkedToALaterInput",
     [](Sandbox& box) {
       box.write("A.TXT", "A");
       box.write("B.TXT", "B");
       fs::create_hard_link(box.path("B.TXT"), box.path("A.NEW"));
     },
     [](Sandbox& box, Snapshot&, Mode mode) { return run(box, mode, {"*.TXT"}); },
     [](const Sandbox&, Mode) {
       return Expected{.err = banner + "Cannot open out_file: A.NEW\nReformating: B.TXT \n",
                       .outputs = {{"B.NEW", kelsor::test::wide("B")}}};
     }},
    {"NoThreadsToBeHad",
     [](Sandbox& box) {
       box.write("BIG.TXT", text(3 * mib));
       box.write("BIG.NEW", "an earlier complete output");
     },
     // A user of its own, so that no other test's processes count.
     [](Sandbox& box, Snapshot&, Mode mode) {
       return run(box, mode, {"BIG.TXT"}, {.unprivileged = true, .process_limit = 1, .user = 64999});
     },
     [](const Sandbox& box, Mode) {
       return Expected{.err = banner + "Reformating: BIG.TXT \n",
                       .outputs = {{"BIG.NEW", convert(box.read("BIG.TXT"))}}};
     },
     true},
    {"LittleMemory",
     [](Sandbox& box) {
       box.write("BIG.TXT", text(3 * mib));
       box.write("BIG.NEW", "an earlier complete output");
     },
     [](Sandbox& box, Snapshot&, Mode mode) { return run(box, mode, {"BIG.TXT"}, {.address_space_limit = 60000000}); },
     [](const Sandbox& box, Mode) {
       return Expected{.err = banner + "Reformating: BIG.TXT \n",
                       .outputs = {{"BIG.NEW", convert(box.read("BIG.TXT"))}}};
     },
     true},
    // Jobs on workers hold threads and buffers of their own: the large
    // input's threads are then the ones that cannot be had.
    {"LittleMemoryBesideSmallFiles",
     [](Sandbox& box) {
       for (const char* name : {"A", "B", "C", "D"}) box.write(std::string(name) + ".TXT", name);
       box.write("Z.TXT", text(3 * mib + mib / 2));
     },
     [](Sandbox& box, Snapshot&, Mode mode) { return run(box, mode, {"?.TXT"}, {.address_space_limit = 40000000}); },
     [](const Sandbox& box, Mode) {
       Expected e{.err = banner};
       for (const char* name : {"A", "B", "C", "D", "Z"}) {
         *e.err += std::string("Reformating: ") + name + ".TXT \n";
         e.outputs[std::string(name) + ".NEW"] = convert(box.read(std::string(name) + ".TXT"));
       }
       return e;
     },
     true},
    changed_input("InputCutShortMeanwhile", [](Sandbox& box) { fs::resize_file(box.path("BIG.TXT"), 2 * mib); }),
    changed_input(
        "InputAppendedToMeanwhile",
        [](Sandbox& box) { std::ofstream(box.path("BIG.TXT"), std::ios::binary | std::ios::app) << text(mib); }),
    {"TwoRunsIntoOneFolder",
     [](Sandbox& box) {
       box.write("A/BIG.TXT", held_text(3 * mib, mib));
       box.write("B/BIG.TXT", held_text(3 * mib, mib) + "B");
       box.mkdir("OUT");
     },
     [](Sandbox& box, Snapshot& before, Mode mode) {
       auto first = start(box, mode, {"A/BIG.TXT", "OUT"});
       auto second = start(box, mode, {"B/BIG.TXT", "OUT"});
       wait_for_temporary(box, {first.pid(), second.pid()}, "OUT", 1, 2);
       fs::resize_file(box.path("B/BIG.TXT"), mib);  // the second run fails
       before["B/BIG.TXT"] = "file " + box.read("B/BIG.TXT");
       EXPECT_EQ(first.finish().status, 0);
       return second.finish();
     },
     [](const Sandbox& box, Mode) {
       return Expected{.status = 2,
                       .err_ends_with = "Cannot read in_file: B/BIG.TXT\n",
                       .outputs = {{"OUT/BIG.NEW", convert(box.read("A/BIG.TXT"))}}};
     }},
    {"TemporaryOutputThatCannotBeRemoved",
     [](Sandbox& box) {
       box.write("BIG.TXT", held_text(3 * mib, mib));
       box.mkdir("OUT");
     },
     [](Sandbox& box, Snapshot& before, Mode mode) {
       auto running = start(box, mode, {"BIG.TXT", "OUT"}, {.unprivileged = true});
       wait_for_temporary(box, {running.pid()}, "OUT");
       fs::permissions(box.path("OUT"), fs::perms::owner_read | fs::perms::owner_exec);
       fs::resize_file(box.path("BIG.TXT"), mib);
       before["BIG.TXT"] = "file " + box.read("BIG.TXT");
       RunResult r = running.finish();
       fs::permissions(box.path("OUT"), fs::perms::owner_all);
       return r;
     },
     [](const Sandbox& box, Mode made) {
       // A named temporary stays, and is found by its name; an anonymous one
       // needs no name removed, and goes with its descriptor.
       Expected e{.status = 2, .err_ends_with = "Cannot read in_file: BIG.TXT\n"};
       if (made == Mode::named) {
         for (const auto& left : temporaries(box, "OUT"))
           *e.err_ends_with += "Cannot remove temporary file: OUT/" + left.filename().string() + "\n";
         e.temporaries = 1;
       }
       return e;
     }},
    {"WriteFailsWithAnEarlierCompleteOutput",
     [](Sandbox& box) {
       box.write("A.TXT", text(8192));
       box.write("A.NEW", "an earlier complete output");
       box.write("L.TXT", text(5 * mib));
       box.write("L.NEW", "another earlier complete output");
     },
     [](Sandbox& box, Snapshot&, Mode mode) { return run(box, mode, {"?.TXT"}, {.file_size_limit = 4096}); },
     [](const Sandbox&, Mode) {
       return Expected{.status = 2,
                       .err = banner +
                              "Reformating: A.TXT \nCannot write out_file: A.NEW\n"
                              "Reformating: L.TXT \nCannot write out_file: L.NEW\n"};
     }},
    {"CompleteOutputInAFolderThatCannotBeWritten",
     [](Sandbox& box) {
       box.write("C.TXT", text(8192));
       box.write("OUT/C.NEW", "an earlier complete output");
     },
     [](Sandbox& box, Snapshot&, Mode mode) {
       fs::permissions(box.path("OUT"), fs::perms::owner_read | fs::perms::owner_exec);
       RunResult r = run(box, mode, {"C.TXT", "OUT"}, {.unprivileged = true, .file_size_limit = 4096});
       fs::permissions(box.path("OUT"), fs::perms::owner_all);
       return r;
     },
     [](const Sandbox&, Mode) { return Expected{.err = banner + "Cannot open out_file: OUT/C.NEW\n"}; }},
    {"OutputSwappedForALinkToTheInput",
     [](Sandbox& box) {
       box.write("A.TXT", text(100000));
       box.mkdir("SIDE");
     },
     [](Sandbox& box, Snapshot&, Mode mode) {
       // Another process keeps putting a decoy and a link to the input at
       // the output's name while the program runs again and again.
       std::atomic<bool> stop = false;
       std::thread swapper([&] {
         const fs::path link = box.path("SIDE/link"), decoy = box.path("SIDE/decoy"), out = box.path("A.NEW");
         while (!stop) {
           std::error_code ec;
           fs::create_symlink("../A.TXT", link, ec);
           fs::rename(link, out, ec);
           std::ofstream(decoy) << "decoy";
           fs::rename(decoy, out, ec);
         }
       });
       for (int i = 0; i < 30; ++i) {
         const RunResult r = run(box, mode, {"A.TXT"});
         EXPECT_EQ(r.status, 0);
         EXPECT_EQ(box.read("A.TXT"), text(100000)) << "run " << i;
       }
       stop = true;
       swapper.join();
       fs::remove_all(box.path("SIDE"));
       fs::create_directory(box.path("SIDE"));
       fs::remove(box.path("A.NEW"));
       return RunResult{.status = 0, .err = {}, .out = {}};
     },
     [](const Sandbox&, Mode) { return Expected{}; }},
    {"PermissionBitsNoWiderThanTheInput",
     [](Sandbox& box) {
       box.write("P.TXT", "private");
       box.write("Q.TXT", "shared");
       fs::permissions(box.path("P.TXT"), fs::perms::owner_read | fs::perms::owner_write);
       fs::permissions(box.path("Q.TXT"),
                       fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
     },
     [](Sandbox& box, Snapshot&, Mode mode) {
       RunResult r = run(box, mode, {"?.TXT"}, {.umask = 022});
       EXPECT_EQ(fs::status(box.path("P.NEW")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
       EXPECT_EQ(fs::status(box.path("Q.NEW")).permissions(),
                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
       return r;
     },
     [](const Sandbox&, Mode) {
       return Expected{.err = banner + "Reformating: P.TXT \nReformating: Q.TXT \n",
                       .outputs = {{"P.NEW", kelsor::test::wide("private")}, {"Q.NEW", kelsor::test::wide("shared")}}};
     }},
};

class Fault : public testing::TestWithParam<std::tuple<Scenario, Mode>> {};

TEST_P(Fault, NothingDamagedNothingHalfDone) {
  const auto& [s, mode] = GetParam();
  if (s.needs_no_sanitizer && sanitized) GTEST_SKIP() << "the sanitizers' runtime needs the threads and memory";
  Sandbox box;
  s.setup(box);
  Snapshot before = snapshot(box);
  const RunResult r = s.act(box, before, mode);
  check(box, before, r, s.expected(box, made_as(mode, box)));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Fault,
                         testing::Combine(testing::ValuesIn(scenarios), testing::Values(Mode::anonymous, Mode::named)),
                         [](const testing::TestParamInfo<std::tuple<Scenario, Mode>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + name(std::get<1>(info.param));
                         });

}  // namespace
