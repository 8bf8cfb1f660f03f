#include "run/job_queue.h"

#include <new>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "file/block_sizes.h"
#include "host/host.h"

namespace kelsor {
namespace {

// Jobs held ready per worker, not yet reported: each holds an open output
// and its events.
constexpr std::size_t ahead_per_worker = 4;

// The fewest job queue threads of which one is the reporter; with fewer,
// every thread converts and the calling thread reports.
constexpr unsigned threads_with_a_reporter = 4;

}  // namespace

// The events of a job run on a worker, kept to be reported in input order.
class JobQueue::Recording final : public JobReport {
 public:
  void report(const Match& /*match*/, const JobEvent& event) override { events_.push_back(event); }

  void report_to(const Match& match, JobReport& report) const {
    for (const JobEvent& e : events_) report.report(match, e);
  }

  void clear() { events_.clear(); }

 private:
  std::vector<JobEvent> events_;
};

struct JobQueue::Entry {
  Match match;
  JobSettings settings;
  std::function<void()> step;  // the calling thread's work, when it is not a worker's
  std::function<void()> if_no_memory;
  std::string output_key;  // empty when the entry makes no output by name
  bool on_worker = false;
  // A worker's, until `done` is set under the queue's lock.
  Recording events;
  RunRecord record;
  JobHandoff handoff;
  bool done = false;
  bool output_refused = false;  // the reporter's, until it is done with the entry
};

JobQueue::JobQueue(RunRecord& record, FileConversion& converter, JobReport& report, unsigned workers)
    : record_(record), converter_(converter), report_(report), worker_count_(workers) {}

JobQueue::~JobQueue() {
  try {
    finish();
  } catch (...) {
    // Reported as far as memory allowed; the threads still end below.
  }
  stop_reporter();
  workers_.stop();
}

bool JobQueue::start_workers() {
  if (workers_tried_) return workers_.size() > 0;
  workers_tried_ = true;
  // The calling thread's buffers first: what workers take (their threads'
  // stacks stay reserved after they end) must not leave one file at a time
  // without them, should the run come to that.
  if (!converter_.reserve()) return false;
  // From four threads up, one of them is the reporter: the folder's links,
  // which it makes, set the pace, and a worker more than the CPUs hold
  // would take turns with it. With fewer, the workers set the pace.
  const bool reporting = worker_count_ >= threads_with_a_reporter;
  const unsigned workers = reporting ? worker_count_ - 1 : worker_count_;
  try {
    // Small inputs only: none takes the block pipeline.
    while (converters_.size() < workers) converters_.push_back(std::make_unique<FileConversion>(0));
  } catch (const std::bad_alloc&) {
    // Fewer workers than decided: those there is memory for will do.
  }
  try {
    workers_.start(static_cast<unsigned>(converters_.size()),
                   [this](unsigned thread, Entry* entry) { work(*converters_[thread], *entry); });
  } catch (const std::bad_alloc&) {
  }
  if (reporting && workers_.size() > 0) start_reporter();
  return workers_.size() > 0;
}

// Without a reporter the calling thread reports every job itself.
void JobQueue::start_reporter() {
  reporter_room_ = workers_.size() * ahead_per_worker;
  try {
    reporter_ = host::start_thread([this] { report_handed(); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

// Reports what is left unless the reporter is held, and ends it.
void JobQueue::stop_reporter() {
  if (!reporter_.joinable()) return;
  {
    const std::lock_guard hold(reporter_lock_);
    reporter_stopping_ = true;
  }
  handed_.notify_one();
  reporter_.join();
}

// A job whose output an earlier job not yet reported may make, or one made
// already, runs serially on the calling thread, so that the record is that
// of the jobs run serially.
bool JobQueue::goes_to_worker(const Entry& e) const {
  const bool own_output = !e.output_key.empty() && !unreported_outputs_.contains(e.output_key) &&
                          !record_.produced_outputs.contains(e.output_key);
  const bool small_file = !e.settings.from_stdin && !e.settings.to_stdout && !e.settings.dry_run && !e.settings.check;
  // An input named as outputs are may be an earlier job's output, under
  // another path; it is read serially, in order.
  const std::string& out = e.match.output.native;
  const std::string_view output_name = std::string_view(out).substr(host::native_prefix_length(out));
  const Match as_output = match_named(output_name);
  const bool named_as_an_output = same_without_ascii_case(e.match.extension, as_output.extension) ||
                                  same_without_ascii_case(e.match.last_extension, as_output.last_extension);
  return own_output && small_file && !named_as_an_output;
}

void JobQueue::convert(const Match& match, const JobSettings& settings, std::function<void()> if_no_memory) {
  auto entry = std::make_unique<Entry>();
  entry->match = match;
  entry->settings = settings;
  entry->if_no_memory = std::move(if_no_memory);
  if (!settings.to_stdout) entry->output_key = host::file_name_key(match.output.native);
  entry->on_worker = goes_to_worker(*entry) && start_workers();
  if (!entry->output_key.empty()) ++unreported_outputs_[entry->output_key];
  Entry& e = *entry;
  order_.push_back(std::move(entry));
  if (e.on_worker) {
    e.handoff.largest_input = threaded_from - 1;  // a larger one takes the threads of its own
    ++on_workers_;
    workers_.give(&e);
  }
  report_ready(workers_.size() * ahead_per_worker);
}

void JobQueue::then(std::function<void()> step, std::function<void()> if_no_memory) {
  std::unique_ptr<Entry> entry;
  try {
    entry = std::make_unique<Entry>();
  } catch (const std::bad_alloc&) {
    return run_in_place(step, if_no_memory);
  }
  entry->step = std::move(step);
  entry->if_no_memory = std::move(if_no_memory);
  // A deque that throws leaves it as it was: the entry is still ours then.
  const Entry& queued = *entry;
  try {
    order_.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
    return run_in_place(queued.step, queued.if_no_memory);
  }
  report_ready(workers_.size() * ahead_per_worker);
}

// A step there is no room to queue runs once every job before it is
// reported: in its place all the same.
void JobQueue::run_in_place(const std::function<void()>& step, const std::function<void()>& if_no_memory) {
  finish();
  try {
    step();
  } catch (const std::bad_alloc&) {
    if (if_no_memory) if_no_memory();
  }
}

void JobQueue::finish() {
  report_ready(0);
  wait_for_reporter();
}

void JobQueue::work(FileConversion& converter, Entry& e) {
  try {
    convert_on_worker(e.match, e.record, converter, e.events, e.settings, e.handoff);
  } catch (...) {
    e.handoff.not_taken = true;
    e.handoff.short_of_room = true;
  }
  // Whatever it did is undone; the calling thread converts it anew.
  if (e.handoff.not_taken) {
    e.events.clear();
    e.record = {};
    e.handoff.output.reset();
  }
  {
    const std::lock_guard hold(lock_);
    e.done = true;
  }
  work_done_.notify_one();
}

// Reports the entries at the front that are done, waiting for the first
// ones while more than `keep_at_most` are on workers.
void JobQueue::report_ready(std::size_t keep_at_most) {
  while (!order_.empty()) {
    Entry& e = *order_.front();
    if (e.on_worker) {
      std::unique_lock hold(lock_);
      if (!e.done) {
        if (on_workers_ <= keep_at_most) return;
        work_done_.wait(hold, [&e] { return e.done; });
      }
    }
    if (e.on_worker) --on_workers_;
    std::unique_ptr<Entry> reported = std::move(order_.front());
    order_.pop_front();
    if (reporter_.joinable() && reporter_can_finish(e) && hand_to_reporter(reported)) continue;
    forget_output(e);
    wait_for_reporter();
    try {
      report_entry(e);
    } catch (const std::bad_alloc&) {
      if (e.if_no_memory) e.if_no_memory();
    }
  }
}

// The entry's output is no longer an unreported job's.
void JobQueue::forget_output(const Entry& e) {
  if (e.output_key.empty()) return;
  const auto unreported = unreported_outputs_.find(e.output_key);
  if (--unreported->second == 0) unreported_outputs_.erase(unreported);
}

// A step, or a worker's job whose output (if any) is in its folder already:
// unless something stands at its name, nothing of it is for the calling
// thread alone.
bool JobQueue::reporter_can_finish(const Entry& e) {
  if (e.step) return true;
  const JobHandoff& h = e.handoff;
  return e.on_worker && !h.not_taken && !h.short_of_room && (!h.output || h.output->can_commit_if_free());
}

// Gives `entry` to the reporter, once it has room; false, with `entry` still
// there, when there was no memory to give it. Until the reporter is done with it,
// its output counts as an unreported job's, so that a later job of the same
// output runs on this thread, after the reporter, and finds the record as
// one after another would have left it.
bool JobQueue::hand_to_reporter(std::unique_ptr<Entry>& entry) {
  take_reported();
  bool was_idle = false;
  {
    std::unique_lock hold(reporter_lock_);
    for (;;) {
      rethrow_reporter_failure();
      if (reporter_held_) {
        finish_held(hold);
      } else if (to_report_.size() - reported_count_ < reporter_room_) {
        break;
      } else {
        // Woken once for every half of the room, not for every entry.
        wait_for_reported(hold, reporter_room_ / 2);
      }
    }
    const std::unordered_set<std::string>& produced = entry->record.produced_outputs;
    try {
      record_.produced_outputs.insert(produced.begin(), produced.end());
      to_report_.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
      for (const std::string& key : produced) record_.produced_outputs.erase(key);
      return false;
    }
    was_idle = to_report_.size() - reported_count_ == 1;
  }
  if (was_idle) handed_.notify_one();
  return true;
}

// Waits on reported_ until the reporter has `wake_at` entries or fewer
// left, or is held.
void JobQueue::wait_for_reported(std::unique_lock<std::mutex>& hold, std::size_t wake_at) {
  calling_waits_ = true;
  wake_at_ = wake_at;
  reported_.wait(hold);
  calling_waits_ = false;
}

// Settles the entries the reporter is done with: the record as they left
// it, and their files closed here, where there is time to spare.
void JobQueue::take_reported() {
  for (;;) {
    std::unique_ptr<Entry> done;
    {
      const std::lock_guard hold(reporter_lock_);
      if (reported_count_ == 0) return;
      done = std::move(to_report_.front());
      to_report_.pop_front();
      --reported_count_;
    }
    if (done->output_refused) {
      for (const std::string& key : done->record.produced_outputs) record_.produced_outputs.erase(key);
    }
    forget_output(*done);
  }
}

// Returns once the reporter has reported every entry handed to it.
void JobQueue::wait_for_reporter() {
  if (!reporter_.joinable()) return;
  {
    std::unique_lock hold(reporter_lock_);
    for (;;) {
      rethrow_reporter_failure();
      if (reporter_held_) {
        finish_held(hold);
      } else if (to_report_.size() == reported_count_) {
        break;
      } else {
        wait_for_reported(hold, 0);
      }
    }
  }
  take_reported();
}

// The reporter's next entry has reported its events, and its output must
// take its name here: something stands there.
void JobQueue::finish_held(std::unique_lock<std::mutex>& hold) {
  Entry& e = *to_report_[reported_count_];
  hold.unlock();
  try {
    commit_output(e.match, *e.handoff.output, record_, report_);
  } catch (const std::bad_alloc&) {
    if (e.if_no_memory) e.if_no_memory();
  }
  e.handoff.output.reset();
  hold.lock();
  ++reported_count_;
  reporter_held_ = false;
  handed_.notify_one();
}

// Under reporter_lock_: what the reporter threw is thrown here, where a job
// reported on this thread would have thrown it, and the reporter goes on.
void JobQueue::rethrow_reporter_failure() {
  if (!reporter_failure_) return;
  const std::exception_ptr failure = std::exchange(reporter_failure_, nullptr);
  handed_.notify_one();
  std::rethrow_exception(failure);
}

// The reporter thread: the entries handed to it, in order. It allocates
// nothing of its own, so that it cannot fail where reporting would not.
void JobQueue::report_handed() {
  std::unique_lock hold(reporter_lock_);
  for (;;) {
    handed_.wait(hold, [this] {
      return reporter_stopping_ || (to_report_.size() > reported_count_ && !reporter_held_ && !reporter_failure_);
    });
    if (to_report_.size() == reported_count_ || reporter_held_ || reporter_failure_) return;  // stopping
    Entry& e = *to_report_[reported_count_];
    hold.unlock();
    bool finished = true;
    std::exception_ptr failure;
    try {
      finished = report_handed_entry(e);
    } catch (...) {
      failure = std::current_exception();
    }
    hold.lock();
    reporter_failure_ = failure;
    if (finished) {
      ++reported_count_;
    } else {
      reporter_held_ = true;
    }
    const std::size_t left = to_report_.size() - reported_count_;
    if (calling_waits_ && (left <= wake_at_ || reporter_held_ || reporter_failure_)) reported_.notify_one();
  }
}

// False when the entry's output must take its name on the calling thread:
// its events are reported, and finish_held() does the rest.
bool JobQueue::report_handed_entry(Entry& e) {
  try {
    if (e.step) {
      e.step();
      return true;
    }
    // What stands at the output's name is looked at here, next to the link
    // that takes it: this thread alone takes the folder's lock then.
    if (e.handoff.output_unchecked &&
        refuse_output(e.match, e.handoff.input_id, e.settings.inputs, report_, e.handoff.output.get())) {
      e.output_refused = true;
      e.handoff.output.reset();
      return true;
    }
    e.events.report_to(e.match, report_);
    record_.io_failed = record_.io_failed || e.record.io_failed;
    if (e.handoff.output && !commit_output_if_free(e.match, *e.handoff.output, record_, report_)) return false;
  } catch (const std::bad_alloc&) {
    if (e.if_no_memory) e.if_no_memory();
  }
  return true;
}

// What one file at a time would have room for, several may not: the workers
// end, and every job not yet reported is converted again on the calling
// thread.
void JobQueue::one_at_a_time() {
  workers_.stop();
  converters_.clear();
  for (const auto& entry : order_) {
    if (!entry->on_worker) continue;
    entry->on_worker = false;  // none of its work stays
    entry->events.clear();
    entry->record = {};
    entry->handoff = {};
  }
  on_workers_ = 0;
}

void JobQueue::report_entry(Entry& e) {
  if (e.step) return e.step();
  if (e.on_worker && e.handoff.short_of_room) one_at_a_time();
  if (!e.on_worker || e.handoff.not_taken) return convert_match(e.match, record_, converter_, report_, e.settings);
  report_from_worker(e);
}

void JobQueue::report_from_worker(Entry& e) {
  // What stands at the output's name is looked at now (if the input could be
  // opened), and one that must stay refuses the job as a serial run would
  // have: before it began. Otherwise the job's messages go out before its
  // output takes its name.
  if (e.handoff.output_unchecked &&
      refuse_output(e.match, e.handoff.input_id, e.settings.inputs, report_, e.handoff.output.get())) {
    e.handoff.output.reset();
    return;
  }
  e.events.report_to(e.match, report_);
  record_.produced_outputs.insert(e.record.produced_outputs.begin(), e.record.produced_outputs.end());
  record_.io_failed = record_.io_failed || e.record.io_failed;
  if (e.handoff.output) commit_output(e.match, *e.handoff.output, record_, report_);
  e.handoff.output.reset();
}

}  // namespace kelsor
