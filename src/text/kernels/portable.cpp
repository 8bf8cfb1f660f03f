// The portable kernel: the byte table between escape characters, found by
// memchr, and the markup a byte at a time; the character converter's plain
// text by its table loop. It runs anywhere and is the
// reference the vector kernels are checked against.
#include <cstring>
#include <optional>

#include "text/escape_grammar.h"
#include "text/kernels/implementations.h"
#include "text/kernels/shared.h"

namespace kelsor::plain_text::portable {
namespace {

using shared::byte_table;
using shared::first_byte;
using shared::length;
using shared::second_byte;
using shared::take_code;

inline void convert_bytes(const unsigned char* p, const unsigned char* end, unsigned char*& out) {
  unsigned char* o = out;
  for (; p != end; ++p) {
    const std::uint32_t e = byte_table[*p];
    o[0] = static_cast<unsigned char>(first_byte(e));
    o[1] = static_cast<unsigned char>(second_byte(e));
    o += length(e);
  }
  out = o;
}

enum class Escape { leave, literal, sequence, code_sequence };

// At `p` (the end, or an escape character): a literal escape is written and
// passed; the first byte of a control sequence, or a whole character-code
// escape that take_code() resolves, is passed; anything else, a line end
// after the escape character too, is left to the caller.
inline Escape take_escape(const unsigned char*& p, const unsigned char* end, unsigned char*& out,
                          const CodeChart& codes) {
  if (end - p < 2) return Escape::leave;
  const unsigned char c = p[1];
  if (c == grammar::code_lead) {
    const unsigned char* const next = take_code(p, end, out, codes);
    if (next == nullptr) return Escape::leave;
    const bool code = p[2] == grammar::code_trail;
    p = next;
    return code ? Escape::code_sequence : Escape::sequence;
  }
  if (shared::is_line_end(c)) return Escape::leave;
  p += 2;
  if (grammar::is_literal_escape(c)) {
    *out++ = c;
    return Escape::literal;
  }
  return Escape::sequence;
}

// At an escape character (or the end): passes literal escapes and whole
// control sequences, as many as follow each other. Returns where the run
// ends when it ends here; nothing when plain text follows at `p`. A sequence
// that meets a line end or the end of the input is left at its escape
// character, or, once its code is written, where it meets them.
inline std::optional<Stop> pass_escapes(const unsigned char*& p, const unsigned char* end, unsigned char*& out,
                                        const CodeChart& codes) {
  for (;;) {
    const unsigned char* const escape = p;
    const Escape e = take_escape(p, end, out, codes);
    if (e == Escape::leave) return Stop{p, false};
    if (e == Escape::literal) return std::nullopt;
    const unsigned char* const text = p;
    p = shared::find_sequence_end_portable(p, end);
    if (p == end || shared::is_line_end(*p)) {
      if (e == Escape::sequence) return Stop{escape, false};
      return Stop{p, true, escape, p != text};
    }
    if (*p != grammar::escape) {
      ++p;  // the byte that ends the sequence is dropped with it
      return std::nullopt;
    }
  }
}

// The table loop between escape characters.
Stop convert_by_table(const unsigned char* p, const unsigned char* end, unsigned char*& out, const CodeChart& codes) {
  for (;;) {
    const auto* esc =
        static_cast<const unsigned char*>(std::memchr(p, grammar::escape, static_cast<std::size_t>(end - p)));
    const unsigned char* stop = esc ? esc : end;
    convert_bytes(p, stop, out);
    p = stop;
    if (const auto stop = pass_escapes(p, end, out, codes)) return *stop;
  }
}

}  // namespace

bool supported() { return true; }

Stop convert(const unsigned char* p, const unsigned char* end, unsigned char*& out, const CodeChart& codes) {
  return convert_by_table(p, end, out, codes);
}

const unsigned char* find_sequence_end(const unsigned char* p, const unsigned char* end) {
  return shared::find_sequence_end_portable(p, end);
}

const unsigned char* characters(const unsigned char* p, const unsigned char* end, unsigned char*& out,
                                CharacterRun run) {
  return characters_by_table(p, end, out, run);
}

}  // namespace kelsor::plain_text::portable
