#include "text/character_converter.h"

#include <algorithm>
#include <cstring>

#include "text/escape_grammar.h"
#include "text/gb_tables.h"
#include "text/kernels/characters.h"
#include "text/kernels/kernel.h"
#include "text/rules.h"

namespace kelsor {
namespace {

// The character that starts a character-code escape, as a GB pair and as
// the code point of that pair.
constexpr std::uint32_t zi_gb = std::uint32_t{grammar::code_lead} << 8 | grammar::code_trail;
constexpr std::uint32_t zi_code_point = 0x5B57;  // 字
constexpr std::uint32_t byte_order_mark = 0xFEFF;

constexpr unsigned char* put_utf8(std::uint32_t cp, unsigned char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
    *out++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
    *out++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// A GB2312 lead or trail byte, of a pair GB2312 defines or not.
constexpr bool is_pair_byte(unsigned char b) { return b >= 0xA1 && b <= 0xFE; }

// A GB pair the converter itself writes (always a character).
template <OutputEncoding to>
inline unsigned char* put_pair(std::uint32_t pair, unsigned char* out) {
  const auto lead = static_cast<unsigned char>(pair >> 8);
  const auto trail = static_cast<unsigned char>(pair & 0xFF);
  if constexpr (to == OutputEncoding::gb2312) {
    out[0] = lead;
    out[1] = trail;
    return out + 2;
  } else {
    return put_utf8(gb::gbk_to_unicode(lead, trail), out);
  }
}

template <OutputEncoding to>
inline unsigned char* put_invalid(const unsigned char* bytes, unsigned n, unsigned char* out) {
  for (unsigned i = 0; i < n; ++i) {
    if constexpr (to == OutputEncoding::gb2312) {
      *out++ = bytes[i];
    } else {
      out = put_utf8(0xFFFD, out);
    }
  }
  return out;
}

// The length of the character at p, or 0 when the input ends before it is
// whole (and could still become one). At the end of input nothing is
// awaited: a cut character's lead byte is invalid.
template <InputEncoding from>
inline unsigned decode(const unsigned char* p, const unsigned char* end, bool at_end, std::uint32_t& value,
                       bool& valid) {
  const unsigned b = p[0];
  valid = true;
  value = b;
  if (b < 0x80) return 1;
  if constexpr (from == InputEncoding::gbk) {
    if (!gb::is_gbk_lead(static_cast<unsigned char>(b))) {
      valid = false;
      return 1;
    }
    if (end - p < 2) {
      valid = false;
      return at_end ? 1 : 0;
    }
    const unsigned t = p[1];
    if (!gb::is_gbk_trail(static_cast<unsigned char>(t))) {
      valid = false;
      return 1;
    }
    value = b << 8 | t;
    // A pair that names no character is still taken whole, so that its
    // trail is never markup.
    valid = gb::gbk_to_unicode(static_cast<unsigned char>(b), static_cast<unsigned char>(t)) != 0;
    return 2;
  } else {
    unsigned need = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    std::uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) low = 0xA0;   // no overlong forms
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
      valid = false;
      return 1;
    }
    for (unsigned i = 1; i <= need; ++i) {
      if (p + i == end) {
        valid = false;
        return at_end ? 1 : 0;
      }
      const unsigned c = p[i];
      if (c < low || c > high) {
        valid = false;
        return 1;
      }
      low = 0x80;
      high = 0xBF;
      cp = cp << 6 | (c & 0x3F);
    }
    value = cp;
    return need + 1;
  }
}

using plain_text::CharacterTables;
using plain_text::pack_pair;
using plain_text::packed_length;

inline unsigned char* put_packed(std::uint32_t e, unsigned char* out) {
  std::memcpy(out, &e, 4);  // one store; the output has room past its bound
  return out + packed_length(e);
}

}  // namespace

