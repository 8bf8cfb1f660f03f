/// The escape state machine of the markup, one for both converters: what
/// follows an escape character, a control sequence read a unit at a time, and
/// a character-code escape with its field. A converter handles plain text
/// itself (outside) and steps this machine through everything else; it reads
/// the units (bytes, or whole characters) and acts on what each step says.
///
/// The machine also tells text a control sequence swallowed. For that, a
/// control sequence runs from an escape character that does not make a
/// literal escape to the unit that ends it: '.' or '{' (dropped with it), the
/// next escape character (which starts a new one), a line end under
/// keep_lines (written), or the end of the input; a character-code escape is
/// a sequence whose first units are the code (the character, or its lead byte
/// alone, the separator, the field and a third digit taken). A sequence is
/// told when it drops a line end (CR or LF; a CR LF counts once; one in the
/// code's separator or field counts too), or when the end of the input ends
/// it after it dropped a unit besides its escape character and its code: so
/// "\bf" at the end is told, a '\' as the last byte is not, nor "\字=15" at
/// the end, and "\par." or "\bf{" never are. It is told once, where it ends:
/// its bytes run from its escape character up to the position it ended at
/// (after the '.' or '{'; at the escape character, the line end or the end of
/// the input that ended it).
#pragma once

#include <cstdint>
#include <limits>

#include "text/escape_grammar.h"
#include "text/notice.h"
#include "text/rules.h"

namespace kelsor {

class EscapeMachine {
 public:
  /// With `keep_lines`, a line end met in a sequence (but in a code's
  /// separator or field) ends it, and the step says to write it.
  explicit EscapeMachine(bool keep_lines = false) : keep_lines_(keep_lines) {}

  enum class State : std::uint8_t {
    outside,         // plain text, which the converter handles
    after_escape,    // the unit after '\'
    in_sequence,     // a control sequence, up to '.' or '{'
    code_trail,      // bytes only: after '\' and the code lead, expecting the code trail
    code_separator,  // the unit between the character and its code
    code_field0,     // code field, nothing read yet
    code_field1,     // code field, one unit read
    code_lookahead,  // a third digit may follow
  };

  /// What a step made of its unit.
  enum class Step : std::uint8_t {
    none,        // nothing to write
    literal,     // a literal escape: the unit is written as it is
    escape,      // an escape character inside a sequence: an escape starts here
    code_start,  // a character-code escape starts at the escape character before
    code,        // the code is read (code()) and the unit was part of it
    code_again,  // the code is read, the unit was not part of it: step it again
    line_end,    // keep_lines: the unit, a line end, ended the sequence; it is written as outside
  };

  /// A sequence to tell: its notice, and the input position it ended at.
  struct Swallowed {
    TextNotice notice;
    std::uint64_t end;
  };

  [[nodiscard]] State state() const { return state_; }
  /// Outside: the converter met an escape character at input position `at`.
  void enter_escape(std::uint64_t at) {
    state_ = State::after_escape;
    begin(at);
  }
  /// Outside: a kernel wrote the code of a sequence whose escape character
  /// is at `at`, and the sequence goes on; `text`: it dropped units besides
  /// its code already.
  void enter_sequence(std::uint64_t at, bool text) {
    state_ = State::in_sequence;
    begin(at);
    text_ = text;
  }
  /// In a sequence: the converter passed units that neither end it nor are
  /// line ends, by a faster scan than steps.
  void passed_text() { text_ = true; }

