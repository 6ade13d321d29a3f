// The sync policy of threads/sync.h over the standard library: the packer's, and the native
// tests'. Not for the Launcher, which is built without exceptions and has a policy of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

struct StdSync {
  using Mutex = std::mutex;
  using Cond = std::condition_variable;
  using Deadline = std::chrono::steady_clock::time_point;

  static void lock(Mutex& m) { m.lock(); }
  static void unlock(Mutex& m) { m.unlock(); }
  static void wait(Cond& c, Mutex& m) {
    std::unique_lock<std::mutex> hold(m, std::adopt_lock);
    c.wait(hold);
    hold.release();
  }
  static Deadline deadline_in(std::chrono::milliseconds time) {
    return std::chrono::steady_clock::now() + time;
  }
  static bool wait_until(Cond& c, Mutex& m, const Deadline& deadline) {
    std::unique_lock<std::mutex> hold(m, std::adopt_lock);
    const std::cv_status status = c.wait_until(hold, deadline);
    hold.release();
    return status == std::cv_status::no_timeout;
  }
  static void wake_one(Cond& c) { c.notify_one(); }
  static void wake_all(Cond& c) { c.notify_all(); }

  class Thread {
   public:
    // A system out of threads refuses one with an exception; the caller goes on with fewer.
    bool start(void (*run)(void*), void* context) {
      try {
        thread_ = std::thread(run, context);
      } catch (const std::system_error& e) {
        why_ = e.what();
        return false;
      }
      return true;
    }
    void join() {
      if (thread_.joinable()) thread_.join();
    }
    std::string why() const { return why_; }

   private:
    std::thread thread_;
    std::string why_;
  };
};