// Text outside any markup, up to what needs the state machine: an escape,
// a line end to rewrite, anything invalid, cut or to be reported. Nothing
// here changes the state or reports, so it needs no positions. Pairs and
// the ASCII amid them go to the kernel in use.
template <InputEncoding from, OutputEncoding to>
const unsigned char* CharacterConverter::run_plain(const unsigned char* p, const unsigned char* const end,
                                                   unsigned char*& out) const {
  const bool keep_line_ends = encodings_.eol == LineEnds::keep;
  constexpr bool utf8_out = to == OutputEncoding::utf8;
  if constexpr (from == InputEncoding::gbk) {
    return plain_text::characters(p, end, out, {plain_text::PairInput::gbk, utf8_out, keep_line_ends});
  } else if constexpr (from == InputEncoding::gb2312) {
    if (checks_input_) {
      return plain_text::characters(p, end, out, {plain_text::PairInput::gb2312, utf8_out, keep_line_ends});
    }
    // Unchecked: every byte from 0x80 up as it is.
    const std::uint32_t* const ascii =
        plain_text::character_tables().entries.data() + CharacterTables::ascii_at(utf8_out, keep_line_ends);
    unsigned char* o = out;
    for (; p != end; ++p) {
      const std::uint32_t e = *p < 0x80 ? ascii[*p] : *p | 1U << 24;
      if (e == plain_text::packed_stop) break;
      o = put_packed(e, o);
    }
    out = o;
    return p;
  } else {
    const std::uint32_t* const ascii =
        plain_text::character_tables().entries.data() + CharacterTables::ascii_at(utf8_out, keep_line_ends);
    unsigned char* o = out;
    while (p != end) {
      const unsigned b = *p;
      if (b < 0x80) {
        const std::uint32_t e = ascii[b];
        if (e == plain_text::packed_stop) break;
        o = put_packed(e, o);
        ++p;
        // A run of ASCII, in a loop of its own.
        while (p != end && *p < 0x80) {
          const std::uint32_t next = ascii[*p];
          if (next == plain_text::packed_stop) break;
          o = put_packed(next, o);
          ++p;
        }
        continue;
      }
      std::uint32_t cp = 0;
      bool valid = true;
      const unsigned n = decode<from>(p, end, false, cp, valid);
      if (n == 0 || !valid) break;
      if constexpr (to == OutputEncoding::utf8) {
        std::memcpy(o, p, n);
        o += n;
      } else {
        const std::uint16_t pair = gb::unicode_to_gb2312(cp);
        if (pair == 0) break;
        o = put_packed(pack_pair(pair), o);
      }
      p += n;
    }
    out = o;
    return p;
  }
}

CharacterConverter::CharacterConverter(const Encodings& encodings, Report report)
    : encodings_(encodings),
      codes_(&codes_of(encodings)),
      checks_input_(encodings.checks_input()),
      report_(std::move(report)),
      escapes_(encodings.keep_lines) {}

void CharacterConverter::note(TextNotice::Kind kind, std::int32_t value, std::uint64_t at) {
  notice_at_ = at;
  if (report_) report_(TextNotice{kind, value});
}

void CharacterConverter::tell_swallowed() {
  const EscapeMachine::Swallowed s = escapes_.take_swallowed();
  notice_at_ = s.end;
  if (report_) report_(s.notice);
}

void CharacterConverter::count_invalid(std::uint64_t at, unsigned n) {
  if (invalid_count_ == 0) note(TextNotice::Kind::invalid_input, 0, at);
  invalid_count_ += n;
}

template <OutputEncoding to>
unsigned char* CharacterConverter::resolve_code(unsigned char* out) {
  const int code = escapes_.code();
  if (code == 0) return out;
  const CodeChart::Entry& entry = codes_->read(code);
  if (entry.writes_nothing()) return out;
  // UTF-8 writes any character the table holds; GB2312 only those with a pair.
  const bool written = to == OutputEncoding::utf8 ? entry.known : entry.gb2312 != 0;
  after_cr_ = false;
  if (!written) {
    note(TextNotice::Kind::missed_code, code, code_at_);
    return put_pair<to>(rules::white_square, out);
  }
  if constexpr (to == OutputEncoding::utf8) {
    return put_utf8(entry.code_point, out);
  } else {
    return entry.put_gb2312(out);
  }
}

