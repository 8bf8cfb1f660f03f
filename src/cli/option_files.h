/// The files options name beside the inputs: lists of input names
/// (--files-from) and the user's code tables (--codes), read whole before
/// any input is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelsor/kelsor.h"
#include "text/encodings.h"

namespace kelsor {

/// The whole of the file `name` (native; "-" is standard input), which may
/// be a pipe; false, with the system's reason, when it cannot be read.
bool read_whole(const std::string& name, std::string& text, std::string& reason);

/// The names in a list: each ended by a line end (a CR before it is
/// dropped) or, with `null_separated`, by a NUL; empty names are passed
/// over.
std::vector<std::string> names_in_list(std::string_view text, bool null_separated);

/// Reads each of `files` over `table`, later ones over earlier ones, for
/// outputs in `to`. On the first error it says so, naming the file and its
/// line, and gives the status to end with: 64 for a table that is wrong, 2
/// for one that cannot be read.
std::optional<int> read_code_tables(const std::vector<std::string>& files, OutputEncoding to, CodeTable& table);

}  // namespace kelsor
