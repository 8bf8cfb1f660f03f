/// Lines of an input, counted as its blocks go by, so that a missed code can
/// be named by the line of its escape. A code is resolved at most a few
/// characters after its escape began (some twenty bytes in UTF-8), so the
/// escape lies in the block being converted or in the last bytes of the one
/// before, which the counter keeps. A control sequence that swallowed text
/// may have begun megabytes before: it is reported where it ended, with the
/// line ends it dropped, and its first line is derived from those
/// (line_of_notice()). Line ends are those --eol knows: a CR LF, a lone CR
/// and a lone LF each end one line.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "text/notice.h"

namespace kelsor {

class LineCounter {
 public:
  /// The line ends in [begin, end): each CR, and each LF but one right after
  /// a CR (`after_cr`: the byte before `begin` is one). Counts of ranges that
  /// follow each other add up, a CR LF cut between them counted once.
  [[nodiscard]] static std::uint64_t line_ends(const unsigned char* begin, const unsigned char* end,
                                               bool after_cr = false) {
    if (begin == end) return 0;
    // Counted as the LFs, and the CRs no LF follows in the range: most
    // inputs hold no CR, or one per LF, so this is two plain scans.
    auto n = static_cast<std::uint64_t>(std::count(begin, end, '\n'));
    if (after_cr && *begin == '\n') --n;
    const void* cr = std::memchr(begin, '\r', static_cast<std::size_t>(end - begin));
    while (cr != nullptr) {
      const unsigned char* next = static_cast<const unsigned char*>(cr) + 1;
      if (next == end) return n + 1;
      if (*next != '\n') ++n;
      cr = std::memchr(next, '\r', static_cast<std::size_t>(end - next));
    }
    return n;
  }

  /// The block [position, position + size) is now the one converted.
  void begin_block(const unsigned char* data, std::size_t size, std::uint64_t position) {
    data_ = data;
    size_ = size;
    position_ = position;
    counted_ = 0;
    lines_counted_ = lines_;
    after_cr_ = kept_ > 0 && tail_[kept_ - 1] == '\r';
  }

  /// The line (1 for the first) of the byte at `position`, which lies in the
  /// current block or in the bytes kept from before it. Positions mostly come
  /// in input order, so each byte is counted about once; one that comes after
  /// a later one (a code's escape reported after an invalid byte inside the code)
  /// is counted back from there.
  [[nodiscard]] std::uint64_t line_of(std::uint64_t position) {
    const Count c = count_to(position);
    // The LF of a CR LF is on the CR's line.
    return c.line_ends + 1 - (c.lf_after_cr ? 1 : 0);
  }

  /// The line a notice the converter made at `position` concerns: for text a
  /// control sequence swallowed, reported where the sequence ended, the line
  /// of its escape character, before the line ends it dropped; for any other,
  /// line_of(position).
  [[nodiscard]] std::uint64_t line_of_notice(const TextNotice& notice, std::uint64_t position) {
    if (notice.kind != TextNotice::Kind::swallowed) return line_of(position);
    // The escape character is no LF, so its line is one past the line ends
    // before it; the dropped ones, up to the end, are all counted before it.
    return count_to(position).line_ends - notice.lines + 1;
  }

  /// The current block is done: its line ends are counted (or `line_ends`, as
  /// line_ends() counts them over the block alone), and its last bytes kept.
  void end_block(std::optional<std::uint64_t> block_line_ends = std::nullopt) {
    if (block_line_ends) {
      lines_ += *block_line_ends - (after_cr_ && size_ > 0 && data_[0] == '\n' ? 1 : 0);
    } else {
      lines_ = lines_counted_ + line_ends(data_ + counted_, data_ + size_, cr_before(counted_));
    }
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
  // The line ends before a position, and whether the byte there is the LF of
  // a CR LF.
  struct Count {
    std::uint64_t line_ends;
    bool lf_after_cr;
  };

  [[nodiscard]] Count count_to(std::uint64_t position) {
    if (position >= position_) {
      const auto to = static_cast<std::size_t>(std::min<std::uint64_t>(position - position_, size_));
      if (to < counted_) {
        return {lines_counted_ - line_ends(data_ + to, data_ + counted_, cr_before(to)), lf_after_cr(to)};
      }
      lines_counted_ += line_ends(data_ + counted_, data_ + to, cr_before(counted_));
      counted_ = to;
      return {lines_counted_, lf_after_cr(to)};
    }
    // Lines up to the block's start, less the line ends kept between the
    // position and that start.
    const auto back = static_cast<std::size_t>(std::min<std::uint64_t>(position_ - position, kept_));
    const unsigned char* from = tail_.data() + kept_ - back;
    const bool after_cr = back < kept_ && from[-1] == '\r';
    return {lines_ - line_ends(from, tail_.data() + kept_, after_cr), after_cr && *from == '\n'};
  }

  // Whether the current block's byte `at` is the LF of a CR LF.
  [[nodiscard]] bool lf_after_cr(std::size_t at) const { return at < size_ && data_[at] == '\n' && cr_before(at); }

  // Whether the byte before the current block's byte `at` is a CR.
  [[nodiscard]] bool cr_before(std::size_t at) const { return at > 0 ? data_[at - 1] == '\r' : after_cr_; }

  std::array<unsigned char, 32> tail_{};  // the last bytes before the current block
  std::size_t kept_ = 0;
  std::uint64_t lines_ = 0;  // line ends before the current block
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t position_ = 0;
  std::size_t counted_ = 0;          // bytes of the current block counted so far
  std::uint64_t lines_counted_ = 0;  // line ends before that point
  bool after_cr_ = false;            // the byte before the current block is a CR
};

}  // namespace kelsor
