/// The jobs of one run, several at once: small inputs are converted on
/// worker threads, each into an output that has no name yet, while the
/// calling thread tells what each job did, puts its output in place and keeps
/// the run's record in the order the jobs were given. What a run prints,
/// makes and ends with is that of its jobs run one after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "run/job.h"

namespace kelsor {

class JobQueue {
 public:
  /// Jobs are told to `report` and kept in `record`; the calling thread's
  /// own conversions take `converter`. Workers start only for a run of at
  /// least two jobs, `jobs_expected`.
  JobQueue(RunRecord& record, FileConversion& converter, JobReport& report, std::size_t jobs_expected);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  /// Tells every job still untold.
  ~JobQueue();

  /// convert_match() of `match`, told after every job and step given before
  /// it. `if_no_memory` tells of the match when not even its telling can
  /// have memory. With `first`, the job runs on the calling thread in its
  /// turn, after `first`, and only when that returns true.
  void convert(const Match& match, const JobSettings& settings, std::function<void()> if_no_memory,
               std::function<bool()> first = {});
  /// Runs `step` (a message, say) after every job and step given before it.
  void then(std::function<void()> step, std::function<void()> if_no_memory = {});
  /// Waits for every job, and tells each.
  void finish();

 private:
  struct Entry;
  class Recording;

  bool start_workers();
  void one_at_a_time();
  void work(FileConversion& converter);
  void tell_ready(std::size_t keep_at_most);
  void tell(Entry& entry);

  RunRecord& record_;
  FileConversion& converter_;
  JobReport& report_;
  std::size_t jobs_expected_;

  // The calling thread's: every entry not yet told, in order, and the
  // output names of the jobs among them.
  std::deque<std::unique_ptr<Entry>> order_;
  std::unordered_map<std::string, std::size_t> untold_outputs_;
  std::size_t on_workers_ = 0;  // entries in order_ given to workers
  bool workers_tried_ = false;

  std::mutex lock_;
  std::condition_variable work_given_;
  std::condition_variable work_done_;
  std::deque<Entry*> work_;  // under lock_
  bool stopping_ = false;    // under lock_
  std::vector<std::unique_ptr<FileConversion>> converters_;
  std::vector<std::thread> workers_;
};

}  // namespace kelsor
