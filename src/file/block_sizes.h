/// The block sizes of a file's conversion and how its end is reported: what the
/// serial loop and the block pipeline share above the byte seam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "text/selected_converter.h"

namespace kelsor {

/// Inputs are converted serially in blocks of this size, which stay in the
/// processor's cache between the read, the conversion and the write.
inline constexpr std::size_t block_size = std::size_t{128} * 1024;

/// On threads, blocks are larger: fewer hand-overs between the threads and
/// fewer writes, which measured faster from two CPUs up and slower on one.
inline constexpr std::size_t pipeline_block_size = 4 * block_size;

/// Room the output of a block needs, the end of input included.
constexpr std::size_t output_bound(std::size_t block) {
  return SelectedConverter::max_output(block) + SelectedConverter::max_finish_output;
}
inline constexpr std::size_t block_output_bound = output_bound(block_size);

/// A block's buffer, starting on a page and never cleared (every byte of it
/// is written before it is read). The kernel copies a read into it, and a
/// write out of it, much faster than into one a few bytes into a page:
/// reads into a buffer 16 bytes in, as the allocator gives large ones,
/// made a conversion on one CPU 40% slower.
struct PageAlignedDelete {
  static constexpr std::align_val_t alignment{4096};
  void operator()(unsigned char* p) const { ::operator delete[](p, alignment); }
};
using BlockBuffer = std::unique_ptr<unsigned char[], PageAlignedDelete>;

/// Throws std::bad_alloc.
inline BlockBuffer allocate_block_buffer(std::size_t size) {
  return BlockBuffer(static_cast<unsigned char*>(::operator new[](size, PageAlignedDelete::alignment)));
}

/// From this input size on, blocks are converted on several threads; below
/// it threads cost more than they save.
inline constexpr std::uint64_t threaded_from = std::uint64_t{1} * 1024 * 1024;

/// How the conversion of one file ended: `write_failed` when the sink
/// refused (its write_failure() tells why), `out_of_memory` when memory ran
/// out on the way.
enum class ConvertResult { done, read_failed, write_failed, out_of_memory };

}  // namespace kelsor