  /// Takes one unit, at input position `at`, in any state but outside. `b` is
  /// the unit as the markup sees it: an ASCII character, a byte of GB2312 read
  /// byte by byte, or 0x80 for any other character, which is no markup and no
  /// digit; `code_character` says the unit is the character of a
  /// character-code escape read whole. Always inlined, with the converter's
  /// handling of the step: left to itself clang calls both for every unit of
  /// markup, which measured 7% slower on checked GB2312.
  [[gnu::always_inline]] Step step(unsigned char b, bool code_character, std::uint64_t at) {
    if (b == '\r' || b == '\n') [[unlikely]] {
      if (line_end_ends_sequence(b, at)) return Step::line_end;
    }
    switch (state_) {
      case State::outside:  // the converter's own
        return Step::none;
      case State::after_escape:
        if (grammar::is_literal_escape(b)) {
          state_ = State::outside;
          return Step::literal;
        }
        if (code_character || b == grammar::code_lead) {
          state_ = code_character ? State::code_separator : State::code_trail;
          return Step::code_start;
        }
        state_ = State::in_sequence;
        text_ = true;
        return Step::none;
      case State::in_sequence:
        if (b == grammar::escape) {
          if (dropped_lines_ > 0) tell(at, false);
          state_ = State::after_escape;
          begin(at);
          return Step::escape;
        }
        if (grammar::ends_sequence(b)) {
          state_ = State::outside;
          if (dropped_lines_ > 0) tell(at + 1, false);
        } else {
          text_ = true;
        }
        return Step::none;
      case State::code_trail:
        if (b == grammar::code_trail) {
          state_ = State::code_separator;
        } else {
          state_ = State::in_sequence;
          text_ = true;
        }
        return Step::none;
      case State::code_separator:
        field_length_ = 0;  // the separator is dropped
        state_ = State::code_field0;
        return Step::none;
      case State::code_field0:
        field_[0] = b;
        field_length_ = 1;
        // The field stops after a newline, which stays in it.
        if (b == '\n') {
          code_ = rules::code_field_value(field_, field_length_);
          state_ = State::code_lookahead;
        } else {
          state_ = State::code_field1;
        }
        return Step::none;
      case State::code_field1:
        field_[1] = b;
        field_length_ = 2;
        code_ = rules::code_field_value(field_, field_length_);
        state_ = State::code_lookahead;
        return Step::none;
      case State::code_lookahead:
        break;
    }
    // A third digit is taken only after a positive field; any other unit is
    // left for the sequence, which drops it or ends on it.
    state_ = State::in_sequence;
    if (rules::is_digit(b) && code_ > 0) {
      code_ = code_ * 10 + (b - '0');
      return Step::code;
    }
    return Step::code_again;
  }

  /// The code of the character-code escape last read.
  [[nodiscard]] int code() const { return code_; }
  /// The input position of the current escape's escape character.
  [[nodiscard]] std::uint64_t sequence_at() const { return sequence_at_; }

  /// Whether the last step or finish() ended a sequence to tell, which
  /// take_swallowed() then gives.
  [[nodiscard]] bool has_swallowed() const { return has_swallowed_; }
  Swallowed take_swallowed() {
    has_swallowed_ = false;
    return swallowed_;
  }

  /// Ends the input, `at` its length: true when a character-code escape was
  /// being read with its field, whose code() is then to be written. The
  /// machine is outside after it; an unfinished sequence just ends, and is
  /// told when it dropped a line end or text.
  bool finish(std::uint64_t at) {
    if (state_ == State::code_field1) code_ = rules::code_field_value(field_, field_length_);
    const bool pending = state_ == State::code_field1 || state_ == State::code_lookahead;
    if (state_ != State::outside && (dropped_lines_ > 0 || text_)) tell(at, true);
    state_ = State::outside;
    return pending;
  }

 private:
  // A line end met in any state but outside: under keep_lines it ends the
  // sequence (true), but in the code's separator and field, which read as
  // always; otherwise it is counted when it is dropped. A lookahead is not
  // yet the sequence's: it is stepped again.
  bool line_end_ends_sequence(unsigned char b, std::uint64_t at) {
    if (state_ == State::code_lookahead) return false;
    if (keep_lines_ && (state_ == State::after_escape || state_ == State::in_sequence || state_ == State::code_trail)) {
      state_ = State::outside;
      if (dropped_lines_ > 0) tell(at, false);
      return true;
    }
    // The LF of a CR LF ends no line of its own.
    if (b == '\r' || at != cr_end_) {
      ++dropped_lines_;
      if (state_ == State::code_separator || state_ == State::code_field0 || state_ == State::code_field1)
        ++lines_in_code_;
    }
    if (b == '\r') cr_end_ = at + 1;
    return false;
  }

  void begin(std::uint64_t at) {
    sequence_at_ = at;
    dropped_lines_ = 0;
    lines_in_code_ = 0;
    text_ = false;
  }

  void tell(std::uint64_t end, bool at_input_end) {
    swallowed_ = {{.kind = TextNotice::Kind::swallowed,
                   .value = at_input_end ? 1 : 0,
                   .bytes = end - sequence_at_,
                   .lines = dropped_lines_,
                   .lines_in_code = lines_in_code_},
                  end};
    has_swallowed_ = true;
  }

  State state_ = State::outside;
  bool keep_lines_;
  bool text_ = false;  // the sequence dropped a unit besides its escape character and code
  bool has_swallowed_ = false;
  unsigned char field_[2] = {0, 0};
  int field_length_ = 0;
  int code_ = 0;
  std::uint64_t sequence_at_ = 0;
  std::uint64_t dropped_lines_ = 0;
  std::uint64_t lines_in_code_ = 0;  // of dropped_lines_, those in a code's separator or field
  std::uint64_t cr_end_ = std::numeric_limits<std::uint64_t>::max();  // just after the last CR dropped
  Swallowed swallowed_{};
};

}  // namespace kelsor
