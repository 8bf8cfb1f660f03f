#include "text/byte_converter.h"

#include "text/escape_grammar.h"
#include "text/kernels/kernel.h"
#include "text/rules.h"

namespace kelsor {
ByteConverter::ByteConverter(MissedCode missed, const CodeChart& codes) : missed_(std::move(missed)), codes_(&codes) {}

// The kernels resolve the codes they meet by the same table, and leave to
// this the ones it misses.
unsigned char* ByteConverter::resolve_code(int code, unsigned char* out) {
  if (code == 0) return out;
  const CodeChart::Entry& entry = codes_->read(code);
  if (entry.gb2312 != 0) return entry.put_gb2312(out);
  if (entry.writes_nothing()) return out;
  if (missed_) missed_(code);
  *out++ = static_cast<unsigned char>(rules::white_square >> 8);
  *out++ = static_cast<unsigned char>(rules::white_square & 0xFF);
  return out;
}

std::size_t ByteConverter::feed(std::span<const unsigned char> in, unsigned char* const out_begin) {
  using State = EscapeMachine::State;
  using Step = EscapeMachine::Step;
  const unsigned char* p = in.data();
  const unsigned char* const end = p + in.size();
  unsigned char* out = out_begin;

  while (p != end) {
    switch (escapes_.state()) {
      case State::outside: {
        // The common road: plain text, literal escapes, whole control
        // sequences and the codes the table has go by in one call.
        const plain_text::Stop stop = plain_text::convert(p, end, out, *codes_);
        p = stop.p;
        if (stop.in_sequence) {
          escapes_.enter_sequence();
        } else if (p != end) {
          ++p;
          escapes_.enter_escape();
        }
        break;
      }
      case State::in_sequence:
        // The kernel's scan stops where a step would change the state.
        p = plain_text::find_sequence_end(p, end);
        if (p != end) escapes_.leave_sequence(*p++ == grammar::escape);
        break;
      default: {
        const unsigned char c = *p;
        switch (escapes_.step(c, false)) {
          case Step::literal:
            *out++ = c;
            break;
          case Step::code_start:
            // The escape character stood just before, maybe in an earlier feed.
            code_at_ = fed_ + static_cast<std::uint64_t>(p - in.data()) - 1;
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
  if (escapes_.finish()) out = resolve_code(escapes_.code(), out);
  return static_cast<std::size_t>(out - out_begin);
}

}  // namespace kelsor
