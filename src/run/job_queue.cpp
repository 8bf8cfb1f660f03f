#include "run/job_queue.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "file/block_sizes.h"
#include "host/host.h"

namespace kelsor {
namespace {

// More workers than this only wait for the folder: creating and naming
// files in one folder takes its turn there.
constexpr unsigned most_workers = 4;

// Untold jobs per worker: each holds an open output and what it will tell.
constexpr std::size_t ahead_per_worker = 4;

// Workers and their untold jobs hold a few dozen files open; with fewer
// free descriptors than this they are left to one file at a time, which
// needs few.
constexpr std::uint64_t descriptors_for_workers = 256;

}  // namespace

// The events of a job run on a worker, kept to be told in turn.
class JobQueue::Recording final : public JobReport {
 public:
  void already_produced(const Match& /*match*/) override { add(Kind::already_produced); }
  void cannot_open_input(const Match& /*match*/, std::string_view reason) override {
    add(Kind::cannot_open_input).text = reason;
  }
  void cannot_open_output(const Match& /*match*/, std::string_view reason) override {
    add(Kind::cannot_open_output).text = reason;
  }
  void converting(const Match& /*match*/) override { add(Kind::converting); }
  void missed_code(const Match& /*match*/, int code, std::uint64_t line) override {
    Event& e = add(Kind::missed_code);
    e.value = static_cast<std::uint64_t>(code);
    e.line = line;
  }
  void missing_character(const Match& /*match*/, char32_t code_point, std::uint64_t line) override {
    Event& e = add(Kind::missing_character);
    e.value = code_point;
    e.line = line;
  }
  void invalid_input(const Match& /*match*/, std::uint64_t count, std::uint64_t line, bool refused) override {
    Event& e = add(Kind::invalid_input);
    e.value = count;
    e.line = line;
    e.refused = refused;
  }
  void read_failed(const Match& /*match*/) override { add(Kind::read_failed); }
  void write_failed(const Match& /*match*/) override { add(Kind::write_failed); }
  void cannot_remove(const Match& /*match*/, std::string_view temporary) override {
    add(Kind::cannot_remove).text = temporary;
  }
  void converted(const Match& /*match*/) override { add(Kind::converted); }
  void block_done(const Match& /*match*/, std::uint64_t done) override { add(Kind::block_done).value = done; }

  void tell(const Match& match, JobReport& report) const {
    for (const Event& e : events_) {
      switch (e.kind) {
        case Kind::already_produced:
          report.already_produced(match);
          break;
        case Kind::cannot_open_input:
          report.cannot_open_input(match, e.text);
          break;
        case Kind::cannot_open_output:
          report.cannot_open_output(match, e.text);
          break;
        case Kind::converting:
          report.converting(match);
          break;
        case Kind::missed_code:
          report.missed_code(match, static_cast<int>(e.value), e.line);
          break;
        case Kind::missing_character:
          report.missing_character(match, static_cast<char32_t>(e.value), e.line);
          break;
        case Kind::invalid_input:
          report.invalid_input(match, e.value, e.line, e.refused);
          break;
        case Kind::read_failed:
          report.read_failed(match);
          break;
        case Kind::write_failed:
          report.write_failed(match);
          break;
        case Kind::cannot_remove:
          report.cannot_remove(match, e.text);
          break;
        case Kind::converted:
          report.converted(match);
          break;
        case Kind::block_done:
          report.block_done(match, e.value);
          break;
      }
    }
  }

  void clear() { events_.clear(); }

 private:
  enum class Kind {
    already_produced,
    cannot_open_input,
    cannot_open_output,
    converting,
    missed_code,
    missing_character,
    invalid_input,
    read_failed,
    write_failed,
    cannot_remove,
    converted,
    block_done,
  };
  struct Event {
    Kind kind;
    std::uint64_t value = 0;
    std::uint64_t line = 0;
    bool refused = false;
    std::string text = {};
  };
  Event& add(Kind kind) { return events_.emplace_back(Event{.kind = kind}); }

