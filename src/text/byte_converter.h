/// The byte converter: the classic conversion, which turns marked-up GB2312
/// text into plain GB2312 text byte by byte, decoding nothing. The kernels
/// take plain text and whole escapes; the escape machine takes over where
/// they stop. It is fed blocks of bytes in any cuts, keeps its state across
/// them, and is told when the input ends; it knows nothing of files.
/// Character codes are written by a code table (the built-in one unless it
/// is given another); those it cannot resolve are reported through a
/// callback, so it never prints anything itself; so is text a control
/// sequence swallowed (see escape_machine.h for when a sequence is told).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "text/code_table.h"
#include "text/encodings.h"
#include "text/escape_machine.h"
#include "text/notice.h"

namespace kelsor {

class ByteConverter {
 public:
  /// Called with the code of each character-code escape that is not in the
  /// table (or names a character GB2312 lacks), at the point of the input
  /// where it was read.
  using MissedCode = std::function<void(int code)>;
  /// Called with each control sequence that swallowed text, where it ended.
  using Swallowed = std::function<void(TextNotice notice)>;

  /// Writes codes by `codes`, which must outlive the converter and its copies.
  /// With `keep_lines`, a line end also ends a control sequence and is written.
  explicit ByteConverter(MissedCode missed = {}, const CodeChart& codes = CodeChart::built_in(),
                         bool keep_lines = false);

  /// Room the output of feeding `n` bytes needs: no input byte yields more
  /// than two output bytes, and the converter may store a little past the
  /// bytes it produces.
  static constexpr std::size_t max_output(std::size_t n) { return 2 * n + 16; }
  /// Largest output that finish() can produce.
  static constexpr std::size_t max_finish_output = 2;

  /// Converts `in` and writes to `out`, which must hold at least
  /// max_output(in.size()) bytes; returns the number of bytes written.
  std::size_t feed(std::span<const unsigned char> in, unsigned char* out);

  /// True when the converter is where a fresh one starts: outside any
  /// sequence or escape. Input that follows then converts as it would from
  /// the start of a file.
  [[nodiscard]] bool at_rest() const { return escapes_.state() == EscapeMachine::State::outside; }

  /// Replaces the callback for missed codes.
  void set_missed(MissedCode missed) { missed_ = std::move(missed); }
  /// Replaces the callback for swallowed text.
  void set_swallowed(Swallowed swallowed) { swallowed_ = std::move(swallowed); }

  /// Where the input fed so far began, counted in bytes of the whole input:
  /// a converter that takes over in the middle of a file is told so.
  void set_position(std::uint64_t position) { fed_ = position; }

  /// During the missed-code callback: the position in the input of the
  /// escape character that began the code.
  [[nodiscard]] std::uint64_t missed_code_position() const { return code_at_; }
  /// During either callback: the input position it concerns, for swallowed
  /// text the position where its sequence ended.
  [[nodiscard]] std::uint64_t notice_position() const { return notice_at_; }

  /// Ends the input: resolves a character-code escape still being read.
  /// `out` must hold max_finish_output bytes; returns the bytes written.
  std::size_t finish(unsigned char* out);

 private:
  unsigned char* resolve_code(int code, unsigned char* out);
  void tell_swallowed();

  MissedCode missed_;
  Swallowed swallowed_;
  const CodeChart* codes_;
  EscapeMachine escapes_;
  std::uint64_t fed_ = 0;      // position of the first byte of the current feed
  std::uint64_t code_at_ = 0;  // position of the current code escape's escape character
  std::uint64_t notice_at_ = 0;
};

}  // namespace kelsor
