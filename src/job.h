/// The conversion job: one accepted match in, one converted output file out.
#pragma once

#include "host.h"
#include "run_state.h"

namespace kelsor {

/// Builds the paths of the current match, refuses an output already produced
/// in this run, opens both files, converts and closes them. Returns 0 when
/// the output name was already produced, 1 otherwise.
int ReFormat(RunState& run);

/// Opens the input and the output of the job; prints a message and returns 0
/// when either cannot be opened, or when the output is the input itself.
int OpenFile(RunState& run, host::File& in_file, host::File& out_file);

/// How a conversion ended.
enum class ConvertResult { done, read_failed, write_failed };

/// Runs the converter from the first byte of `in_file` to its end, writing
/// to `out_file`. Missed character codes are reported on stderr as they are read.
ConvertResult Kelsor(host::File& in_file, host::File& out_file);

}  // namespace kelsor
