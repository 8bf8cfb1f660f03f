/// The conversion job: one accepted match in, one converted output file out,
/// with the messages that tell the user what became of it.
#pragma once

#include "convert_file.h"
#include "host.h"
#include "run.h"

namespace kelsor {

/// Refuses an output already produced in this run, opens both files,
/// converts and closes them, and records the output. An output left
/// incomplete by a failure is removed and the failure recorded in `record`.
void convert_match(const Match& match, RunRecord& record, FileConverter& converter);

/// Opens the input and the output of the job; prints a message and returns
/// false when either cannot be opened, or when the output is the input itself.
bool open_job_files(const Match& match, host::File& in_file, host::File& out_file);

}  // namespace kelsor
