// The packer's ordered pipeline: workers take jobs (a whole file, or one piece of a file that is
// cut), largest first, and the writer collects what they made in entry order. Portable over a
// sync policy (threads/sync.h; the brief collect needs its timed wait), so that the rules by
// which they wait for one another are tested natively, under ThreadSanitizer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "shared/md5.h"
#include "threads/sync.h"

// `Job` is one job's share of the work, with `size_t entry` (its file), `size_t piece` (its index
// among the file's pieces) and `size_t pieces` (how many the file is cut into); `Part` is what a
// job gives the writer.
template <typename Sync, typename Job, typename Part>
class JobBoard {
 public:
  // How long a brief collect waits: the writer's progress line is drawn again at least as often.
  static constexpr std::chrono::milliseconds BRIEF_WAIT{100};

  // `jobs` in the order they are to start, each file's pieces in order among them. Finished parts
  // may wait for the writer up to `held_budget` bytes before only the writer's file may start.
  JobBoard(std::vector<Job> jobs, size_t entries, uint64_t held_budget)
      : held_budget_(held_budget),
        jobs_(std::move(jobs)),
        entry_jobs_(entries),
        started_(jobs_.size()),
        parts_(entries),
        parts_done_(entries),
        held_by_entry_(entries),
        digests_(entries),
        digest_turn_(entries) {
    for (size_t j = 0; j < jobs_.size(); ++j) {
      entry_jobs_[jobs_[j].entry].push_back(j);
      parts_[jobs_[j].entry].resize(jobs_[j].pieces);
    }
  }
  JobBoard(const JobBoard&) = delete;
  JobBoard& operator=(const JobBoard&) = delete;

  // ---- workers ----

  // Waits for the next job to run and takes it: the first not started, but over the budget of
  // held parts only a job of the file the writer waits for (its first piece not started), so the
  // writer can always go on. False once no job is left to start or the run stops.
  bool take(Job* job) {
    Held<Sync> hold(&mutex_);
    for (;;) {
      while (next_ < jobs_.size() && started_[next_]) ++next_;
      if (stop_ || next_ == jobs_.size()) return false;
      const size_t pick = startable();
      if (pick < jobs_.size()) {
        started_[pick] = true;
        *job = jobs_[pick];
        return true;
      }
      Sync::wait(startable_changed_, mutex_);
    }
  }

  // Waits until every earlier piece of `job`'s file has fed the digest, and gives it. Every
  // piece that started hands it on (see pass_digest), and a file's pieces start in order, so
  // this wait ends without a stop.
  Md5 digest_turn(const Job& job) {
    Held<Sync> hold(&mutex_);
    while (digest_turn_[job.entry] != job.piece) Sync::wait(digest_passed_, mutex_);
    return digests_[job.entry];
  }

  // Hands the digest on, with `job`'s piece fed to it, to the file's next piece.
  void pass_digest(const Job& job, const Md5& md5) {
    {
      Held<Sync> hold(&mutex_);
      digests_[job.entry] = md5;
      digest_turn_[job.entry] = job.piece + 1;
    }
    Sync::wake_all(digest_passed_);
  }

  // Stores `job`'s part for the writer, `held` bytes of which count against the budget; true
  // when it was the file's last part to finish.
  bool finish(const Job& job, Part part, uint64_t held) {
    bool file_done;
    {
      Held<Sync> hold(&mutex_);
      held_ += held;
      held_by_entry_[job.entry] += held;
      parts_[job.entry][job.piece] = std::move(part);
      file_done = ++parts_done_[job.entry] == job.pieces;
    }
    Sync::wake_all(part_finished_);
    return file_done;
  }

  // ---- the writer ----

  // Moves every part of `entry` to *parts once all have finished, and lets the jobs held back
  // for it go on. With `briefly`, gives up after BRIEF_WAIT and returns false.
  bool collect(size_t entry, bool briefly, std::vector<Part>* parts) {
    {
      Held<Sync> hold(&mutex_);
      if (briefly) {
        const typename Sync::Deadline deadline = Sync::deadline_in(BRIEF_WAIT);
        while (!all_done(entry)) {
          if (!Sync::wait_until(part_finished_, mutex_, deadline) && !all_done(entry)) {
            return false;
          }
        }
      } else {
        while (!all_done(entry)) Sync::wait(part_finished_, mutex_);
      }
      *parts = std::move(parts_[entry]);
      parts_[entry] = {};
      held_ -= held_by_entry_[entry];
      held_by_entry_[entry] = 0;
      written_ = entry + 1;
    }
    Sync::wake_all(startable_changed_);
    return true;
  }

  // No job starts after this; a worker waiting to take one is let go.
  void stop() {
    {
      Held<Sync> hold(&mutex_);
      stop_ = true;
    }
    Sync::wake_all(startable_changed_);
  }

 private:
  // The job that may start now, or jobs_.size(). Under the lock, with next_ not started.
  size_t startable() const {
    if (held_ < held_budget_) return next_;
    if (written_ < entry_jobs_.size()) {
      for (size_t j : entry_jobs_[written_]) {
        if (!started_[j]) return j;
      }
    }
    return jobs_.size();
  }

  // Whether every part of `entry` has finished. Under the lock.
  bool all_done(size_t entry) const { return parts_done_[entry] == parts_[entry].size(); }

  const uint64_t held_budget_;
  const std::vector<Job> jobs_;
  std::vector<std::vector<size_t>> entry_jobs_;  // each file's jobs, in piece order; fixed

  typename Sync::Mutex mutex_;
  // Everything below is guarded by mutex_.
  typename Sync::Cond startable_changed_;  // parts were collected (held_ fell), or a stop
  typename Sync::Cond digest_passed_;      // a piece handed its file's digest on
  typename Sync::Cond part_finished_;      // a job stored its part
  std::vector<bool> started_;              // one per job
  size_t next_ = 0;                        // no job before it is left to start
  std::vector<std::vector<Part>> parts_;   // each file's finished parts
  std::vector<size_t> parts_done_;
  std::vector<uint64_t> held_by_entry_;  // each file's share of held_
  std::vector<Md5> digests_;             // each cut file's digest over its pieces fed so far
  std::vector<size_t> digest_turn_;      // the piece that feeds it next
  size_t written_ = 0;  // the file the writer waits for; those before it are collected
  uint64_t held_ = 0;   // bytes of finished parts waiting for the writer
  bool stop_ = false;
};
