/// The block sizes of a file's conversion and how its end is reported: what the
/// serial loop and the block pipeline share above the byte seam.
#pragma once

#include <cstddef>
#include <cstdint>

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

/// From this input size on, blocks are converted on several threads; below
/// it threads cost more than they save.
inline constexpr std::uint64_t threaded_from = std::uint64_t{1} * 1024 * 1024;

/// How the conversion of one file ended.
enum class ConvertResult { done, read_failed, write_failed };

}  // namespace kelsor
