/// A few threads that take the items given to them in the order given, one
/// item each at a time: the job queue's workers. What an item's work reports
/// back, and how its giver waits for it, is the giver's own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.h"

namespace kelsor {

template <typename Item>
class WorkerPool {
 public:
  /// Runs on a worker for each item; `thread` is the worker's index, from 0.
  using Work = std::function<void(unsigned thread, Item item)>;

  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  WorkerPool(WorkerPool&&) = delete;
  WorkerPool& operator=(WorkerPool&&) = delete;
  ~WorkerPool() { stop(); }

  /// Starts up to `count` threads running `work`, once only; returns how
  /// many started, fewer when the system has no more threads to give.
  /// Throws std::bad_alloc, also once some have started: stop(), or the
  /// pool's end, ends those.
  unsigned start(unsigned count, Work work) {
    work_ = std::move(work);
    threads_.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) threads_.push_back(host::start_thread([this, i] { run(i); }));
    } catch (const std::system_error&) {
      // Those there are will do, if the giver can do with them.
    }
    return static_cast<unsigned>(threads_.size());
  }

  /// Hands `item` to the next free worker. Throws std::bad_alloc.
  void give(Item item) {
    {
      const std::lock_guard hold(lock_);
      items_.push_back(std::move(item));
    }
    given_.notify_one();
  }

  /// Drops the items no worker has taken and waits for the workers to end
  /// the ones they have.
  void stop() {
    {
      const std::lock_guard hold(lock_);
      stopping_ = true;
      items_.clear();
    }
    given_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  /// The workers running: 0 before start() and after stop().
  [[nodiscard]] std::size_t size() const { return threads_.size(); }

 private:
  void run(unsigned thread) {
    for (;;) {
      Item item;
      {
        std::unique_lock hold(lock_);
        given_.wait(hold, [this] { return stopping_ || !items_.empty(); });
        if (stopping_) return;
        item = std::move(items_.front());
        items_.pop_front();
      }
      work_(thread, std::move(item));
    }
  }

  Work work_;
  std::mutex lock_;
  std::condition_variable given_;
  std::deque<Item> items_;  // under lock_
  bool stopping_ = false;   // under lock_
  std::vector<std::thread> threads_;
};

}  // namespace kelsor
