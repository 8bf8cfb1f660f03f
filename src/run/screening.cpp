#include "run/screening.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "run/run.h"

namespace kelsor {
namespace {

// Besides the outputs' own extension (output_extension).
constexpr std::array<std::string_view, 23> skip_list = {
    "EXE", "SYS", "BAT", "COM", "INI", "WP",  "INF", "CPS", "FON", "HLP", "DIC", "OVR",
    "KEY", "16",  "PS",  "HP",  "DRV", "OBJ", "LIB", "H",   "ZIP", "UUE", "BAK",
};

}  // namespace

bool is_skipped_extension(std::string_view extension) {
  return same_without_ascii_case(extension, output_extension) ||
         std::ranges::any_of(skip_list,
                             [&](std::string_view skipped) { return same_without_ascii_case(extension, skipped); });
}

Screening screen(std::string_view extension) {
  // True for output_extension too, so earlier outputs still have to be told apart below.
  if (!is_skipped_extension(extension)) return Screening::accepted;
  if (same_without_ascii_case(extension, output_extension)) return Screening::earlier_output;
  return Screening::skipped;
}

Screening screen(const Match& match) {
  const Screening first_dot = screen(match.extension);
  // With extension `NEW` and last_extension `EXE` the result is earlier_output, not skipped.
  return first_dot != Screening::accepted ? first_dot : screen(match.last_extension);
}

// The pointer leads into `match`, so it must not outlive it; it is null exactly when screen(match)
// accepts.
const std::string* skipped_extension(const Match& match) {
  if (is_skipped_extension(match.extension)) return &match.extension;
  return is_skipped_extension(match.last_extension) ? &match.last_extension : nullptr;
}

std::string skip_listed_because(std::string_view extension) {
  std::string why = "files with the extension ";
  why += extension;
  why += " are programs, archives, system files or outputs";
  return why;
}

}  // namespace kelsor
