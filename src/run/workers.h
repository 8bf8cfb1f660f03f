/// How many threads a run takes, and whether its outputs are files without a
/// name until complete: decided once, at the start of the run, from what the
/// host offers and the environment, and then passed to the job queue and the
/// file conversion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/encodings.h"

namespace kelsor {

/// What the decision is made from.
struct WorkerFacts {
  unsigned usable_cpus = 1;            // host::usable_cpus()
  std::uint64_t free_descriptors = 0;  // host::free_descriptors()
  bool anonymous_files = false;        // host::anonymous_outputs()
  bool named_asked = false;            // the environment's KELSOR_TEMPORARY is `named`
};

/// What the run takes.
struct Workers {
  unsigned jobs = 0;               // job queue threads for small files; 0 for one file at a time
  unsigned pipeline = 0;           // block pipeline threads for a large input; 0 for the serial loop
  bool anonymous_outputs = false;  // temporary outputs have no name until complete
};

/// The host's facts and the environment, as they are now.
WorkerFacts worker_facts();

/// The threads for a run of `jobs_expected` jobs that converts with
/// `encodings`.
Workers decide_workers(const WorkerFacts& facts, std::size_t jobs_expected, const Encodings& encodings);

}  // namespace kelsor
