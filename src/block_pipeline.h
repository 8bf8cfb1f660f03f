/// Conversion of a large input on several threads. Blocks are converted
/// side by side, each from a fresh converter, and taken in order: a block's
/// result stands when the block before it ended at rest, and is converted
/// again from the carried state when it did not. Bytes and messages are the
/// same as from one converter fed the whole file.
#pragma once

#include "converter.h"
#include "host.h"
#include "job.h"

namespace kelsor {

/// Converts `in_file` to `out_file`; missed codes are reported in input order
/// from the calling thread.
ConvertResult convert_in_blocks(host::File& in_file, host::File& out_file, const Converter::MissedCode& report);

}  // namespace kelsor
