/// The character converter: the conversion for the encodings beyond the
/// classic one. GBK and UTF-8 are read as characters, GB2312 byte by byte
/// but checked; the output is GB2312 or UTF-8, line ends kept or made LF or
/// CR LF. Its markup is the byte converter's: the same escape machine and the
/// same rules, fed characters, so a GBK trail byte or a UTF-8 continuation
/// byte is never markup; codes are written by the encodings' table, in UTF-8
/// any character it holds. Like the byte converter it is fed blocks in any cuts
/// (a character may be cut anywhere) and told when the input ends; what it
/// meets besides the text it reports as notices, text a control sequence
/// swallowed among them (see escape_machine.h); with keep_lines a line end
/// ends a control sequence and is written as it is outside.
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

class CharacterConverter {
 public:
  using Report = std::function<void(TextNotice)>;

  explicit CharacterConverter(const Encodings& encodings, Report report = {});

  /// Room the output of feeding `n` bytes needs: an input byte gives at most
  /// three output bytes, and a character cut at the last feed's end a few.
  static constexpr std::size_t max_output(std::size_t n) { return 3 * n + 16; }
  static constexpr std::size_t max_finish_output = 16;

  std::size_t feed(std::span<const unsigned char> in, unsigned char* out);
  std::size_t finish(unsigned char* out);

  /// True when input that follows converts as it would from a fresh start.
  [[nodiscard]] bool at_rest() const {
    return escapes_.state() == EscapeMachine::State::outside && stash_length_ == 0 && lead_ == 0 && !after_cr_;
  }

  void set_report(Report report) { report_ = std::move(report); }
  void set_position(std::uint64_t position) { fed_ = position; }
  /// During a report: the input position it concerns; for text a control
  /// sequence swallowed, the position where the sequence ended.
  [[nodiscard]] std::uint64_t notice_position() const { return notice_at_; }
  /// The invalid bytes met since the last call.
  std::uint64_t take_invalid_count() { return std::exchange(invalid_count_, 0); }

 private:
  enum class Kind : std::uint8_t { ascii, character, invalid };
  struct Unit {
    std::uint32_t value;  // the byte; a GBK pair as lead << 8 | trail; a code point
    std::uint8_t length;  // in bytes
    Kind kind;
  };
  // A GB2312 byte's place in a checked pair.
  enum class Role : std::uint8_t { ascii, lead, trail, invalid_trail, invalid, unchecked };

  template <InputEncoding from, OutputEncoding to>
  std::size_t feed_as(std::span<const unsigned char> in, unsigned char* out);
  template <InputEncoding from, OutputEncoding to>
  std::size_t finish_as(unsigned char* out);
  template <InputEncoding from, OutputEncoding to>
  const unsigned char* run_plain(const unsigned char* p, const unsigned char* end, unsigned char*& out) const;
  template <OutputEncoding to>
  unsigned char* take_byte(unsigned char b, std::uint64_t at, unsigned char* out);
  template <InputEncoding from, OutputEncoding to>
  unsigned char* take_unit(const Unit& u, std::uint64_t at, unsigned char* out);
  template <OutputEncoding to>
  unsigned char* outside_ascii(unsigned char c, std::uint64_t at, unsigned char* out);
  template <OutputEncoding to>
  unsigned char* resolve_code(unsigned char* out);
  // A unit of markup through the escape machine; false when it is to be
  // stepped again. Always inlined, as EscapeMachine::step() is.
  template <OutputEncoding to>
  [[gnu::always_inline]] inline bool escape_step(unsigned char b, bool code_character, std::uint64_t at,
                                                 unsigned char*& out);

  void note(TextNotice::Kind kind, std::int32_t value, std::uint64_t at);
  void tell_swallowed();
  void count_invalid(std::uint64_t at, unsigned n);

  Encodings encodings_;
  const CodeChart* codes_;  // the encodings' table, or the built-in one
  bool checks_input_;       // asked for every byte, so decided once
  Report report_;
  EscapeMachine escapes_;
  std::uint64_t fed_ = 0;  // position of the first byte of the current feed
  std::uint64_t code_at_ = 0;
  std::uint64_t notice_at_ = 0;
  // The start of a character cut at the end of the last feed.
  unsigned char stash_[4] = {0, 0, 0, 0};
  std::uint8_t stash_length_ = 0;
  // Checked GB2312: a lead byte waiting for its trail, and whether it is
  // text to write (outside any sequence).
  unsigned char lead_ = 0;
  bool lead_written_ = false;
  std::uint64_t lead_at_ = 0;
  bool after_cr_ = false;  // the last line end written came from a CR
  std::uint64_t invalid_count_ = 0;
};

}  // namespace kelsor