  std::vector<Event> events_;
};

struct JobQueue::Entry {
  Match match;
  JobSettings settings;
  std::function<void()> step;   // the calling thread's work, when it is not a worker's
  std::function<bool()> first;  // the job's first step, in its turn; false ends it
  std::function<void()> if_no_memory;
  std::string output_key;  // empty when the entry makes no output by name
  bool on_worker = false;
  // A worker's, until `done` is set under the queue's lock.
  Recording events;
  RunRecord record;
  JobHandoff handoff;
  bool done = false;
};

JobQueue::JobQueue(RunRecord& record, FileConversion& converter, JobReport& report, std::size_t jobs_expected)
    : record_(record), converter_(converter), report_(report), jobs_expected_(jobs_expected) {}

JobQueue::~JobQueue() {
  try {
    finish();
  } catch (...) {
    // Told as far as memory allowed; the workers still end below.
  }
  {
    const std::lock_guard hold(lock_);
    stopping_ = true;
  }
  work_given_.notify_all();
  for (std::thread& t : workers_) t.join();
}

bool JobQueue::start_workers() {
  if (workers_tried_) return !workers_.empty();
  workers_tried_ = true;
  // Outputs with a name would need the signal handler's record, which only
  // the calling thread keeps.
  if (jobs_expected_ < 2 || !host::anonymous_outputs() || host::free_descriptors() < descriptors_for_workers) {
    return false;
  }
  const unsigned count = std::min(host::usable_cpus(), most_workers);
  if (count < 2) return false;
  try {
    for (unsigned i = 0; i < count; ++i) {
      converters_.push_back(std::make_unique<FileConversion>());
      FileConversion& c = *converters_.back();
      workers_.push_back(host::start_thread([this, &c] { work(c); }));
    }
  } catch (const std::system_error&) {
    // Fewer threads than asked for: those there are will do.
  } catch (const std::bad_alloc&) {
  }
  return !workers_.empty();
}

void JobQueue::convert(const Match& match, const JobSettings& settings, std::function<void()> if_no_memory,
                       std::function<bool()> first) {
  auto entry = std::make_unique<Entry>();
  entry->match = match;
  entry->settings = settings;
  entry->if_no_memory = std::move(if_no_memory);
  entry->first = std::move(first);
  if (!settings.to_stdout) entry->output_key = host::file_name_key(match.output.native);
  // A job whose output an untold job may make, or one made already, waits
  // its turn: the record then says what one after another would.
  const bool own_output = !entry->output_key.empty() && !untold_outputs_.contains(entry->output_key) &&
                          !record_.produced_outputs.contains(entry->output_key);
  const bool small_file = !settings.from_stdin && !settings.to_stdout && !settings.dry_run;
  // An input named as outputs are may be an earlier job's output, under
  // another path; it is read in its turn.
  const std::string_view output_name =
      std::string_view(match.output.native).substr(host::native_prefix_length(match.output.native));
  const bool named_as_an_output = host::same_without_ascii_case(match.extension, match_named(output_name).extension);
  entry->on_worker = own_output && small_file && !named_as_an_output && !entry->first && start_workers();
  if (!entry->output_key.empty()) ++untold_outputs_[entry->output_key];
  Entry& e = *entry;
  order_.push_back(std::move(entry));
  if (e.on_worker) {
    e.handoff.largest_input = threaded_from - 1;  // a larger one takes the threads of its own
    ++on_workers_;
    {
      const std::lock_guard hold(lock_);
      work_.push_back(&e);
    }
    work_given_.notify_one();
  }
  tell_ready(workers_.size() * ahead_per_worker);
}

void JobQueue::then(std::function<void()> step, std::function<void()> if_no_memory) {
  auto entry = std::make_unique<Entry>();
  entry->step = std::move(step);
  entry->if_no_memory = std::move(if_no_memory);
  order_.push_back(std::move(entry));
  tell_ready(workers_.size() * ahead_per_worker);
}

void JobQueue::finish() { tell_ready(0); }

void JobQueue::work(FileConversion& converter) {
  for (;;) {
    Entry* e = nullptr;
    {
      std::unique_lock hold(lock_);
      work_given_.wait(hold, [this] { return stopping_ || !work_.empty(); });
      if (work_.empty()) return;
      e = work_.front();
      work_.pop_front();
    }
    try {
      convert_match(e->match, e->record, converter, e->events, e->settings, &e->handoff);
    } catch (...) {
      e->handoff.not_taken = true;
      e->handoff.short_of_room = true;
    }
    // Whatever it did is undone; the calling thread converts it anew.
    if (e->handoff.not_taken) {
      e->events.clear();
      e->record = {};
      e->handoff.output.reset();
    }
    {
      const std::lock_guard hold(lock_);
      e->done = true;
    }
    work_done_.notify_one();
  }
}

// Tells the entries at the front that are done, waiting for the first ones
// while more than `keep_at_most` are on workers.
void JobQueue::tell_ready(std::size_t keep_at_most) {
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
    const std::unique_ptr<Entry> told = std::move(order_.front());
    order_.pop_front();
    if (!e.output_key.empty()) {
      const auto untold = untold_outputs_.find(e.output_key);
      if (--untold->second == 0) untold_outputs_.erase(untold);
    }
    try {
      tell(e);
    } catch (const std::bad_alloc&) {
      if (e.if_no_memory) e.if_no_memory();
    }
  }
}

// What one file at a time would have room for, several may not: the workers
// end, and every job not yet told is converted again in its turn.
void JobQueue::one_at_a_time() {
  {
    const std::lock_guard hold(lock_);
    stopping_ = true;
    work_.clear();
  }
  work_given_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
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

void JobQueue::tell(Entry& e) {
  if (e.step) return e.step();
  if (e.first && !e.first()) return;
  if (e.on_worker && e.handoff.short_of_room) one_at_a_time();
  if (!e.on_worker || e.handoff.not_taken) return convert_match(e.match, record_, converter_, report_, e.settings);
  // A new output takes its free name; otherwise what stands there is looked
  // at now (if the input could be opened), and one that must stay makes the
  // job what it would have been one after another: refused before it began.
  const bool placed = e.handoff.output && e.handoff.output->commit_if_free();
  if (!placed && e.handoff.output_unchecked && output_refused(e.match, e.handoff.input_id)) {
    e.handoff.output.reset();
    report_.cannot_open_output(e.match, {});
    return;
  }
  e.events.tell(e.match, report_);
  record_.produced_outputs.insert(e.record.produced_outputs.begin(), e.record.produced_outputs.end());
  record_.io_failed = record_.io_failed || e.record.io_failed;
  if (placed) {
    report_.converted(e.match);
  } else if (e.handoff.output) {
    commit_output(e.match, *e.handoff.output, record_, report_);
  }
  e.handoff.output.reset();
}

}  // namespace kelsor
