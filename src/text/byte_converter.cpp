#include "text/byte_converter.h"

#include "text/escape_grammar.h"
#include "text/kernels/kernel.h"
#include "text/rules.h"

namespace kelsor {
ByteConverter::ByteConverter(MissedCode missed) : missed_(std::move(missed)) {}

// The kernels resolve the codes they meet by the same table and the same
// reading of the field.
int ByteConverter::field_value() const { return rules::code_field_value(field_, field_len_); }

unsigned char* ByteConverter::resolve_code(int code, unsigned char* out) {
  if (code == 0) return out;
  std::uint16_t pair = rules::code_pair(code);
  if (pair == 0) {
    if (missed_) missed_(code);
    pair = rules::white_square;
  }
  *out++ = static_cast<unsigned char>(pair >> 8);
  *out++ = static_cast<unsigned char>(pair & 0xFF);
  return out;
}

std::size_t ByteConverter::feed(std::span<const unsigned char> in, unsigned char* const out_begin) {
  const unsigned char* p = in.data();
  const unsigned char* const end = p + in.size();
  unsigned char* out = out_begin;

  while (p != end) {
    switch (state_) {
      case State::outside: {
        // The common road: plain text, literal escapes, whole control
        // sequences and the codes the table has go by in one call.
        const plain_text::Stop stop = plain_text::convert(p, end, out);
        p = stop.p;
        if (stop.in_sequence) {
          state_ = State::in_sequence;
        } else if (p != end) {
          ++p;
          state_ = State::after_escape;
        }
        break;
      }
      case State::after_escape: {
        const unsigned char c = *p++;
        if (grammar::is_literal_escape(c)) {
          *out++ = c;
          state_ = State::outside;
        } else if (c == grammar::code_lead) {
          // The escape character stood just before, maybe in an earlier feed.
          code_at_ = fed_ + static_cast<std::uint64_t>(p - in.data()) - 2;
          state_ = State::code_d6;
        } else {
          state_ = State::in_sequence;
        }
        break;
      }
      case State::in_sequence:
        p = plain_text::find_sequence_end(p, end);
        if (p != end) state_ = (*p++ == grammar::escape) ? State::after_escape : State::outside;
        break;
      case State::code_d6:
        state_ = (*p++ == grammar::code_trail) ? State::code_separator : State::in_sequence;
        break;
      case State::code_separator:
        ++p;  // the separator between the character and its code is dropped
        field_len_ = 0;
        state_ = State::code_field0;
        break;
      case State::code_field0: {
        const unsigned char c = *p++;
        field_[0] = c;
        field_len_ = 1;
        // The field stops after a newline, which stays in it.
        if (c == '\n') {
          code_ = field_value();
          state_ = State::code_lookahead;
        } else {
          state_ = State::code_field1;
        }
        break;
      }
      case State::code_field1:
        field_[1] = *p++;
        field_len_ = 2;
        code_ = field_value();
        state_ = State::code_lookahead;
        break;
      case State::code_lookahead: {
        // A third digit is taken only after a positive field; any other
        // byte is left for the sequence, which drops it or ends on it.
        const unsigned char c = *p;
        if (rules::is_digit(c) && code_ > 0) {
          code_ = code_ * 10 + (c - '0');
          ++p;
        }
        out = resolve_code(code_, out);
        state_ = State::in_sequence;
        break;
      }
    }
  }
  fed_ += in.size();
  return static_cast<std::size_t>(out - out_begin);
}

std::size_t ByteConverter::finish(unsigned char* const out_begin) {
  unsigned char* out = out_begin;
  // Only a code with a field read is pending; an unfinished sequence just ends.
  if (state_ == State::code_field1) code_ = field_value();
  if (state_ == State::code_field1 || state_ == State::code_lookahead) out = resolve_code(code_, out);
  state_ = State::outside;
  return static_cast<std::size_t>(out - out_begin);
}

}  // namespace kelsor
