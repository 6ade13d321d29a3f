// The tests' sync policy: the standard library's (threads/std_sync.h), with two counts the tests
// steer by: how many threads sleep in a wait, and how many wakes were given. A test starts a
// thread, waits until it sleeps (it then holds nothing, so the change the test makes next cannot
// come before its check), makes the change, and sees from the wake count whether the change woke
// anyone: no sleep, no timing. Time does not pass unless a test says so (deadlines_passed).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "threads/std_sync.h"

namespace test_sync {

inline std::mutex counts_mutex;
inline std::condition_variable counts_changed;
inline int sleepers = 0;
inline std::atomic<int> wakes{0};
// Whether every timed wait finds its deadline passed at once; while false, a timed wait sleeps
// until it is woken, as if the clock stood still.
inline std::atomic<bool> deadlines_passed{false};

inline void count_sleeper(int delta) {
  {
    std::lock_guard<std::mutex> hold(counts_mutex);
    sleepers += delta;
  }
  counts_changed.notify_all();
}

inline void await_sleepers(int n) {
  std::unique_lock<std::mutex> hold(counts_mutex);
  counts_changed.wait(hold, [n] { return sleepers == n; });
}

}  // namespace test_sync

struct TestSync {
  using Mutex = StdSync::Mutex;
  using Cond = StdSync::Cond;
  using Thread = StdSync::Thread;
  struct Deadline {};

  static void lock(Mutex& m) { StdSync::lock(m); }
  static void unlock(Mutex& m) { StdSync::unlock(m); }
  static void wait(Cond& c, Mutex& m) {
    test_sync::count_sleeper(+1);
    StdSync::wait(c, m);
    test_sync::count_sleeper(-1);
  }
  static Deadline deadline_in(std::chrono::milliseconds) { return {}; }
  static bool wait_until(Cond& c, Mutex& m, const Deadline&) {
    if (test_sync::deadlines_passed.load()) return false;
    wait(c, m);
    return true;
  }
  static void wake_one(Cond& c) {
    test_sync::wakes.fetch_add(1);
    StdSync::wake_one(c);
  }
  static void wake_all(Cond& c) {
    test_sync::wakes.fetch_add(1);
    StdSync::wake_all(c);
  }
};

// Whether a wake was given since `before`; if not, the test's sleeper is released by a stop of
// `p` (its own expectation then fails too) so that a missed wake fails the test instead of hanging
// it.
template <typename P>
void expect_woken(P* p, int before) {
  EXPECT_GT(test_sync::wakes.load(), before) << "nobody was woken";
  if (test_sync::wakes.load() == before) p->stop();
}

// Runs `body` on a thread of its own; join() waits for it.
class Side {
 public:
  explicit Side(std::function<void()> body) : thread_(std::move(body)) {}
  ~Side() { join(); }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};
