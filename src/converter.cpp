#include "converter.h"

#include "escape_grammar.h"
#include "plain_text.h"

namespace kelsor {
namespace {

struct CodeEntry {
  int code;
  unsigned char b0, b1;
};

constexpr CodeEntry code_table[] = {
    {15, 0xB7, 0xA2}, {20, 0xB8, 0xC9}, {27, 0xBB, 0xD8}, {35, 0xBE, 0xED}, {40, 0xC0, 0xEF},
    {58, 0xCB, 0xC9}, {66, 0xCF, 0xB5}, {77, 0xB4, 0xEB}, {78, 0xD4, 0xE0}, {94, 0xB2, 0xC9},
    {95, 0xC9, 0xED}, {97, 0xD7, 0xBC}, {98, 0xD3, 0xE0},
};

constexpr unsigned char white_square[2] = {0xA1, 0xF5};

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool is_c_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

Converter::Converter(MissedCode missed) : missed_(std::move(missed)) {}

int Converter::field_value() const {
  // The field is read as a C string: a NUL byte ends it.
  int i = 0;
  while (i < field_len_ && is_c_space(field_[i])) ++i;
  bool negative = false;
  if (i < field_len_ && (field_[i] == '+' || field_[i] == '-')) {
    negative = field_[i] == '-';
    ++i;
  }
  int value = 0;
  for (; i < field_len_ && is_digit(field_[i]); ++i) value = value * 10 + (field_[i] - '0');
  return negative ? -value : value;
}

unsigned char* Converter::resolve_code(int code, unsigned char* out) {
  if (code == 0) return out;
  for (const CodeEntry& e : code_table) {
    if (e.code == code) {
      *out++ = e.b0;
      *out++ = e.b1;
      return out;
    }
  }
  if (missed_) missed_(code);
  *out++ = white_square[0];
  *out++ = white_square[1];
  return out;
}

std::size_t Converter::feed(std::span<const unsigned char> in, unsigned char* const out_begin) {
  const unsigned char* p = in.data();
  const unsigned char* const end = p + in.size();
  unsigned char* out = out_begin;

  while (p != end) {
    switch (state_) {
      case State::outside: {
        // The common road: plain text, literal escapes and whole control
        // sequences go by in one call.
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
        if (is_digit(c) && code_ > 0) {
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

std::size_t Converter::finish(unsigned char* const out_begin) {
  unsigned char* out = out_begin;
  // Only a code with a field read is pending; an unfinished sequence just ends.
  if (state_ == State::code_field1) code_ = field_value();
  if (state_ == State::code_field1 || state_ == State::code_lookahead) out = resolve_code(code_, out);
  state_ = State::outside;
  return static_cast<std::size_t>(out - out_begin);
}

}  // namespace kelsor
