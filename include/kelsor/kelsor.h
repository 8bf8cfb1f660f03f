/// kelsor as a library: marked-up Chinese text converted in memory, as a
/// stream or file to file, exactly as the kelsor program converts it (the
/// program is built on these calls).
///
///     kelsor::Options options;
///     options.to = kelsor::Encoding::utf8;
///     kelsor::Result r = kelsor::convert(text, options);
///     // r.output: the bytes; r.notices: what the text asked for and lacked
///
/// Everything here is in namespace kelsor and needs only this header and the
/// library (CMake: find_package(kelsor CONFIG REQUIRED), target kelsor::kelsor;
/// pkg-config: kelsor). Failures are thrown as kelsor::Error, never printed
/// (what an Options::on_block throws passes through as it is).
/// Calls on different objects may run on different threads at once; one
/// object (a StreamConverter, a CodeTable being read into) is used by one
/// thread at a time. docs/library.md says more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define KELSOR_VERSION_MAJOR 2
#define KELSOR_VERSION_MINOR 2
#define KELSOR_VERSION_STRING "2.2"
/// One number to compare against: 20200 for 2.2.
#define KELSOR_VERSION_NUMBER (KELSOR_VERSION_MAJOR * 10000 + KELSOR_VERSION_MINOR * 100)

namespace kelsor {

/// The library's version ("2.2"): that of the library linked, which may be
/// newer than the header's KELSOR_VERSION_STRING.
std::string_view version();

/// What the text is read as, and written as. GBK and auto_detect are for
/// input only.
enum class Encoding : std::uint8_t {
  gb2312,  // read byte by byte, as the classic program reads it
  gbk,     // a lead byte takes its trail: no trail byte is ever markup
  utf8,
  // Chosen for each input from its first 64 KiB, as the program's -f auto
  // chooses: a UTF-8 byte order mark, or valid UTF-8 with a character
  // beyond ASCII, is UTF-8; else GBK when a pair stands that only GBK
  // defines (a lead 0x81-0xA0, or a trail 0x40-0xA0); else GB2312. What
  // comes after those bytes does not change the choice. Report::read_as
  // tells it; a StreamConverter chooses from the first chunk it is fed.
  auto_detect,
};

/// Line ends written: as they are, or each CR LF, lone CR and lone LF as one.
enum class Eol : std::uint8_t { keep, lf, crlf };

/// The one type the library throws. what() is "PATH:LINE: REASON" (without
/// the parts it lacks; a NUL in PATH as \x00); reason() says what went
/// wrong in the words of the program's messages, path() names the file
/// concerned (the name a table's text was read under), line() the line of a
/// table at fault (0 for none),
/// error_number() the system's errno of a failure it reported (ENOENT,
/// EACCES, ...; 0 for none), so that callers can tell a missing file from
/// one they may not read without parsing reason().
class Error : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    options,  // options that cannot go together (GBK output, a table the output cannot hold)
    table,    // a code table that is wrong: line() says where
    file,     // a file that cannot be read, written or put in place: path() names it
    refused,  // what the program refuses (its status 1): an input that cannot be opened, an output
              // whose name holds what must not be replaced (a link, a folder, the input itself)
  };

  Error(Kind kind, std::string reason, std::string path = {}, std::uint64_t line = 0, int error_number = 0)
      : std::runtime_error(spelled(reason, path, line)),
        kind_(kind),
        reason_(std::move(reason)),
        path_(std::move(path)),
        line_(line),
        error_number_(error_number) {}

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::uint64_t line() const { return line_; }
  /// The errno of kinds file and refused where the system gave one: also
  /// EISDIR for a folder at the output's name, EACCES for a read-only file
  /// there, as opening them to write would say.
  [[nodiscard]] int error_number() const { return error_number_; }

 private:
  static std::string spelled(const std::string& reason, const std::string& path, std::uint64_t line) {
    // what() ends at a NUL: one in a name is spelled out.
    std::string text;
    for (const char c : path) text.append(c == '\0' ? std::string_view("\\x00") : std::string_view(&c, 1));
    if (line > 0) text.append(":").append(std::to_string(line));
    if (!text.empty()) text.append(": ");
    return text.append(reason);
  }

  Kind kind_;
  std::string reason_;
  std::string path_;
  std::uint64_t line_;
  int error_number_;
};

/// The characters that character-code escapes name: the built-in table with
/// the user's tables read over it, later entries over earlier ones. The text
/// of a table is the program's --codes format (docs/codes.md): one entry a
/// line, `CODE CHAR`, `CODE U+XXXX` or `CODE -`, then anything as a note;
/// `#` comments and blank lines. Copies are cheap and share their entries.
class CodeTable {
 public:
  /// The built-in table.
  CodeTable();

  /// The built-in table with the file at `path` read over it, for outputs
  /// in `to`: GB2312 outputs take only characters GB2312 holds.
  /// Throws Error: kind table (with the line) or file.
  static CodeTable load(const std::filesystem::path& path, Encoding to = Encoding::gb2312);

