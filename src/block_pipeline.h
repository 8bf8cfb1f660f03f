/// Conversion of a large input on several threads. Blocks are converted
/// side by side, each from a fresh converter, and taken in order: a block's
/// result stands when the block before it ended at rest, and is converted
/// again from the carried state when it did not. Bytes and messages are the
/// same as from one converter fed the whole input.
#pragma once

#include "byte_seam.h"
#include "converter.h"

namespace kelsor {

/// Converts `source` into `sink` (which it does not close); missed codes are
/// reported in input order from the calling thread.
ConvertResult convert_in_blocks(const ByteSource& source, ByteSink& sink, const Converter::MissedCode& report);

}  // namespace kelsor
