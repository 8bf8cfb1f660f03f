/// The kernels' entry points, each defined in the file named for the kernel
/// (avx512.cpp, avx2.cpp, portable.cpp); choice.cpp lists them, best first.
/// What each function does is said for the Kernel member it fills.
#pragma once

#include "text/kernels/kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#define KELSOR_X86 1
#endif

namespace kelsor::plain_text {

#if KELSOR_X86

namespace avx512 {
bool supported();
Stop convert(const unsigned char* p, const unsigned char* end, unsigned char*& out, const CodeChart& codes);
}  // namespace avx512

namespace avx2 {
bool supported();
Stop convert(const unsigned char* p, const unsigned char* end, unsigned char*& out, const CodeChart& codes);
const unsigned char* find_sequence_end(const unsigned char* p, const unsigned char* end);
const unsigned char* characters(const unsigned char* p, const unsigned char* end, unsigned char*& out,
                                CharacterRun run);
}  // namespace avx2

#endif

namespace portable {
bool supported();
Stop convert(const unsigned char* p, const unsigned char* end, unsigned char*& out, const CodeChart& codes);
const unsigned char* find_sequence_end(const unsigned char* p, const unsigned char* end);
const unsigned char* characters(const unsigned char* p, const unsigned char* end, unsigned char*& out,
                                CharacterRun run);
}  // namespace portable

}  // namespace kelsor::plain_text
