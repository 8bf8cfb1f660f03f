/// Which matches are converted: the skip list of program, archive, system
/// and earlier-output file types, compared without regard to ASCII case as
/// DOS did (every name came back upper case there).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "run/run.h"

namespace kelsor {

/// True when files with this extension are never converted, whatever its
/// ASCII case.
bool is_skipped_extension(std::string_view extension);

enum class Screening : std::uint8_t {
  accepted,
  earlier_output,  // the outputs' own extension
  skipped,         // any other extension on the skip list
};

/// What becomes of a match with this extension.
Screening screen(std::string_view extension);

/// What becomes of a match: its extension after the first '.' is screened,
/// and then the one after the last, so that `setup.old.exe` is refused as a
/// program.
Screening screen(const Match& match);

/// The extension of `match` that the skip list holds, first-dot one first;
/// null when neither is on it.
const std::string* skipped_extension(const Match& match);

/// Why a file with `extension` (as it is to be shown) is not converted, in
/// the option interface's and the library's words, after "not converted: "
/// or "skipped: ".
std::string skip_listed_because(std::string_view extension);

}  // namespace kelsor
