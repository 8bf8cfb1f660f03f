/// The escape grammar of the markup, in one place: the escape character, the
/// character-code escape, the literal escapes and the bytes that end a control
/// sequence. The state machine and the kernels both read it from here, so
/// they cannot come to disagree about what a byte after '\' means.
#pragma once

namespace kelsor::grammar {

/// Starts every escape: a literal escape, a control sequence or a
/// character-code escape.
inline constexpr unsigned char escape = '\\';

/// After the escape character, the GB2312 character for "character"
/// (0xD7 0xD6) starts a character-code escape.
inline constexpr unsigned char code_lead = 0xD7;
inline constexpr unsigned char code_trail = 0xD6;

/// End a control sequence, and are dropped with it. The opening brace is also
/// a literal escape.
inline constexpr unsigned char sequence_dot = '.';
inline constexpr unsigned char open_brace = '{';

/// Always dropped outside a control sequence; after the escape character it
/// stands for itself.
inline constexpr unsigned char closing_brace = '}';

/// The bytes that the escape character turns into themselves; the escape ends
/// with them.
constexpr bool is_literal_escape(unsigned char c) {
  return c == escape || c == open_brace || c == closing_brace || c == '%' || c == '|';
}

/// The bytes that end a control sequence.
constexpr bool ends_sequence(unsigned char c) { return c == sequence_dot || c == open_brace; }

}  // namespace kelsor::grammar
