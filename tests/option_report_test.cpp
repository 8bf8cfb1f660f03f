// A job's events of text lost, as each interface words them: the option
// interface's notice lines, summary, --check rows and status, and the classic
// interface's line, whatever converter sent them.
#include "cli/option_report.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/classic.h"

namespace {

using kelsor::JobEvent;
using kelsor::Settings;
namespace event = kelsor::job_event;

// Both members of each pair get the same text, so the expected messages hold whichever of the two
// a report prints.
kelsor::Match match_of(const std::string& input, const std::string& output) {
  kelsor::Match match;
  match.input = {input, input};
  match.output = {output, output};
  return match;
}

// What one run of told() leaves behind. The status starts at -1, which no case expects, so a value
// that was never filled in cannot pass for a real 0, 1 or 2.
struct Told {
  std::string err;
  std::string out;
  int status = -1;
};

// The events of one input A.TXT, whose output is A.NEW (or, with
// `to_stream`, standard output), reported as the run reports them.
Told told(const Settings& settings, const std::vector<JobEvent>& events, bool to_stream = false) {
  // An empty output name is how a case says standard output; the strict case that uses it expects
  // different wording from the one that writes A.NEW.
  const kelsor::Match match = match_of("A.TXT", to_stream ? "" : "A.NEW");
  // Capture begins before the report is built, so text written by its constructor would be
  // compared too. GoogleTest allows one capture per stream at a time, so each one started here
  // must be ended by its GetCaptured call below before the next case runs.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Told t;
  {
    // The report lives in its own block and is destroyed before the captured text is fetched, so
    // output up to and including its destruction is counted. A new one for each call keeps totals
    // from leaking between cases.
    kelsor::OptionReport report(settings);
    for (const JobEvent& e : events) report.report(match, e);
    // The arguments are the same for every case, even those that end in TextLost. The difference
    // between "1 converted, 0 failed" and "0 converted, 1 failed" therefore has to come from the
    // events.
    report.files_done(1, 0);
    report.summary();
    // Read inside the block, while the report still exists, and after the summary, so it reflects
    // the whole run.
    t.status = report.status();
  }
  t.out = testing::internal::GetCapturedStdout();
  t.err = testing::internal::GetCapturedStderr();
  return t;
}

// Takes a plain function pointer, which a lambda converts to only if it captures nothing. Progress
// is turned off before the change is applied, so a case could turn it on again.
Settings settings_with(void (*change)(Settings&)) {
  Settings settings;
  settings.progress = false;
  change(settings);
  return settings;
}

// Expected only where line ends are dropped and --keep-lines is off. It carries no newline, so
// each case adds its own after it.
const std::string hint = " (--keep-lines ends it at its line's end)";

// The cases fill this by position, so a reordered or inserted field means changing every row of
// the table.
struct ReportCase {
  const char* name;
  Settings settings;
  std::vector<JobEvent> events;
  bool to_stream;
  std::string err;
  std::string out;
  int status;
};

TEST(OptionReport, TellsTextLostAsItsOtherNotices) {
  const Settings plain = settings_with([](Settings&) {});
  const ReportCase cases[] = {
      {"a stray backslash to the end of the input",
       plain,
       {event::Converting{}, event::Swallowed{.bytes = 2345, .lines = 99, .line = 1, .to_end = true},
        event::Converted{}},
       false,
       "kelsor: A.TXT:1: a control sequence from here drops 2345 bytes and 99 line ends, to the end of the input" +
           hint +
           "\n"
           "kelsor: 1 converted, 0 refused, 0 failed, 0 missed codes, 1 control sequence swallowed 2345 bytes\n",
       "",
       0},
      {"to a later line, one of each",
       plain,
       {event::Converting{}, event::Swallowed{.bytes = 2, .lines = 1, .line = 7, .to_end = false}, event::Converted{}},
       false,
       "kelsor: A.TXT:7: a control sequence from here drops 2 bytes and 1 line end, to line 8" + hint +
           "\n"
           "kelsor: 1 converted, 0 refused, 0 failed, 0 missed codes, 1 control sequence swallowed 2 bytes\n",
       "",
       0},
      // No line end dropped, and none that --keep-lines would keep.
      {"the end of the input on the sequence's line, with --keep-lines",
       settings_with([](Settings& s) {
         s.encodings.keep_lines = true;
         s.encodings.to = kelsor::OutputEncoding::utf8;  // the white square in UTF-8, whatever the locale
       }),
       {event::Converting{}, event::Swallowed{.bytes = 1, .lines = 0, .line = 4, .to_end = true},
        event::MissedCode{.code = 7, .line = 5}, event::Swallowed{.bytes = 9, .lines = 0, .line = 6, .to_end = true},
        event::Converted{}},
       false,
       "kelsor: A.TXT:4: a control sequence from here drops 1 byte, to the end of the input\n"
       "kelsor: A.TXT:5: character code 7 is not in the table; written as \xE2\x96\xA1\n"
       "kelsor: A.TXT:6: a control sequence from here drops 9 bytes, to the end of the input\n"
       "kelsor: 1 converted, 0 refused, 0 failed, 1 missed code, 2 control sequences swallowed 10 bytes\n",
       "",
       0},
      {"counted under --max-notices",
       settings_with([](Settings& s) {
         // The missed code uses up the single notice allowed, so the two sequences become "2 more
         // notices not shown". The limit cuts only the lines: the summary still counts both, 30 +
         // 5 = 35 bytes.
         s.max_notices = 1;
         s.encodings.to = kelsor::OutputEncoding::utf8;
       }),
       {event::Converting{}, event::MissedCode{.code = 7, .line = 1},
        event::Swallowed{.bytes = 30, .lines = 2, .line = 1, .to_end = false},
        event::Swallowed{.bytes = 5, .lines = 1, .line = 4, .to_end = false}, event::Converted{}},
       false,
       "kelsor: A.TXT:1: character code 7 is not in the table; written as \xE2\x96\xA1\n"
       "kelsor: A.TXT: 2 more notices not shown\n"
       "kelsor: 1 converted, 0 refused, 0 failed, 1 missed code, 2 control sequences swallowed 35 bytes\n",
       "",
       0},
      {"the summary names invalid bytes too",
       settings_with([](Settings& s) { s.encodings.from = kelsor::InputEncoding::gbk; }),
       {event::Converting{}, event::Swallowed{.bytes = 4, .lines = 0, .line = 2, .to_end = true},
        event::InvalidInput{.count = 3, .line = 1, .refused = false}, event::Converted{}},
       false,
       "kelsor: A.TXT:2: a control sequence from here drops 4 bytes, to the end of the input\n"
       "kelsor: A.TXT:1: 3 bytes not valid GBK (the first on this line); passed through\n"
       "kelsor: 1 converted, 0 refused, 0 failed, 0 missed codes, 3 bytes not valid GBK, 1 control sequence "
       "swallowed 4 bytes\n",
       "",
       0},
      // One row for the input: the bytes of all its sequences, the first's line.
      {"a row of --check, which is then not clean",
       settings_with([](Settings& s) { s.check = true; }),
       {event::Converting{}, event::Swallowed{.bytes = 30, .lines = 2, .line = 3, .to_end = false},
        event::MissedCode{.code = 7, .line = 5}, event::Swallowed{.bytes = 5, .lines = 0, .line = 9, .to_end = true},
        event::Converted{}},
       false,
       "kelsor: 1 checked, 0 refused, 0 failed, 1 missed code (1 distinct), 2 control sequences swallowed 35 "
       "bytes\n",
       "A.TXT\t7\t1\t5\nA.TXT\tswallowed\t35\t3\n",
       1},
      {"--strict fails the input for it",
       settings_with([](Settings& s) { s.strict = true; }),
       {event::Converting{}, event::Swallowed{.bytes = 30, .lines = 2, .line = 3, .to_end = false},
        event::TextLost{.missed_codes = 2, .missing_characters = 1, .swallowed = 1}},
       false,
       "kelsor: A.TXT:3: a control sequence from here drops 30 bytes and 2 line ends, to line 5" + hint +
           "\n"
           "kelsor: A.TXT: not converted (--strict): 2 missed codes, 1 character not in GB2312, 1 control sequence "
           "that swallows text\n"
           "kelsor: 0 converted, 0 refused, 1 failed, 0 missed codes, 1 control sequence swallowed 30 bytes\n",
       "",
       2},
      {"--strict to standard output, which keeps what it was given",
       settings_with([](Settings& s) { s.strict = true; }),
       {event::Converting{}, event::TextLost{.missed_codes = 0, .missing_characters = 0, .swallowed = 3}},
       true,
       "kelsor: A.TXT: failed (--strict), and what standard output was given stays: 3 control sequences that "
       "swallow text\n"
       "kelsor: 0 converted, 0 refused, 1 failed, 0 missed codes\n",
       "",
       2},
      {"-q tells nothing, and changes no status",
       settings_with([](Settings& s) { s.quiet = true; }),
       {event::Converting{}, event::Swallowed{.bytes = 30, .lines = 2, .line = 3, .to_end = false}, event::Converted{}},
       false,
       "",
       "",
       0},
  };
  for (const ReportCase& c : cases) {
    // Names the case in a failure message, since all cases share the same three checks. These are
    // EXPECT, not ASSERT, so one mismatch hides neither the other two nor the later cases.
    SCOPED_TRACE(c.name);
    const Told t = told(c.settings, c.events, c.to_stream);
    EXPECT_EQ(t.err, c.err);
    EXPECT_EQ(t.out, c.out);
    EXPECT_EQ(t.status, c.status);
  }
}

// One line in the classic interface's own style, with the missed codes of
// its block; it counts no lines, so the sequence is told by what it dropped.
TEST(ClassicReport, TellsTextSwallowedInItsOwnStyle) {
  const kelsor::Match match = match_of("IN/A.TXT", "IN/A.NEW");
  // Built before the capture starts, unlike in told(), so only what the events themselves print is
  // compared.
  kelsor::ClassicReport report;
  testing::internal::CaptureStderr();
  // The temporary vector lives until the loop ends, so the references into it stay valid.
  for (const JobEvent& e :
       std::vector<JobEvent>{event::Converting{}, event::MissedCode{.code = 7, .line = 0},
                             event::Swallowed{.bytes = 2345, .lines = 99, .line = 0, .to_end = true},
                             event::Swallowed{.bytes = 3, .lines = 0, .line = 0, .to_end = true}, event::Converted{}}) {
    report.report(match, e);
  }
  // Five events give four lines, as Converted adds none. Zero line ends are still spelled out
  // here, where the option interface leaves them out. The spelling, the padding before 7 and the
  // space before each full stop are all part of the exact match.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Reformating: IN/A.TXT \n"
            "Find a missed Chinese character, the code of \\HZ is:    7 .\n"
            "Find a control sequence that swallows 2345 bytes and 99 line ends .\n"
            "Find a control sequence that swallows 3 bytes and 0 line ends .\n");
}

}  // namespace
