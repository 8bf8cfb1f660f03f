/// The files options name beside the inputs: lists of input names
/// (--files-from), read a block at a time as their names are taken, and the
/// user's code tables (--codes), read whole before any input is.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files.h"
#include "kelsor/kelsor.h"
#include "text/encodings.h"

namespace kelsor {

/// The names of a list as its bytes come, cut anywhere: each ended by a line
/// end (a CR before it is dropped) or, with `null_separated`, by a NUL;
/// empty names are passed over. No name is longer than the longest path: a
/// longer one names no file, and a list that never ends its name
/// (/dev/zero) would grow it without end.
class ListNames {
 public:
  using Take = std::function<void(std::string_view name)>;

  explicit ListNames(bool null_separated) : null_separated_(null_separated) {}

  /// Gives `take` each name that `bytes` ends; false, with the name held
  /// given up, once a name is longer than host::longest_path.
  bool feed(std::string_view bytes, const Take& take);
  /// Gives `take` the last name, which no separator ended, if any; false
  /// when it is too long.
  bool finish(const Take& take);

 private:
  bool give(const Take& take);

  bool null_separated_;
  std::string name_;  // the name being read, up to the bytes fed
};

/// Reads the list `name` (native; "-" is standard input), which may be a
/// pipe, a block at a time, giving `take` each name as it comes; `read_from`
/// is the identity of the file read, which no output of the run replaces.
/// False, with `reason`, when it cannot be read to its end, holds a name
/// longer than any path, or memory runs out for its names.
bool read_list(const std::string& name, bool null_separated, const ListNames::Take& take,
               std::optional<host::FileId>& read_from, std::string& reason);

/// Reads each of `files` over `table`, later ones over earlier ones, for
/// outputs in `to`, adding the identity of each file read to `read_from`
/// (no output of the run replaces one). On the first error it says so,
/// naming the file and its line, and gives the status to end with: 64 for a
/// table that is wrong, 2 for one that cannot be read.
std::optional<int> read_code_tables(const std::vector<std::string>& files, OutputEncoding to, CodeTable& table,
                                    std::vector<host::FileId>& read_from);

}  // namespace kelsor
