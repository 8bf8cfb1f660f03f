/// The conversion job: one accepted match in, one converted output file out,
/// with the messages that tell the user what became of it.
#pragma once

#include "convert_file.h"
#include "host.h"
#include "run.h"

namespace kelsor {

/// Refuses an output already produced in this run, opens the input, converts
/// it into a temporary file beside the output and moves that over the
/// output's name when complete, and records the output. After a failure the
/// temporary file is removed, whatever stood at the output's name is left as
/// it was, and the failure is recorded in `record`.
void convert_match(const Match& match, RunRecord& record, FileConverter& converter);

/// Opens the input of the job and checks that its output's name may be
/// replaced; prints a message and returns false when the input cannot be
/// opened, or when the output's name holds something that must not be
/// replaced (not a regular file, read-only, or the input itself).
bool open_input_checking_output(const Match& match, host::File& in_file);

}  // namespace kelsor
