/// The jobs of one run, several at once: small inputs are converted on
/// worker threads, each into an output that has no name yet, while the
/// calling thread reports what each job did, puts its output in place and
/// keeps the run's record in the order the jobs were given. What a run
/// prints, makes and ends with is that of its jobs run serially, in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "file/worker_pool.h"
#include "run/job.h"

namespace kelsor {

class JobQueue {
 public:
  /// Jobs are reported to `report` and kept in `record`; the calling
  /// thread's own conversions take `converter`. Up to `workers` threads
  /// (Workers::jobs) start with the first job that can go to one; 0 runs
  /// every job on the calling thread.
  JobQueue(RunRecord& record, FileConversion& converter, JobReport& report, unsigned workers);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  /// Reports every job not yet reported.
  ~JobQueue();

  /// convert_match() of `match`, reported after every job and step given
  /// before it. `if_no_memory` reports the match when not even its report
  /// can have memory.
  void convert(const Match& match, const JobSettings& settings, std::function<void()> if_no_memory);
  /// Runs `step` (a message, say) after every job and step given before it.
  void then(std::function<void()> step, std::function<void()> if_no_memory = {});
  /// Waits for every job, and reports each.
  void finish();

 private:
  struct Entry;
  class Recording;

  bool start_workers();
  [[nodiscard]] bool goes_to_worker(const Entry& entry) const;
  void one_at_a_time();
  void work(FileConversion& converter, Entry& entry);
  void report_ready(std::size_t keep_at_most);
  void report_entry(Entry& entry);
  void report_from_worker(Entry& entry);

  RunRecord& record_;
  FileConversion& converter_;
  JobReport& report_;
  unsigned worker_count_;

  // The calling thread's: every entry not yet reported, in order, and the
  // output names of the jobs among them.
  std::deque<std::unique_ptr<Entry>> order_;
  std::unordered_map<std::string, std::size_t> unreported_outputs_;
  std::size_t on_workers_ = 0;  // entries in order_ given to workers
  bool workers_tried_ = false;

  std::mutex lock_;                                          // over each entry's `done`
  std::condition_variable work_done_;                        // an entry is done
  std::vector<std::unique_ptr<FileConversion>> converters_;  // one per worker
  WorkerPool<Entry*> workers_;                               // last: its threads end before the rest goes
};

}  // namespace kelsor
