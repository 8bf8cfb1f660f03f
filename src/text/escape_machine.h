/// The escape state machine of the markup, one for both converters: what
/// follows an escape character, a control sequence read a unit at a time, and
/// a character-code escape with its field. A converter handles plain text
/// itself (outside) and steps this machine through everything else; it reads
/// the units (bytes, or whole characters) and acts on what each step says.
#pragma once

#include <cstdint>

#include "text/escape_grammar.h"
#include "text/rules.h"

namespace kelsor {

class EscapeMachine {
 public:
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
  };

  [[nodiscard]] State state() const { return state_; }
  /// Outside: the converter met an escape character.
  void enter_escape() { state_ = State::after_escape; }
  /// Outside: the converter met the start of a control sequence.
  void enter_sequence() { state_ = State::in_sequence; }
  /// In a sequence: the converter found its end (`escape`: an escape
  /// character that starts anew) by a faster scan than steps.
  void leave_sequence(bool escape) { state_ = escape ? State::after_escape : State::outside; }

  /// Takes one unit in any state but outside. `b` is the unit as the markup
  /// sees it: an ASCII character, a byte of GB2312 read byte by byte, or
  /// 0x80 for any other character, which is no markup and no digit;
  /// `code_character` says the unit is the character of a character-code
  /// escape read whole. Always inlined, with the converter's handling of
  /// the step: left to itself clang calls both for every unit of markup,
  /// which measured 7% slower on checked GB2312.
  [[gnu::always_inline]] Step step(unsigned char b, bool code_character) {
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
        return Step::none;
      case State::in_sequence:
        if (b == grammar::escape) {
          state_ = State::after_escape;
          return Step::escape;
        }
        if (grammar::ends_sequence(b)) state_ = State::outside;
        return Step::none;
      case State::code_trail:
        state_ = b == grammar::code_trail ? State::code_separator : State::in_sequence;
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

  /// Ends the input: true when a character-code escape was being read with
  /// its field, whose code() is then to be written. The machine is outside
  /// after it; an unfinished sequence just ends.
  bool finish() {
    if (state_ == State::code_field1) code_ = rules::code_field_value(field_, field_length_);
    const bool pending = state_ == State::code_field1 || state_ == State::code_lookahead;
    state_ = State::outside;
    return pending;
  }

 private:
  State state_ = State::outside;
  unsigned char field_[2] = {0, 0};
  int field_length_ = 0;
  int code_ = 0;
};

}  // namespace kelsor
