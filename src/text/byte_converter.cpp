#include "text/byte_converter.h"

#include "text/escape_grammar.h"
#include "text/kernels/kernel.h"
#include "text/rules.h"

namespace kelsor {
ByteConverter::ByteConverter(MissedCode missed, const CodeChart& codes, bool keep_lines)
    : missed_(std::move(missed)), codes_(&codes), escapes_(keep_lines) {}

// The kernels resolve the codes they meet by the same table, and leave to
// this the ones it misses. Inlined: out of line it measured 5% of a run
// thick with missed codes.
[[gnu::always_inline]] inline unsigned char* ByteConverter::resolve_code(int code, unsigned char* out) {
  if (code == 0) return out;
  const CodeChart::Entry& entry = codes_->read(code);
  if (entry.gb2312 != 0) return entry.put_gb2312(out);
  if (entry.writes_nothing()) return out;
  notice_at_ = code_at_;
  if (missed_) missed_(code);
  *out++ = static_cast<unsigned char>(rules::white_square >> 8);
  *out++ = static_cast<unsigned char>(rules::white_square & 0xFF);
  return out;
}

void ByteConverter::tell_swallowed() {
  const EscapeMachine::Swallowed s = escapes_.take_swallowed();
  notice_at_ = s.end;
  if (swallowed_) swallowed_(s.notice);
}

std::size_t ByteConverter::feed(std::span<const unsigned char> in, unsigned char* const out_begin) {
  using State = EscapeMachine::State;
  using Step = EscapeMachine::Step;
  const unsigned char* p = in.data();
  const unsigned char* const end = p + in.size();
  unsigned char* out = out_begin;
  auto position = [&](const unsigned char* at) { return fed_ + static_cast<std::uint64_t>(at - in.data()); };

  while (p != end) {
    switch (escapes_.state()) {
      case State::outside: {
        // The common road: plain text, literal escapes, whole control
        // sequences and the codes the table has go by in one call.
        const plain_text::Stop stop = plain_text::convert(p, end, out, *codes_);
        p = stop.p;
        if (stop.in_sequence) {
          escapes_.enter_sequence(position(stop.sequence_at), stop.dropped_text);
        } else if (p != end) {
          escapes_.enter_escape(position(p));
          ++p;
        }
        break;
      }
      case State::in_sequence: {
        // The kernel's scan stops where a step would change the state, and
        // at line ends, which the machine counts.
        const unsigned char* const from = p;
        p = plain_text::find_sequence_end(p, end);
        if (p != from) escapes_.passed_text();
        if (p == end) break;
        [[fallthrough]];
      }
      default: {
        const unsigned char c = *p;
        switch (escapes_.step(c, false, position(p))) {
          case Step::literal:
          case Step::line_end:
            *out++ = c;
            break;
          case Step::code_start:
            code_at_ = escapes_.sequence_at();
            break;
          case Step::code:
            out = resolve_code(escapes_.code(), out);
            break;
          case Step::code_again:
            out = resolve_code(escapes_.code(), out);
            continue;  // the byte is the sequence's
          case Step::none:
          case Step::escape:
            break;
        }
        if (escapes_.has_swallowed()) [[unlikely]]
          tell_swallowed();
        ++p;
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
  if (escapes_.finish(fed_)) out = resolve_code(escapes_.code(), out);
  if (escapes_.has_swallowed()) tell_swallowed();
  return static_cast<std::size_t>(out - out_begin);
}

}  // namespace kelsor
