#include "run/workers.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "host/host.h"

namespace kelsor {
namespace {

// Past six block workers the byte converter waits for the writer; the
// character converter is slower and still gains, up to twelve.
constexpr unsigned most_pipeline_workers = 6;
constexpr unsigned most_character_pipeline_workers = 12;

// More job workers than this only wait for the folder: creating and naming
// files in one folder goes one at a time there.
constexpr unsigned most_job_workers = 4;

// Job workers and the jobs they hold ready hold a few dozen files open;
// with fewer free descriptors than this the run converts one file at a time,
// which needs few.
constexpr std::uint64_t descriptors_for_job_workers = 256;

}  // namespace

WorkerFacts worker_facts() {
  const char* temporary = std::getenv("KELSOR_TEMPORARY");
  return {
      .usable_cpus = host::usable_cpus(),
      .free_descriptors = host::free_descriptors(),
      .anonymous_files = host::anonymous_outputs(),
      .named_asked = temporary != nullptr && std::string_view(temporary) == "named",
  };
}

Workers decide_workers(const WorkerFacts& facts, std::size_t jobs_expected, const Encodings& encodings) {
  Workers w;
  w.anonymous_outputs = facts.anonymous_files && !facts.named_asked;
  // The CPUs the process may run on, not the machine's: under taskset or a
  // container's limit, more threads than CPUs only take turns. On one CPU a
  // large input stays on the serial loop; otherwise one CPU is left to the
  // thread that commits the blocks.
  if (facts.usable_cpus > 1) {
    const unsigned most = encodings.classic() ? most_pipeline_workers : most_character_pipeline_workers;
    w.pipeline = std::min(most, facts.usable_cpus - 1);
  }
  // Outputs with a name would need the signal handler's record, which only
  // the calling thread keeps.
  const unsigned job_threads = std::min(facts.usable_cpus, most_job_workers);
  if (jobs_expected >= 2 && w.anonymous_outputs && facts.free_descriptors >= descriptors_for_job_workers &&
      job_threads >= 2) {
    w.jobs = job_threads;
  }
  return w;
}

}  // namespace kelsor