template <OutputEncoding to>
unsigned char* CharacterConverter::outside_ascii(unsigned char c, std::uint64_t at, unsigned char* out) {
  if (c == grammar::escape) {
    escapes_.enter_escape(at);
    return out;
  }
  if (c == '\r' || c == '\n') {
    switch (encodings_.eol) {
      case LineEnds::keep:
        *out++ = c;
        break;
      case LineEnds::lf:
      case LineEnds::crlf:
        // CR LF, a lone CR and a lone LF each make one line end.
        if (c == '\n' && after_cr_) {
          after_cr_ = false;
          break;
        }
        if (encodings_.eol == LineEnds::crlf) *out++ = '\r';
        *out++ = '\n';
        after_cr_ = c == '\r';
        break;
    }
    return out;
  }
  // As run_plain() writes it: by its table, the half that keeps line ends,
  // which are written above.
  const std::uint32_t e =
      plain_text::character_tables().entries[CharacterTables::ascii_at(to == OutputEncoding::utf8, true) + c];
  if (packed_length(e) == 0) return out;  // a dropped brace: a CR before it still pairs with an LF after
  after_cr_ = false;
  return put_packed(e, out);
}

template <OutputEncoding to>
bool CharacterConverter::escape_step(unsigned char b, bool code_character, std::uint64_t at, unsigned char*& out) {
  using Step = EscapeMachine::Step;
  switch (escapes_.step(b, code_character, at)) {
    case Step::literal:
      after_cr_ = false;
      *out++ = b;
      break;
    case Step::line_end:
      out = outside_ascii<to>(b, at, out);
      break;
    case Step::code_start:
      code_at_ = escapes_.sequence_at();
      break;
    case Step::code:
      out = resolve_code<to>(out);
      break;
    case Step::code_again:
      out = resolve_code<to>(out);
      return false;
    case Step::escape:
    case Step::none:
      break;
  }
  if (escapes_.has_swallowed()) [[unlikely]]
    tell_swallowed();
  return true;
}

template <OutputEncoding to>
unsigned char* CharacterConverter::take_byte(unsigned char b, std::uint64_t at, unsigned char* out) {
  // GB2312 read byte by byte: the markup sees bytes, exactly as the byte
  // converter does, while pairs of high bytes are checked (and, for UTF-8,
  // written) as characters.
  Role role = Role::unchecked;
  if (b < 0x80) role = Role::ascii;
  if (checks_input_) {
    if (lead_ != 0) {
      if (is_pair_byte(b)) {
        // A pair, defined or not: an undefined one is two invalid bytes, so
        // that the bytes after it are read in step.
        if (gb::is_gb2312(lead_, b)) {
          role = Role::trail;
        } else {
          count_invalid(lead_at_, 2);
          role = Role::invalid_trail;
        }
      } else {
        count_invalid(lead_at_, 1);
        if (lead_written_) {
          after_cr_ = false;
          out = put_invalid<to>(&lead_, 1, out);
        }
        lead_ = 0;
      }
    }
    if (b >= 0x80 && role != Role::trail && role != Role::invalid_trail) {
      if (is_pair_byte(b)) {
        lead_ = b;
        lead_at_ = at;
        lead_written_ = false;
        role = Role::lead;
      } else {
        count_invalid(at, 1);
        role = Role::invalid;
      }
    }
  }
  if (escapes_.state() != EscapeMachine::State::outside) {
    // A byte a code left is stepped again, in the sequence.
    while (!escape_step<to>(b, false, at, out)) {
    }
    if (role == Role::trail || role == Role::invalid_trail) lead_ = 0;
    return out;
  }
  if (b < 0x80) return outside_ascii<to>(b, at, out);
  after_cr_ = false;
  switch (role) {
    case Role::lead:
      lead_written_ = true;  // written with its trail
      return out;
    case Role::trail: {
      const std::uint32_t pair = std::uint32_t{lead_} << 8 | b;
      lead_ = 0;
      return put_pair<to>(pair, out);
    }
    case Role::invalid_trail: {
      const unsigned char pair[2] = {lead_, b};
      lead_ = 0;
      // Markup never parts a pair's bytes: its lead waited here, outside too.
      return put_invalid<to>(pair, 2, out);
    }
    case Role::invalid:
      return put_invalid<to>(&b, 1, out);
    default:
      *out++ = b;
      return out;
  }
}

