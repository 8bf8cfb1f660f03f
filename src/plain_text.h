/// The two hot loops of the converter: plain text outside a control sequence,
/// and the silent scan through one. A vector kernel is used where the
/// processor has one; the portable loop gives the same bytes.
#pragma once

namespace kelsor::plain_text {

/// After an escape character, 0xD7 (the first byte of the GB2312 character
/// for "character") starts a character-code escape.
inline constexpr unsigned char code_lead = 0xD7;

/// The bytes that an escape character turns into themselves.
constexpr bool is_literal_escape(unsigned char c) { return c == '\\' || c == '{' || c == '}' || c == '%' || c == '|'; }

/// Where a run of text stopped.
struct Stop {
  const unsigned char* p;
  /// True when the input ended inside a control sequence (`p` is then the end).
  bool in_sequence;
};

/// Converts from `p`, outside a control sequence, through plain text,
/// literal escapes and control sequences, up to the end of the input or to
/// an escape character whose next byte is 0xD7 or not yet given, which the
/// caller's state machine takes over (`p` then points at the '\'). `out`
/// advances by at most two bytes per input byte and may be written up to
/// that bound.
Stop convert(const unsigned char* p, const unsigned char* end, unsigned char*& out);

/// The portable loop behind convert(), for checking the vector kernel.
Stop convert_portable(const unsigned char* p, const unsigned char* end, unsigned char*& out);

/// True when convert() uses the vector kernel on this processor.
bool vector_kernel_in_use();

/// The first '.', '{' or '\' at or after `p`, or `end`.
const unsigned char* find_sequence_end(const unsigned char* p, const unsigned char* end);

}  // namespace kelsor::plain_text