  /// Reads the table text `text` over this one; `name` is what errors call
  /// it. On an error (thrown, kind table) the table is as it was.
  void read(std::string_view text, Encoding to = Encoding::gb2312, std::string_view name = "table");
  /// Reads the file at `path` over this one.
  void read_file(const std::filesystem::path& path, Encoding to = Encoding::gb2312);

  /// The codes an escape can name.
  static constexpr int first_code = -9;
  static constexpr int last_code = 999;

  /// Whether `code` names a character (or, as code 0 does, nothing).
  [[nodiscard]] bool knows(int code) const;
  /// The character `code` names: 0 for a code that writes nothing or is not
  /// known.
  [[nodiscard]] char32_t character(int code) const;
  /// How many codes are known.
  [[nodiscard]] std::size_t size() const;
  /// Whether every character it names is in GB2312 (as GB2312 outputs need).
  [[nodiscard]] bool fits_gb2312() const;

  struct Entries;  // the library's own

  /// For the library's own conversions.
  [[nodiscard]] const Entries& entries() const { return *entries_; }

 private:
  std::shared_ptr<const Entries> entries_;
};

/// How to convert. The defaults are the classic program's: GB2312 in and
/// out, line ends kept, the built-in codes.
struct Options {
  Encoding from = Encoding::gb2312;
  Encoding to = Encoding::gb2312;
  Eol eol = Eol::keep;
  /// Any text lost makes the conversion fail (ok is false; convert_file()
  /// then writes nothing): bytes not valid in the input encoding, a code the
  /// table lacks, a character the output cannot hold, text a control
  /// sequence swallowed (any notice). GB2312 read and written is checked
  /// for invalid bytes only with it.
  bool strict = false;
  /// A line end (CR or LF) also ends a control sequence, and is written: a
  /// stray `\` costs at most the rest of its line, not the rest of the
  /// input. A character-code escape's field reads as always. The program's
  /// --keep-lines.
  bool keep_lines = false;
  CodeTable codes;
  /// Threads that convert a large input (besides the caller's and a
  /// writer's); 0 for as many as the machine has processors.
  unsigned threads = 0;
  /// convert_file(): the output's missing folders are made as it is put in
  /// place (none is left empty after a failure), as the program's -d makes them.
  bool make_folders = false;
  /// convert_file(): an input with a NUL byte in its first 64 KiB, or with
  /// holes (a sparse file), is not converted (Report::binary), as the
  /// program skips it without --binary.
  bool skip_binary = false;
  /// convert_file(), check() and convert() of an input of 1 MiB or more:
  /// called on the calling thread as each block of the input is done, with
  /// the bytes of it done so far (for a file also once at its end, before
  /// the output takes its name), to show progress or to stop a long
  /// conversion: an exception it throws stops the conversion there and
  /// reaches the caller, convert_file() having written nothing (whatever
  /// stood at the output stays, no temporary file is left). Empty: never called.
  std::function<void(std::uint64_t done)> on_block;
};

/// Something the text asked for and the conversion could not give, with the
/// line (1 for the first) of the input where it stands.
struct Notice {
  enum class Kind : std::uint8_t {
    missed_code,        // code: the escape's code, which the table lacks (written as the white square)
    missing_character,  // code: the code point the output encoding lacks (written as the white square)
    invalid_bytes,      // code: how many bytes of the input are not valid in its encoding;
                        // line: the first one's. One such notice an input, after the others,
                        // as the program tells it.
    swallowed,          // a control sequence that dropped a line end, or that the input's end
                        // ended after it dropped text (never `\par.`, `\bf{`, a `\` as the last
                        // byte): bytes, lines and to_end say what; line: its `\`'s; code 0
    // Only in check()'s findings, an input's first, as --check lists them; code is an
    // Encoding, count and first_line 0:
    read_as,     // with auto_detect: what the input was read as
    looks_like,  // read as GB2312: what its first 64 KiB look like instead (GBK or UTF-8)
  };
  Kind kind = Kind::missed_code;
  std::int64_t code = 0;
  std::uint64_t line = 0;
  /// Of text swallowed (0 for the others): the bytes from the sequence's `\`
  /// through the last it dropped, the line ends among them, and whether the
  /// input's end ended it.
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  bool to_end = false;

  friend bool operator==(const Notice&, const Notice&) = default;
};

/// What a conversion found: missed codes, missing characters and text
/// swallowed in input order, then the invalid bytes.
struct Report {
  std::vector<Notice> notices;
  /// Bytes not valid in the input encoding (GB2312 read and written is
  /// checked only with options.strict).
  std::uint64_t invalid_bytes = 0;
  /// False when the conversion failed as the program's --strict fails:
  /// options.strict is set and the input lost text (it has notices).
  bool ok = true;
  /// With options.skip_binary: the input was a binary file, left alone.
  bool binary = false;
  /// What the input was read as: options.from, or what auto_detect chose
  /// (GB2312 for an input it did not look at: a binary one, or nothing fed).
  Encoding read_as = Encoding::gb2312;
};

struct Result : Report {
  std::string output;
};