template <InputEncoding from, OutputEncoding to>
unsigned char* CharacterConverter::take_unit(const Unit& u, std::uint64_t at, unsigned char* out) {
  const bool ascii = u.kind == Kind::ascii;
  if (escapes_.state() != EscapeMachine::State::outside) {
    // Characters that are not ASCII are no markup; the code's character is
    // recognised by its code point or its GBK pair.
    const auto b = static_cast<unsigned char>(ascii ? u.value : 0x80);
    const bool code_character =
        u.kind == Kind::character && u.value == (from == InputEncoding::gbk ? zi_gb : zi_code_point);
    while (!escape_step<to>(b, code_character, at, out)) {
    }
    return out;
  }
  if (ascii) return outside_ascii<to>(static_cast<unsigned char>(u.value), at, out);
  after_cr_ = false;
  if (u.kind == Kind::invalid) {
    unsigned char bytes[2] = {static_cast<unsigned char>(u.value >> 8), static_cast<unsigned char>(u.value)};
    return u.length == 2 ? put_invalid<to>(bytes, 2, out) : put_invalid<to>(bytes + 1, 1, out);
  }
  if constexpr (from == InputEncoding::gbk) {
    if constexpr (to == OutputEncoding::gb2312) {
      out[0] = static_cast<unsigned char>(u.value >> 8);
      out[1] = static_cast<unsigned char>(u.value);
      return out + 2;
    } else {
      return put_pair<to>(u.value, out);
    }
  } else {
    if constexpr (to == OutputEncoding::utf8) {
      return put_utf8(u.value, out);
    } else {
      // A byte order mark only says the file is UTF-8.
      if (u.value == byte_order_mark && at == 0) return out;
      std::uint16_t pair = gb::unicode_to_gb2312(u.value);
      if (pair == 0) {
        note(TextNotice::Kind::missing_character, static_cast<std::int32_t>(u.value), at);
        pair = rules::white_square;
      }
      return put_pair<to>(pair, out);
    }
  }
}

template <InputEncoding from, OutputEncoding to>
std::size_t CharacterConverter::feed_as(std::span<const unsigned char> in, unsigned char* const out_begin) {
  unsigned char* out = out_begin;
  const unsigned char* p = in.data();
  const unsigned char* const end = p + in.size();
  if constexpr (from == InputEncoding::gb2312) {
    while (p != end) {
      if (escapes_.state() == EscapeMachine::State::outside && lead_ == 0 && !after_cr_) {
        p = run_plain<from, to>(p, end, out);
        if (p == end) break;
      }
      out = take_byte<to>(*p, fed_ + static_cast<std::uint64_t>(p - in.data()), out);
      ++p;
    }
  } else {
    Unit u{};
    bool valid = true;
    // An empty feed (its data may be null) leaves a cut character as it is.
    if (stash_length_ > 0 && !in.empty()) {
      // The character cut at the last feed's end, completed from this one.
      unsigned char joined[8];
      const std::size_t stashed = stash_length_;
      const std::size_t added = std::min<std::size_t>(4, in.size());
      std::memcpy(joined, stash_, stashed);
      std::memcpy(joined + stashed, p, added);
      const std::uint64_t stash_at = fed_ - stashed;
      std::size_t i = 0;
      while (i < stashed) {
        const unsigned n = decode<from>(joined + i, joined + stashed + added, false, u.value, valid);
        if (n == 0) {
          // Still cut: this whole feed was too short to complete it.
          std::memmove(stash_, joined + i, stashed + added - i);
          stash_length_ = static_cast<std::uint8_t>(stashed + added - i);
          fed_ += in.size();
          return static_cast<std::size_t>(out - out_begin);
        }
        u.length = static_cast<std::uint8_t>(n);
        u.kind = !valid ? Kind::invalid : n == 1 && u.value < 0x80 ? Kind::ascii : Kind::character;
        if (!valid) {
          if (n == 2) u.value = std::uint32_t{joined[i]} << 8 | joined[i + 1];
          count_invalid(stash_at + i, n);
        }
        out = take_unit<from, to>(u, stash_at + i, out);
        i += n;
      }
      p += i - stashed;
      stash_length_ = 0;
    }
    while (p != end) {
      if (escapes_.state() == EscapeMachine::State::outside && !after_cr_) {
        p = run_plain<from, to>(p, end, out);
        if (p == end) break;
      }
      const auto at = fed_ + static_cast<std::uint64_t>(p - in.data());
      if (*p < 0x80) {
        out = take_unit<from, to>(Unit{*p, 1, Kind::ascii}, at, out);
        ++p;
        continue;
      }
      const unsigned n = decode<from>(p, end, false, u.value, valid);
      if (n == 0) {
        stash_length_ = static_cast<std::uint8_t>(end - p);
        std::memcpy(stash_, p, stash_length_);
        break;
      }
      u.length = static_cast<std::uint8_t>(n);
      u.kind = valid ? Kind::character : Kind::invalid;
      if (!valid) {
        if (n == 2) u.value = std::uint32_t{p[0]} << 8 | p[1];
        count_invalid(at, n);
      }
      out = take_unit<from, to>(u, at, out);
      p += n;
    }
  }
  fed_ += in.size();
  return static_cast<std::size_t>(out - out_begin);
}

