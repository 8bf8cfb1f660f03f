/// The jobs of one run, several at once: small inputs are converted on
/// worker threads, each into an output that has no name yet, while the
/// calling thread takes them in the order the jobs were given and keeps the
/// run's record. A reporter thread behind it reports what each job did and
/// puts its output in place, in that order; what only the calling thread may
/// do (a job converted there, an output moved over a name or into a folder
/// made for it) waits there until the reporter has caught up. What a run
/// prints, makes and ends with is that of its jobs run serially, in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "file/worker_pool.h"
#include "run/job.h"

namespace kelsor {

class JobQueue {
 public:
  /// Jobs are reported to `report` and kept in `record`; the calling
  /// thread's own conversions take `converter`. Up to `workers` threads
  /// (Workers::jobs) start with the first job that can go to one, from
  /// four up one of them the reporter; 0 runs every job on the calling
  /// thread.
  JobQueue(RunRecord& record, FileConversion& converter, JobReport& report, unsigned workers);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  /// Reports every job not yet reported.
  ~JobQueue();

  /// convert_match() of `match`, reported after every job and step given
  /// before it. `if_no_memory` reports the match when not even its report
  /// can have memory.
  void convert(const Match& match, const JobSettings& settings, std::function<void()> if_no_memory);
  /// Runs `step` (a message, say) after every job and step given before it,
  /// at once when there is no room to queue it. A step that runs out of
  /// memory is told by `if_no_memory` alone: without one, it must allocate
  /// nothing.
  void then(std::function<void()> step, std::function<void()> if_no_memory = {});
  /// Waits for every job, and reports each.
  void finish();

 private:
  struct Entry;
  class Recording;

  bool start_workers();
  void start_reporter();
  void stop_reporter();
  [[nodiscard]] static bool reporter_can_finish(const Entry& entry);
  bool hand_to_reporter(std::unique_ptr<Entry>& entry);
  void wait_for_reporter();
  void wait_for_reported(std::unique_lock<std::mutex>& hold, std::size_t wake_at);
  void take_reported();
  void forget_output(const Entry& entry);
  void finish_held(std::unique_lock<std::mutex>& hold);
  void rethrow_reporter_failure();
  void report_handed();
  bool report_handed_entry(Entry& entry);
  [[nodiscard]] bool goes_to_worker(const Entry& entry) const;
  void one_at_a_time();
  void work(FileConversion& converter, Entry& entry);
  void report_ready(std::size_t keep_at_most);
  void run_in_place(const std::function<void()>& step, const std::function<void()>& if_no_memory);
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

  // The reporter's. While it has entries, it alone reports and sets the
  // record's io_failed; the calling thread waits for it to empty before it
  // does either.
  std::mutex reporter_lock_;                      // over what follows
  std::condition_variable handed_;                // an entry is handed, the reporter may go on, or stops
  std::condition_variable reported_;              // an entry is reported, or the reporter is held
  std::deque<std::unique_ptr<Entry>> to_report_;  // in order
  std::size_t reported_count_ = 0;                // entries at the front of to_report_ the reporter is done with
  std::size_t reporter_room_ = 0;                 // entries it holds at most, not yet reported
  bool reporter_held_ = false;                    // its next entry is for the calling thread to finish
  bool calling_waits_ = false;                    // the calling thread waits on reported_ ...
  std::size_t wake_at_ = 0;                       // ... for to_report_ to be this short
  bool reporter_stopping_ = false;
  std::exception_ptr reporter_failure_;  // thrown there, to be thrown again here
  std::thread reporter_;

  WorkerPool<Entry*> workers_;  // last: its threads end before the rest goes
};

}  // namespace kelsor
