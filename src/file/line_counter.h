/// Lines of an input, counted as its blocks go by, so that a missed code can
/// be named by the line of its escape. A code is resolved at most a few
/// characters after its escape began (some twenty bytes in UTF-8), so the
/// escape lies in the block being converted or in the last bytes of the one
/// before, which the counter keeps.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelsor {

class LineCounter {
 public:
  /// The block [position, position + size) is now the one converted.
  void begin_block(const unsigned char* data, std::size_t size, std::uint64_t position) {
    data_ = data;
    size_ = size;
    position_ = position;
    counted_ = 0;
    lines_counted_ = lines_;
  }

  /// The line (1 for the first) of the byte at `position`, which lies in the
  /// current block or in the bytes kept from before it. Positions mostly come
  /// in input order, so each byte is counted about once; one that comes after
  /// a later one (a code's escape reported after an invalid byte inside the code)
  /// is counted back from there.
  [[nodiscard]] std::uint64_t line_of(std::uint64_t position) {
    if (position >= position_) {
      const auto to = static_cast<std::size_t>(std::min<std::uint64_t>(position - position_, size_));
      if (to < counted_) {
        return lines_counted_ - static_cast<std::uint64_t>(std::count(data_ + to, data_ + counted_, '\n')) + 1;
      }
      lines_counted_ += static_cast<std::uint64_t>(std::count(data_ + counted_, data_ + to, '\n'));
      counted_ = to;
      return lines_counted_ + 1;
    }
    // Lines up to the block's start, less the newlines kept between the
    // position and that start.
    const auto back = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(position_ - position, kept_));
    const unsigned char* end = tail_.data() + kept_;
    return lines_ - static_cast<std::uint64_t>(std::count(end - back, end, '\n')) + 1;
  }

  /// The current block is done: its newlines are counted (or `newlines`, as
  /// counted already), and its last bytes kept.
  void end_block(std::optional<std::uint64_t> newlines = std::nullopt) {
    lines_ = newlines ? lines_ + *newlines
                      : lines_counted_ + static_cast<std::uint64_t>(std::count(data_ + counted_, data_ + size_, '\n'));
    const std::size_t keep = std::min(size_, tail_.size());
    if (keep == tail_.size()) {
      std::copy(data_ + size_ - keep, data_ + size_, tail_.begin());
    } else {
      // A short block: the older kept bytes move up to make room.
      const std::size_t old = std::min(kept_, tail_.size() - keep);
      std::copy(tail_.begin() + static_cast<std::ptrdiff_t>(kept_ - old),
                tail_.begin() + static_cast<std::ptrdiff_t>(kept_), tail_.begin());
      std::copy(data_ + size_ - keep, data_ + size_, tail_.begin() + static_cast<std::ptrdiff_t>(old));
      kept_ = old + keep;
    }
    if (keep == tail_.size()) kept_ = keep;
    position_ += size_;
    size_ = 0;
    counted_ = 0;
    lines_counted_ = lines_;
  }

 private:
  std::array<unsigned char, 32> tail_{};  // the last bytes before the current block
  std::size_t kept_ = 0;
  std::uint64_t lines_ = 0;  // newlines before the current block
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t position_ = 0;
  std::size_t counted_ = 0;          // bytes of the current block counted so far
  std::uint64_t lines_counted_ = 0;  // newlines before that point
};

}  // namespace kelsor