template <InputEncoding from, OutputEncoding to>
std::size_t CharacterConverter::finish_as(unsigned char* const out_begin) {
  unsigned char* out = out_begin;
  if constexpr (from != InputEncoding::gb2312) {
    // A character cut by the end of input: its bytes are taken one by one.
    const std::uint64_t stash_at = fed_ - stash_length_;
    std::size_t i = 0;
    while (i < stash_length_) {
      Unit u{};
      bool valid = true;
      const unsigned n = decode<from>(stash_ + i, stash_ + stash_length_, true, u.value, valid);
      u.length = static_cast<std::uint8_t>(n);
      u.kind = !valid ? Kind::invalid : n == 1 && u.value < 0x80 ? Kind::ascii : Kind::character;
      if (!valid) count_invalid(stash_at + i, n);
      out = take_unit<from, to>(u, stash_at + i, out);
      i += n;
    }
    stash_length_ = 0;
  }
  if (lead_ != 0) {
    count_invalid(lead_at_, 1);
    if (lead_written_) out = put_invalid<to>(&lead_, 1, out);
    lead_ = 0;
  }
  if (escapes_.finish(fed_)) out = resolve_code<to>(out);
  if (escapes_.has_swallowed()) tell_swallowed();
  after_cr_ = false;
  return static_cast<std::size_t>(out - out_begin);
}

std::size_t CharacterConverter::feed(std::span<const unsigned char> in, unsigned char* out) {
  const bool utf8_out = encodings_.to == OutputEncoding::utf8;
  switch (encodings_.from) {
    case InputEncoding::gb2312:
      return utf8_out ? feed_as<InputEncoding::gb2312, OutputEncoding::utf8>(in, out)
                      : feed_as<InputEncoding::gb2312, OutputEncoding::gb2312>(in, out);
    case InputEncoding::gbk:
      return utf8_out ? feed_as<InputEncoding::gbk, OutputEncoding::utf8>(in, out)
                      : feed_as<InputEncoding::gbk, OutputEncoding::gb2312>(in, out);
    case InputEncoding::utf8:
      break;
  }
  return utf8_out ? feed_as<InputEncoding::utf8, OutputEncoding::utf8>(in, out)
                  : feed_as<InputEncoding::utf8, OutputEncoding::gb2312>(in, out);
}

std::size_t CharacterConverter::finish(unsigned char* out) {
  const bool utf8_out = encodings_.to == OutputEncoding::utf8;
  switch (encodings_.from) {
    case InputEncoding::gb2312:
      return utf8_out ? finish_as<InputEncoding::gb2312, OutputEncoding::utf8>(out)
                      : finish_as<InputEncoding::gb2312, OutputEncoding::gb2312>(out);
    case InputEncoding::gbk:
      return utf8_out ? finish_as<InputEncoding::gbk, OutputEncoding::utf8>(out)
                      : finish_as<InputEncoding::gbk, OutputEncoding::gb2312>(out);
    case InputEncoding::utf8:
      break;
  }
  return utf8_out ? finish_as<InputEncoding::utf8, OutputEncoding::utf8>(out)
                  : finish_as<InputEncoding::utf8, OutputEncoding::gb2312>(out);
}

}  // namespace kelsor