/// Converts the whole of `input`. Large inputs are converted on
/// options.threads threads; the bytes are those of one pass. Throws Error
/// (kind options) only for options that cannot go together.
Result convert(std::string_view input, const Options& options = {});

/// The most bytes that converting `input_size` bytes with `options` can give.
std::size_t max_output_size(std::size_t input_size, const Options& options = {});

/// convert(), written into `out`, which holds at least
/// max_output_size(input.size(), options) bytes (else Error, kind options):
/// no copy of the output is made, and the pages of `out` past the output
/// are not touched. `size` is set to the bytes written.
Report convert_into(std::string_view input, std::span<char> out, std::size_t& size, const Options& options = {});

/// A conversion fed in chunks of any size, cut anywhere (inside an escape,
/// inside a character), giving the same bytes and notices as convert() of
/// the whole. With Encoding::auto_detect, the first non-empty chunk of each
/// input chooses (from its first 64 KiB): the same choice as convert()'s
/// when that chunk is 64 KiB, or the whole of a shorter input.
class StreamConverter {
 public:
  explicit StreamConverter(const Options& options = {});
  /// A converter moved from may only be assigned to or destroyed.
  StreamConverter(StreamConverter&&) noexcept;
  StreamConverter& operator=(StreamConverter&&) noexcept;
  StreamConverter(const StreamConverter&) = delete;
  StreamConverter& operator=(const StreamConverter&) = delete;
  ~StreamConverter();

  /// The output of `chunk`: what can be written of it so far.
  std::string feed(std::string_view chunk);
  /// The same, appended to `out`.
  void feed(std::string_view chunk, std::string& out);
  /// The end of the input: what is left of the output. Afterwards the
  /// converter starts a new input, as it does after a feed() or finish()
  /// that throws (std::bad_alloc), which leaves `out` as it was.
  std::string finish();
  void finish(std::string& out);

  /// What the input has shown so far: the notices of the chunks fed; the
  /// invalid bytes once finish() is called.
  [[nodiscard]] const Report& report() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Converts the file `input` into the file `output` as the program does:
/// into a hidden temporary file beside `output` that takes its name only
/// when complete, so that whatever stood there survives any failure; the
/// output's permissions follow the input's. Thrown as Error, nothing
/// written: kind refused for an input that cannot be opened, that the
/// program refuses ("is a folder", "not converted: not a regular file", a
/// file of the skip list such as setup.exe), and an output
/// that is the input itself, a link, FIFO, device, folder or read-only file;
/// kind file for an input that cannot be read or changes meanwhile and an
/// output that cannot be written or put in place. With options.strict and
/// any text lost, nothing is written and the report says !ok.
Report convert_file(const std::filesystem::path& input, const std::filesystem::path& output,
                    const Options& options = {});

/// A file of a tree, as the program's `kelsor -r -d TARGET SOURCE` takes it:
/// its output has the same folders under `target`, and its name with only
/// the last extension replaced by the suffix.
struct TreeFile {
  std::filesystem::path input;
  std::filesystem::path output;
  /// Empty for a file to convert; otherwise why it is not, in the program's
  /// words ("not converted: files with the extension EXE are programs, ...",
  /// for a file of the skip list, which `kelsor -r` passes over without a
  /// refusal), and for a folder that cannot be listed (`input` is the folder, `failed`
  /// is set) "cannot read this folder: REASON".
  std::string refused;
  bool failed = false;
};

/// The files under `source` in the program's order (by bytes of their path),
/// hidden files and folders, symbolic links (not followed, as -r without -L
/// does) and the folder `target` left out, each named as
/// -r -d name it, a file whose output an earlier one has refused. Nothing is
/// read, created or converted; convert_file() with make_folders (and, as the
/// program does, skip_binary) converts each. The suffix is taken as -s takes
/// it (a leading '.' dropped). Throws Error: kind file when `source` is not a
/// folder, kind options for a suffix that is empty, holds a separator or a
/// control character (DEL too) or ends in a dot.
std::vector<TreeFile> plan_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                                std::string_view suffix = "NEW");

/// What the program's --check tells of one input, one line of its report:
/// a code the table lacks, a character the output cannot hold, the bytes
/// not valid in the input encoding, or the bytes control sequences
/// swallowed; how often (how many bytes), and the first line. Before them,
/// what the input was read as (with auto_detect) or looks like.
struct Finding {
  std::string path;
  Notice::Kind kind = Notice::Kind::missed_code;
  std::int64_t code = 0;  // the code, the code point, or 0 for invalid bytes and text swallowed
  std::uint64_t count = 0;
  std::uint64_t first_line = 0;

  friend bool operator==(const Finding&, const Finding&) = default;
};

/// Reads and converts each file as --check does, writing nothing: its
/// findings, file by file: what it was read as or looks like, missed codes
/// by code, then characters by code point, then invalid bytes, then text
/// swallowed. With options.skip_binary a binary file is
/// passed over, as --check passes it over without --binary. Throws Error for
/// a file that cannot be opened or that the program refuses, as
/// convert_file() does (kind refused), or read (kind file).
std::vector<Finding> check(std::span<const std::filesystem::path> paths, const Options& options = {});

}  // namespace kelsor
