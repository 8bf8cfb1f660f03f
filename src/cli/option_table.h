/// The options of the option interface, each named once: getopt_long's
/// array, its string of short options and the option lines of --help are made
/// from this table, and a test holds the man page and the bash completion to
/// it.
#pragma once

#include <string>
#include <string_view>

namespace kelsor {

/// What getopt_long returns for an option: its short letter, or a number
/// above every letter for an option that has only a long name.
enum class Option : int {
  directory = 'd',
  output = 'o',
  to_stdout = 'c',
  suffix = 's',
  recursive = 'r',
  dereference = 'L',
  dry_run = 'n',
  preserve = 'p',
  from = 'f',
  to = 't',
  quiet = 'q',
  verbose = 'v',
  help = 'h',
  version = 'V',
  eol = 256,
  strict,
  no_progress,
  files_from,
  max_notices,
  codes,
  include,
  exclude,
  check,
  binary,
  keep_lines,
  null_separated = '0',
};

struct OptionRow {
  Option option;
  char letter;             // the short form, '\0' when there is none
  std::string_view name;   // the long form, without its dashes
  std::string_view value;  // what --help calls its value ("DIR"); empty when it takes none
  std::string_view help;   // its text in --help, with '\n' between lines
};

// In the order of --help.
inline constexpr OptionRow option_table[] = {
    {Option::directory, 'd', "directory", "DIR", "write the outputs into DIR (made when missing)"},
    {Option::output, 'o', "output", "FILE", "write the one input's output as FILE"},
    {Option::to_stdout, 'c', "stdout", "", "write the outputs to standard output, one by one"},
    {Option::suffix, 's', "suffix", "SUF", "give the outputs the extension SUF instead of NEW"},
    {Option::files_from, '\0', "files-from", "LIST",
     "convert the files named in LIST too, one a line, each\nas it is (no pattern); - reads standard input"},
    {Option::null_separated, '0', "null", "", "the names in LIST end in a NUL byte, not a line end"},
    {Option::include, '\0', "include", "GLOB",
     "convert only the files whose name (or path below the\nFILE named) GLOB matches; may be given again"},
    {Option::exclude, '\0', "exclude", "GLOB",
     "leave out the files and folders GLOB matches, however\nan --include matches; may be given again"},
    {Option::recursive, 'r', "recursive", "",
     "convert the files in each folder named, keeping their\npaths under the output directory (files of the "
     "skip\nlist, EXE, BAK, ..., are skipped, and counted)"},
    {Option::dereference, 'L', "dereference", "",
     "with -r, follow symbolic links in the folders walked\n(skipped, and counted, otherwise)"},
    {Option::dry_run, 'n', "dry-run", "", "say what would be converted, and write nothing"},
    {Option::preserve, 'p', "preserve", "", "give each output its input's modification time"},
    {Option::from, 'f', "from", "ENC",
     "read the inputs as gb2312 (the default, byte by byte),\ngbk (a lead byte takes its trail), utf-8, or auto:\neach "
     "as its first 64 KiB look (UTF-8, GBK, GB2312)"},
    {Option::to, 't', "to", "ENC", "write gb2312 (the default) or utf-8"},
    {Option::eol, '\0', "eol", "EOL", "line ends of outputs: keep (the default), lf or crlf"},
    {Option::keep_lines, '\0', "keep-lines", "",
     "a line end also ends a control sequence, and is\nwritten: a stray \\ costs at most the rest of its line"},
    {Option::strict, '\0', "strict", "",
     "fail an input that loses text (bytes not valid in its\nencoding, a missed code, a character the output\n"
     "lacks, text a control sequence swallows), and\nwrite nothing for it"},
    {Option::codes, '\0', "codes", "FILE",
     "read character codes from FILE too: a code and its\ncharacter a line (later files win)"},
    {Option::check, '\0', "check", "",
     "read and convert every input, write nothing, and list\non standard output what each one misses"},
    {Option::max_notices, '\0', "max-notices", "N",
     "print at most N notices for one input (missed codes,\ninvalid bytes, swallowed text), and how many more\n"
     "there were"},
    {Option::binary, '\0', "binary", "",
     "convert files that hold a NUL byte or holes too\n(they are skipped otherwise)"},
    {Option::quiet, 'q', "quiet", "", "print nothing but failures"},
    {Option::verbose, 'v', "verbose", "", "name each file as it is converted, or skipped by name"},
    {Option::help, 'h', "help", "", "show this help and exit"},
    {Option::version, 'V', "version", "", "show the version and exit"},
    {Option::no_progress, '\0', "no-progress", "",
     "no live progress line (shown on a terminal when a run\nlasts more than a second)"},
};

/// The option lines of --help: each option's forms, then its text from a
/// column of its own.
std::string option_help();

}  // namespace kelsor
