/// The inputs of one run, known before its first job, so that no output of
/// the run is put where one of them stands, whichever job reaches it first.
#pragma once

#include <string>
#include <vector>

#include "host/files.h"

namespace kelsor {

class RunInputs {
 public:
  /// An input the run converts, by its native path.
  void add(const std::string& native_path);
  /// An input known by its identity only (standard input).
  void add(const host::FileId& id);

  /// True when the file `id` is an input, under whichever name or spelling
  /// of its path. The inputs' identities are looked up at the first call, so
  /// add every input before, and ask from one thread at a time.
  [[nodiscard]] bool holds(const host::FileId& id);

 private:
  std::vector<std::string> paths_;
  std::vector<host::FileId> ids_;  // sorted once looked up
  bool looked_up_ = false;
};

}  // namespace kelsor
