/*
 * Redraws one status line in place by starting each text with a carriage return; start() sets the
 * totals and clock update() measures from, and shown_ carries the width to wipe into clear().
 */
#include "cli/progress.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/process.h"

namespace kelsor {

void ProgressLine::start(bool enabled, std::size_t files, std::uint64_t bytes) {
  enabled_ = enabled;
  files_ = files;
  bytes_ = bytes;
  start_ = std::chrono::steady_clock::now();
}

void ProgressLine::update(std::size_t files_done, std::uint64_t bytes_done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The full second also keeps the rate's divisor above zero; with shown_ at 0, as after clear(),
  // the 100 ms limit is skipped.
  if (now - start_ < std::chrono::seconds(1) || (shown_ > 0 && now - drawn_ < std::chrono::milliseconds(100))) return;
  drawn_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  char text[160];
  const int n = std::snprintf(text, sizeof text, "\rkelsor: %zu/%zu files, %.1f/%.1f MB, %.1f MB/s", files_done, files_,
                              static_cast<double>(bytes_done) / 1e6, static_cast<double>(bytes_) / 1e6,
                              static_cast<double>(bytes_done) / 1e6 / seconds);
  if (n <= 0) return;
  // snprintf returns the untruncated length, so 200 becomes 159 here.
  const auto length = std::min(static_cast<std::size_t>(n), sizeof text - 1);
  // Blanks over what the last one was longer by.
  host::write_text(std::string(text, length) + std::string(shown_ > length ? shown_ - length : 0, ' '));
  shown_ = std::max(shown_, length);
}

void ProgressLine::clear() {
  if (shown_ == 0) return;
  // shown_ counts the leading '\r': 60 means 59 columns, blanked by 59 spaces between two returns.
  std::string blank(shown_ + 1, ' ');
  blank.front() = blank.back() = '\r';
  host::write_text(blank);
  shown_ = 0;
}

}  // namespace kelsor
