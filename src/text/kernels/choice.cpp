// The list of kernels, best first, and the choice of the one in use.
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "text/kernels/implementations.h"
#include "text/kernels/kernel.h"

namespace kelsor::plain_text {
namespace {

constexpr Kernel kernel_list[] = {
#if KELSOR_X86
    // The avx512 kernel scans control sequences and converts the character
    // converter's plain text with the avx2 kernel's loops.
    {"avx512", avx512::supported, avx512::convert, avx2::find_sequence_end, avx2::characters},
    {"avx2", avx2::supported, avx2::convert, avx2::find_sequence_end, avx2::characters},
#endif
    {"portable", portable::supported, portable::convert, portable::find_sequence_end, portable::characters},
};

// Null until the first use picks a kernel.
std::atomic<const Kernel*> active{nullptr};

const Kernel& chosen_at_first_use() {
  // One thread reads the environment; others converting at the same time
  // wait for it.
  static const Kernel& chosen = choose_kernel(supported_kernels(), std::getenv("KELSOR_KERNEL"));
  return chosen;
}

}  // namespace

std::span<const Kernel> all_kernels() { return kernel_list; }

std::vector<const Kernel*> supported_kernels() {
  std::vector<const Kernel*> supported;
  for (const Kernel& k : kernel_list) {
    if (k.supported()) supported.push_back(&k);
  }
  return supported;
}

const Kernel& portable_kernel() { return all_kernels().back(); }

const Kernel& choose_kernel(std::span<const Kernel* const> supported, const char* requested) {
  if (requested != nullptr) {
    const std::string_view name = requested;
    for (const Kernel* k : supported) {
      if (k->name == name) return *k;
    }
  }
  return *supported.front();
}

const Kernel& active_kernel() {
  const Kernel* k = active.load(std::memory_order_acquire);
  if (k == nullptr) [[unlikely]] {
    const Kernel* chosen = &chosen_at_first_use();
    // A kernel that a test forced in the meantime stays.
    if (active.compare_exchange_strong(k, chosen, std::memory_order_acq_rel)) k = chosen;
  }
  return *k;
}

void use_kernel(const Kernel& kernel) { active.store(&kernel, std::memory_order_release); }

Stop convert(const unsigned char* p, const unsigned char* end, unsigned char*& out, const CodeChart& codes) {
  return active_kernel().convert(p, end, out, codes);
}

const unsigned char* find_sequence_end(const unsigned char* p, const unsigned char* end) {
  return active_kernel().find_sequence_end(p, end);
}

const unsigned char* characters(const unsigned char* p, const unsigned char* end, unsigned char*& out,
                                CharacterRun run) {
  return active_kernel().characters(p, end, out, run);
}

}  // namespace kelsor::plain_text
