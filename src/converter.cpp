#include "converter.h"

#include <array>
#include <cstring>

namespace kelsor {
namespace {

// What one byte outside a control sequence becomes, packed as
// first byte | second byte << 8 | length << 16, so that the copy loop can
// store two bytes unconditionally and advance by the length.
constexpr std::uint32_t pack(unsigned b0, unsigned b1, unsigned len) {
  return b0 | (b1 << 8) | (len << 16);
}

constexpr bool in_full_width_map(unsigned c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  for (char m : {'!', '#', '$', '%', '(', ')', '+', ',', '/', ':', ';', '<', '=', '>', '?', '[', ']'}) {
    if (c == static_cast<unsigned char>(m)) return true;
  }
  return false;
}

constexpr std::array<std::uint32_t, 256> make_plain_table() {
  std::array<std::uint32_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c == '}') {
      t[c] = pack(0, 0, 0);  // closing braces are always removed
    } else if (c == '|') {
      t[c] = pack('\t', 0, 1);
    } else if (c == ' ') {
      t[c] = pack(' ', ' ', 2);  // a space is as wide as half a full-width character
    } else if (c == '-') {
      t[c] = pack(0xA1, 0xAA, 2);
    } else if (c == '.') {
      t[c] = pack(0xA1, 0xA4, 2);
    } else if (in_full_width_map(c)) {
      t[c] = pack(0xA3, c + 0x80, 2);
    } else {
      t[c] = pack(c, 0, 1);
    }
  }
  return t;
}

constexpr auto plain_table = make_plain_table();

// Bytes that end the silent scan through a control sequence.
constexpr std::array<bool, 256> make_sequence_stop() {
  std::array<bool, 256> t{};
  t['.'] = t['{'] = t['\\'] = true;
  return t;
}

constexpr auto sequence_stop = make_sequence_stop();

constexpr unsigned char escape_char = '\\';
constexpr unsigned char code_lead = 0xD7;   // first byte of the GB2312 character for "character"
constexpr unsigned char code_trail = 0xD6;  // its second byte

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

constexpr bool is_literal_escape(unsigned char c) {
  return c == '\\' || c == '{' || c == '}' || c == '%' || c == '|';
}

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool is_c_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Plain text up to `end`, which holds no escape character.
unsigned char* convert_plain(const unsigned char* p, const unsigned char* end, unsigned char* out) {
  for (; p != end; ++p) {
    const std::uint32_t e = plain_table[*p];
    out[0] = static_cast<unsigned char>(e);
    out[1] = static_cast<unsigned char>(e >> 8);
    out += e >> 16;
  }
  return out;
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
        const auto* esc = static_cast<const unsigned char*>(std::memchr(p, escape_char, static_cast<std::size_t>(end - p)));
        const unsigned char* stop = esc ? esc : end;
        out = convert_plain(p, stop, out);
        p = stop;
        if (p != end) {
          ++p;
          state_ = State::after_escape;
        }
        break;
      }
      case State::after_escape: {
        const unsigned char c = *p++;
        if (is_literal_escape(c)) {
          *out++ = c;
          state_ = State::outside;
        } else if (c == code_lead) {
          state_ = State::code_d6;
        } else {
          state_ = State::in_sequence;
        }
        break;
      }
      case State::in_sequence: {
        while (p != end && !sequence_stop[*p]) ++p;
        if (p != end) state_ = (*p++ == escape_char) ? State::after_escape : State::outside;
        break;
      }
      case State::code_d6:
        state_ = (*p++ == code_trail) ? State::code_separator : State::in_sequence;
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
  return static_cast<std::size_t>(out - out_begin);
}

std::size_t Converter::finish(unsigned char* const out_begin) {
  unsigned char* out = out_begin;
  switch (state_) {
    case State::code_field1:
    case State::code_lookahead:
      if (state_ == State::code_field1) code_ = field_value();
      out = resolve_code(code_, out);
      break;
    default:
      break;  // nothing is pending: an unfinished sequence just ends
  }
  state_ = State::outside;
  return static_cast<std::size_t>(out - out_begin);
}

}  // namespace kelsor
