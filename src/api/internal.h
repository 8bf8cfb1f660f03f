/// What the library's calls share and users never see: a public table's
/// entries, and options turned into the conversion's encodings.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "host/files.h"
#include "kelsor/kelsor.h"
#include "text/code_table.h"
#include "text/encodings.h"
#include "text/notice.h"

namespace kelsor {

struct CodeTable::Entries {
  CodeChart chart;
  bool fits_gb2312 = true;          // no character GB2312 lacks
  std::vector<host::FileId> files;  // the files read into it, which no conversion with it writes over
};

/// The most a table file may hold, as the program reads it: far more than
/// its 1,008 entries with notes take, so that an endless file is not read on.
inline constexpr std::size_t largest_code_table = std::size_t{1} << 20;

/// What `file` holds from where it stands to its end, or until more than
/// `limit` bytes are in `text`; false, with the system's `reason`, when it
/// is not open (the reason its opening failed for) or cannot be read.
bool read_up_to(const host::File& file, std::size_t limit, std::string& text, std::string& reason);

/// The encodings `options` ask for, writing codes by its table, which must
/// outlive them. Throws Error (options) for what cannot go together.
Encodings encodings_of(const Options& options);

OutputEncoding output_encoding_of(Encoding to);

/// The public name of an encoding a conversion reads.
Encoding encoding_of(InputEncoding from);

/// With detect_from, `encodings` read `input` as its first bytes choose;
/// what it reads, either way.
Encoding choose_input_encoding(Encodings& encodings, std::string_view input);

/// The public notice of a conversion's one.
inline Notice notice_of(TextNotice notice, std::uint64_t line) {
  if (notice.kind == TextNotice::Kind::swallowed) {
    return {Notice::Kind::swallowed, 0, line, notice.bytes, notice.lines, notice.value != 0};
  }
  return {
      notice.kind == TextNotice::Kind::missing_character ? Notice::Kind::missing_character : Notice::Kind::missed_code,
      notice.value, line};
}

/// Under options.strict every notice is text lost, and fails the conversion.
inline void fail_if_lost(Report& report, bool strict) {
  if (strict && !report.notices.empty()) report.ok = false;
}

/// A path as the host layer takes it: UTF-8 bytes (as they are on POSIX).
inline std::string utf8_name(const std::filesystem::path& path) {
  const std::u8string spelled = path.u8string();
  return {spelled.begin(), spelled.end()};
}

inline std::filesystem::path path_of(std::string_view utf8) { return std::u8string(utf8.begin(), utf8.end()); }

/// The threads of the block pipeline for a large input.
unsigned pipeline_threads(const Options& options, const Encodings& encodings);

}  // namespace kelsor
