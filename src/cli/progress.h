/// The live progress line of the option interface on a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kelsor {

// One live line on a terminal: files and bytes done of the total, and the
// rate. It shows only once a run has lasted a second, and is cleared before
// any message and at the end.
class ProgressLine {
 public:
  void start(bool enabled, std::size_t files, std::uint64_t bytes);
  void update(std::size_t files_done, std::uint64_t bytes_done);
  void clear();

 private:
  bool enabled_ = false;
  std::size_t files_ = 0;
  std::uint64_t bytes_ = 0;
  std::chrono::steady_clock::time_point start_, drawn_;
  std::size_t shown_ = 0;  // the width on screen, 0 when nothing is shown
};

}  // namespace kelsor
