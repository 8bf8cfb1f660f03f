/// The two hot loops of the byte converter: plain text outside a control
/// sequence, and the silent scan through one; and the character converter's
/// plain text, in characters.h. They come in kernels, one file
/// each (avx512.cpp and avx2.cpp where the processor has them, portable.cpp,
/// a table loop that gives the same bytes, anywhere); the best one this
/// processor runs is picked at first use (choice.cpp), and the environment
/// variable KELSOR_KERNEL (or a test) can force another.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "text/kernels/characters.h"

namespace kelsor {
class CodeChart;
}

namespace kelsor::plain_text {

/// Where a run of text stopped.
struct Stop {
  const unsigned char* p;
  /// True when the run stopped inside a control sequence whose code it wrote:
  /// at the end of the input or at a line end the sequence meets, which the
  /// state machine takes from `p` on.
  bool in_sequence;
  /// Then: the sequence's escape character, and whether it dropped bytes
  /// after its code before `p`.
  const unsigned char* sequence_at = nullptr;
  bool dropped_text = false;
  friend bool operator==(const Stop&, const Stop&) = default;
};

/// One implementation of the loops.
struct Kernel {
  /// What KELSOR_KERNEL calls it: "avx512", "avx2", "portable", each kernel
  /// in the file of that name.
  std::string_view name;
  /// True when this processor can run it.
  bool (*supported)();
  /// See plain_text::convert().
  Stop (*convert)(const unsigned char* p, const unsigned char* end, unsigned char*& out, const CodeChart& codes);
  /// See plain_text::find_sequence_end().
  const unsigned char* (*find_sequence_end)(const unsigned char* p, const unsigned char* end);
  /// See plain_text::characters().
  const unsigned char* (*characters)(const unsigned char* p, const unsigned char* end, unsigned char*& out,
                                     CharacterRun run);
};

/// Every kernel built into this program, best first; the last is the
/// portable one, which runs anywhere.
std::span<const Kernel> all_kernels();

/// The kernels this processor can run, best first (never empty).
std::vector<const Kernel*> supported_kernels();

/// The portable kernel, the reference the others are checked against.
const Kernel& portable_kernel();

/// The kernel `requested` names when it is among `supported` (best first,
/// not empty); otherwise, and when `requested` is null or empty, the first of
/// them. The first use calls it with getenv("KELSOR_KERNEL").
const Kernel& choose_kernel(std::span<const Kernel* const> supported, const char* requested);

/// The kernel in use. The first call, from whichever thread, picks it.
const Kernel& active_kernel();

/// Makes `kernel`, which this processor must support, the one in use from
/// the next call on; for tests.
void use_kernel(const Kernel& kernel);

/// Converts from `p`, outside a control sequence, through plain text,
/// literal escapes, control sequences and the character-code escapes whose
/// bytes are all given (through the byte after the field) and whose code is 0
/// or one `codes` writes in GB2312 or as nothing. It stops at the end of the
/// input, or at an escape character the caller's state machine takes over
/// (`p` then points at it): one that starts any other character-code escape,
/// one whose next byte is not yet given, and one whose control sequence drops
/// a line end (CR or LF, also in a code's separator or field, or after a code
/// lead without its trail) or is still open at the end of the input, so that
/// the machine counts what the sequence drops. When such a sequence's code
/// was written already, it stops instead where the sequence meets the line
/// end or the end, `in_sequence` set. `out` advances by at most two bytes per
/// input byte and may be written up to that bound.
Stop convert(const unsigned char* p, const unsigned char* end, unsigned char*& out, const CodeChart& codes);

/// Inside a control sequence: the first byte at or after `p` that ends it,
/// starts a new escape or is a line end, or `end`.
const unsigned char* find_sequence_end(const unsigned char* p, const unsigned char* end);

/// The character converter's plain text: characters_by_table() by the
/// kernel in use, with the same result. `out` advances by at most three bytes
/// per input byte and may be written up to 16 bytes past that bound.
const unsigned char* characters(const unsigned char* p, const unsigned char* end, unsigned char*& out,
                                CharacterRun run);

}  // namespace kelsor::plain_text
