// What a pipeline of threads needs from the system, as a sync policy, and the few owners built
// on it. The pipelines (the Launcher's walk, bin_reader/walk/pipeline.h, and the packer's job
// board, the packer's pack/job_board.h) are portable over it: SRWLOCK and CONDITION_VARIABLE in the
// Launcher, the standard library's in the packer and in the native tests (threads/std_sync.h), so
// their scheduling is tested natively, under ThreadSanitizer, with the interleavings the tests
// choose.
//
// A sync policy `Sync` provides:
//   Sync::Mutex, Sync::Cond       default-constructible
//   Sync::lock(Mutex&), Sync::unlock(Mutex&)
//   Sync::wait(Cond&, Mutex&)     sleeps with the mutex released, holds it again on return
//   Sync::wake_one(Cond&), Sync::wake_all(Cond&)
//   Sync::Thread                  move-only; bool start(void (*)(void*), void*); void join()
// and, only where it is used:
//   std::string Thread::why() const            why start failed (ThreadOwner::start with `why`)
//   Sync::Deadline, Sync::deadline_in(std::chrono::milliseconds)
//   bool Sync::wait_until(Cond&, Mutex&, const Deadline&)
//                                 as wait, but false once the deadline has passed (the job
//                                 board's brief collect)
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

template <typename Sync>
class Held {
 public:
  explicit Held(typename Sync::Mutex* mutex) : mutex_(mutex) { Sync::lock(*mutex_); }
  ~Held() { Sync::unlock(*mutex_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  typename Sync::Mutex* mutex_;
};

// Threads that are joined before their owner goes: no thread outlives the state it works on.
template <typename Sync>
class ThreadOwner {
 public:
  ThreadOwner() = default;
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;
  ~ThreadOwner() { join(); }

  // False when the thread could not be started; the others go on without it.
  bool start(void (*run)(void*), void* context) {
    typename Sync::Thread thread;
    if (!thread.start(run, context)) return false;
    threads_.push_back(std::move(thread));
    return true;
  }
  // The same, and *why says why it could not be started.
  bool start(void (*run)(void*), void* context, std::string* why) {
    typename Sync::Thread thread;
    if (!thread.start(run, context)) {
      *why = thread.why();
      return false;
    }
    threads_.push_back(std::move(thread));
    return true;
  }
  // Room for `n` threads, taken now: the starts then allocate nothing of the owner's.
  void reserve(size_t n) { threads_.reserve(n); }
  void join() {
    for (typename Sync::Thread& thread : threads_) thread.join();
    threads_.clear();
  }
  size_t size() const { return threads_.size(); }
  bool empty() const { return threads_.empty(); }

 private:
  std::vector<typename Sync::Thread> threads_;
};

// A queue of at most `capacity` items and how many of them its consumers have taken off and
// not yet finished. Not synchronised: it lives inside a pipeline, under the pipeline's lock.
template <typename Item>
struct BoundedQueue {
  std::deque<Item> items;
  size_t capacity = 1;
  size_t taken = 0;    // items consumers took and are still working on
  bool ended = false;  // no more items come: the consumers finish what is queued and end

  bool full() const { return items.size() >= capacity; }
  bool idle() const { return items.empty() && taken == 0; }
};
