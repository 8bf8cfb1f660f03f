// The option interface's command line read on its own, as the run and the
// fuzzer read it: what it asks for, in words, without printing; and a second
// reading that owes nothing to the first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace {

using kelsor::CommandLine;

CommandLine parsed(std::vector<const char*> args) {
  args.insert(args.begin(), "kelsor");
  const int argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  return kelsor::parse_command_line(argc, args.data());
}

struct ParseCase {
  std::vector<const char*> args;
  CommandLine::Asks asks;
  const char* usage_error;
};

TEST(ParseCommandLine, GivesWhatTheArgumentsAskFor) {
  using enum CommandLine::Asks;
  const ParseCase cases[] = {
      {{"-r", "-d", "out", "a", "--", "-b"}, run, ""},
      {{"-V", "-x"}, version, ""},
      {{"-qh"}, help, ""},
      {{"-qz"}, usage_error, "unknown option: -z"},
      {{"-q", "-v"}, usage_error, "-q and -v ask for opposite things"},
      {{"-d", "out", "-c"}, usage_error, "-d, -o and -c each say where the outputs go: give one of them"},
      {{"--codes=-", "-"},
       usage_error,
       "standard input is read once: as one list of names or table of codes, or as an input"},
      {{"-t", "gbk"}, usage_error, "-t writes gb2312 or utf-8, not gbk"},
      // Whether -o names a folder is the run's to find out: reading opens nothing.
      {{"-o", "."}, run, ""},
  };
  for (const ParseCase& c : cases) {
    const CommandLine line = parsed(c.args);
    EXPECT_EQ(line.asks, c.asks) << c.args[0];
    EXPECT_EQ(line.usage_error, c.usage_error) << c.args[0];
  }
  const CommandLine line = parsed({"a", "-r", "b", "--", "-c"});
  EXPECT_TRUE(line.settings.recursive);
  EXPECT_FALSE(line.settings.to_stdout);
  EXPECT_EQ(line.operands, (std::vector<std::string>{"a", "b", "-c"}));
}

// --keep-lines is what sets the conversions' keep_lines, and only it: off
// by default, beside every other option, and without a value.
TEST(ParseCommandLine, KeepLinesOnlyWhenAsked) {
  EXPECT_FALSE(parsed({"-r", "--strict", "-t", "utf-8", "--eol=lf", "a"}).settings.encodings.keep_lines);
  const CommandLine line = parsed({"a", "--keep-lines", "-t", "utf-8"});
  EXPECT_EQ(line.asks, CommandLine::Asks::run);
  EXPECT_TRUE(line.settings.encodings.keep_lines);
  EXPECT_EQ(line.settings.encodings.to, kelsor::OutputEncoding::utf8);
  EXPECT_TRUE(parsed({"--keep", "a"}).settings.encodings.keep_lines);  // as getopt_long takes a prefix
  EXPECT_EQ(parsed({"--keep-lines=yes", "a"}).usage_error, "option takes no value: --keep-lines");
}

// A reading leaves nothing the next one takes up: not where it stopped,
// and not the rest of a cluster of short options, whose strings are gone.
TEST(ParseCommandLine, ReadsAgainFromTheStart) {
  EXPECT_EQ(parsed({"-c", "a"}).asks, CommandLine::Asks::run);
  const CommandLine second = parsed({"-r", "b"});
  EXPECT_TRUE(second.settings.recursive);
  EXPECT_EQ(second.operands, std::vector<std::string>{"b"});

  EXPECT_EQ(parsed({"-zv"}).asks, CommandLine::Asks::usage_error);
  const CommandLine line = parsed({"-cr", "a"});
  EXPECT_EQ(line.asks, CommandLine::Asks::run);
  EXPECT_TRUE(line.settings.to_stdout);
  EXPECT_TRUE(line.settings.recursive);
  EXPECT_FALSE(line.settings.verbose);
  EXPECT_EQ(line.operands, std::vector<std::string>{"a"});
}

}  // namespace
