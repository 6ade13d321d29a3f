// What the walk, its workers and its writers share, and every rule by which they wait for one
// another: one lock over all of it, and each change together with the wake it calls for, in one
// method. Portable over a sync policy (threads/sync.h: SRWLOCK and CONDITION_VARIABLE in the
// Launcher, the standard library's in the native tests), so the scheduling is tested natively,
// under ThreadSanitizer, with the interleavings the tests choose.
//
// The pipeline is also the decode budget's one owner: a worker's decode ahead (decode_ahead) and
// the walk's at its turn (content_for_turn) each go through one method here, which admits the
// decode, has it wait for room, takes room back from later entries and decodes outside the
// budget where nothing else will do; every give-back is one of its methods too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bin_reader/decoder/brotli_decoder.h"
#include "bin_reader/payload/bin_reader.h"
#include "bin_reader/walk/prepare.h"
#include "bin_reader/walk/solid_blocks.h"
#include "threads/sync.h"

// Decoded content that waits for its turn or to be written stays within this much (an entry
// larger than that is decoded only by the walk, at its turn, outside the budget, and only if it
// is written). Measured under Wine 8 on a first start of 638 MB of PE files (largest file
// 25.5 MiB) with 8 workers: 48 MiB 0.82 s and 102 MiB of extra peak private memory, 56 MiB
// 0.65 s and 109 MiB (before the walk took room back from later entries), 64 MiB 0.60 s and
// 81-92 MiB, 72 MiB 0.60 s and 100 MiB: beyond 64 MiB only memory grows.
inline constexpr size_t PREPARED_CONTENT_BUDGET = size_t{64} << 20;

// How a worker may decode the entry it prepares.
enum class Admission : uint8_t {
  kWait,    // not yet (only from try_admit)
  kWithin,  // within the budget
  kLeave,   // not ahead: the entry is the walk's next, nothing waits to be written, and it found
            // no room; the walk decodes it at its turn if it needs it
  kStop,    // the walk stops the run: give up the entry
};

// `Write` is what the walk hands to the writers: a file opened and made room in, and its content,
// with `size_t charged` (its content's share of the budget).
template <typename Sync, typename Write>
class WalkPipeline {
 public:
  // No entry, for begin_precreate.
  static constexpr size_t NO_ENTRY = SIZE_MAX;

  // With `solid`, entries' content comes from a solid payload's blocks, which it must outlive;
  // without, from each entry's own stream.
  WalkPipeline(size_t entries, size_t budget, size_t max_pending_writes,
               SolidBlocks<Sync>* solid = nullptr)
      : solid_(solid), found_(entries) {
    budget_.give(budget);
    writes_.capacity = max_pending_writes;
    // A worker waits for room for one entry at a time, and the walk for one: the list never
    // grows on a worker's thread, which must not allocate through operator new.
    waiting_.reserve(MAX_PREPARE_WORKERS + 1);
  }
  WalkPipeline(const WalkPipeline&) = delete;
  WalkPipeline& operator=(const WalkPipeline&) = delete;

  // The decode budget. A decode takes from it and gives back on its own; every other give-back
  // goes through release, written or advance, which make it under the lock and wake whoever
  // waits for room, and a decode that gave back on failing goes on to queue_for_room or
  // returned, which take the lock and wake them too: a waiter reads the budget under the lock,
  // so no give-back can fall between its check and its sleep unseen. Only the tests take from
  // it here, to stand for decodes at chosen points.
  DecodeBudget* budget() { return &budget_; }

  // A worker between entries decodes a solid block ahead where it may (see
  // SolidBlocks::decode_next_ahead).
  void decode_blocks_ahead() {
    if (solid_ != nullptr) solid_->decode_next_ahead();
  }

  // ---- decoding: the budget's one owner ----

  // A worker's decode of entry `i` ahead, into *out's content, content_finding and charged:
  // within the budget, by the admission rules (decide). An entry that finds no room by the time
  // the walk needs it is left to the walk, which decodes it only if it writes it: the work ahead
  // never holds more than the budget. Memory that runs out is left to the walk too: it decodes
  // the entry at its turn, if it needs it, and meets the failure there as it would alone.
  void decode_ahead(size_t i, const BinEntry& entry, PreparedEntry* out) {
    for (;;) {
      const Admission admission = admit(i);
      if (admission == Admission::kStop) return;
      if (admission == Admission::kLeave) {
        decode_ended(i);
        return;
      }
      size_t declared = 0;
      const BrotliResult result = decode(entry, &out->content, &budget_, &declared);
      if (result == BrotliResult::kOverBudget) {
        queue_for_room(i, declared);
        continue;
      }
      decode_ended(i);
      if (result == BrotliResult::kSuccess) {
        out->content_finding = ContentFinding::kDecoded;
        out->charged = out->content.owned.size;
      } else if (result == BrotliResult::kInvalidData) {
        out->content_finding = ContentFinding::kInvalid;
      }
      if (result == BrotliResult::kNoMemory) returned();
      return;
    }
  }

  // Entry `i`'s content at the walk's turn into *out, with its share of the budget in *charged:
  // as decoded ahead (taken from *prepared), or decoded now. With writers (`within_budget`),
  // within the budget where it fits, since earlier content may still wait to be written, then
  // once all of it is written, then with the room of later entries' content taken back; outside
  // the budget only when even that leaves no room. kNoMemory with *wanted the size that could
  // not be had.
  BrotliResult content_for_turn(size_t i, const BinEntry& entry, bool within_budget,
                                PreparedEntry* prepared, EntryContent* out, size_t* charged,
                                size_t* wanted) {
    if (prepared->content_finding == ContentFinding::kDecoded) {
      *out = std::move(prepared->content);
      *charged = std::exchange(prepared->charged, 0);
      prepared->content_finding = ContentFinding::kNone;
      return BrotliResult::kSuccess;
    }
    BrotliResult result = BrotliResult::kOverBudget;
    if (within_budget) {
      size_t declared = 0;
      result = decode(entry, out, &budget_, &declared);
      if (result == BrotliResult::kOverBudget || result == BrotliResult::kNoMemory) {
        returned();
        wait_for_writes();
        result = decode(entry, out, &budget_, &declared);
        // Room held by content decoded ahead for later entries is taken back (workers decode them
        // again) before this one goes outside the budget, so that the budget bounds what is held
        // however the entries' sizes fall. Meanwhile this entry waits for room as the earliest,
        // so that no later one is let in to take it.
        if (result == BrotliResult::kOverBudget) {
          returned();
          queue_for_room(i, declared);
          if (evict_after(i)) result = decode(entry, out, &budget_, nullptr);
          decode_ended(i);
        }
        if (result == BrotliResult::kOverBudget || result == BrotliResult::kNoMemory) {
          returned();
        }
      }
    }
    if (result == BrotliResult::kSuccess) *charged = out->owned.size;
    if (result == BrotliResult::kOverBudget || result == BrotliResult::kNoMemory) {
      result = decode(entry, out, nullptr, wanted);
    }
    return result;
  }

  // ---- a decode's steps within the budget ----
  // The decodes above go through them; the tests drive them one by one, for the interleavings
  // they choose.

  // Waits until entry `i` may be decoded (see decide).
  Admission admit(size_t i) {
    Held<Sync> hold(&mutex_);
    for (;;) {
      const Admission admission = decide(i);
      if (admission != Admission::kWait) return admission;
      Sync::wait(room_, mutex_);
    }
  }

  // What admit would answer now, without waiting.
  Admission try_admit(size_t i) {
    Held<Sync> hold(&mutex_);
    return decide(i);
  }

  // A decode of entry `i` within the budget found no room after the stream had declared
  // `declared` bytes, and gave back what it had taken: `i` is queued for that much room (admit
  // then waits for it), and whoever waits may find it in what came back. Does not wait itself.
  void queue_for_room(size_t i, size_t declared) {
    {
      Held<Sync> hold(&mutex_);
      Waiter& w = waiter(i);
      w.declared = declared;
    }
    Sync::wake_all(room_);
  }

  // The decode of entry `i` ended, either way: it waits for room no more.
  void decode_ended(size_t i) {
    bool was_waiting;
    {
      Held<Sync> hold(&mutex_);
      const size_t before = waiting_.size();
      std::erase_if(waiting_, [i](const Waiter& w) { return w.entry == i; });
      was_waiting = waiting_.size() != before;
    }
    if (was_waiting) Sync::wake_all(room_);
  }

  // A decode at the walk's turn gave back what it took on finding no room. The lock is taken
  // for the wake alone: a worker that read the budget before the give-back is asleep by the
  // time it is released, and one that reads it after sees what came back.
  void returned() {
    { Held<Sync> hold(&mutex_); }
    Sync::wake_all(room_);
  }

  // Takes back the room of all content decoded ahead for entries after `i`, which workers decode
  // again (see claim) once the walk's own decode is done; false when there was none. The
  // entries keep every other finding, and the walk waits for their content at their turns.
  bool evict_after(size_t i) {
    bool freed = false;
    {
      Held<Sync> hold(&mutex_);
      for (size_t j = i + 1; j < found_.size(); ++j) {
        PreparedEntry& entry = found_[j];
        // Content held in a solid payload's blocks takes no room here.
        if (!entry.done || entry.content_finding != ContentFinding::kDecoded ||
            entry.charged == 0) {
          continue;
        }
        entry.content.reset();
        entry.content_finding = ContentFinding::kNone;
        entry.redecode = Redecode::kQueued;
        budget_.give(std::exchange(entry.charged, 0));
        redo_.push_back(j);
        freed = true;
      }
    }
    if (freed) Sync::wake_all(room_);
    return freed;
  }

  // ---- workers ----

  // The next entry to prepare, or false when none is left (or the walk stops); *creates is the
  // number of new files the walk had created by then (see WrittenFiles::creates), *writes the
  // number of files it had opened for writing (see written_to). With *redecode, the entry's
  // content was taken back (evict_after): it is only to be decoded, for publish_content.
  bool claim(size_t* entry, size_t* creates, size_t* writes, bool* redecode) {
    Held<Sync> hold(&mutex_);
    *creates = creates_;
    *writes = writes_seen_;
    // An entry the walk got to first is its own to decode.
    while (!stopping_ && redo_next_ < redo_.size()) {
      const size_t j = redo_[redo_next_++];
      if (found_[j].redecode != Redecode::kQueued) continue;
      found_[j].redecode = Redecode::kTaken;
      *entry = j;
      *redecode = true;
      return true;
    }
    *redecode = false;
    if (next_claim_ >= found_.size()) return false;
    *entry = next_claim_++;
    return true;
  }

  // The content of entry `i`, decoded again after evict_after, or nothing (found no room, or
  // the stop), for the walk.
  void publish_content(size_t i, PreparedEntry decoded) {
    bool awaited;
    {
      Held<Sync> hold(&mutex_);
      PreparedEntry& entry = found_[i];
      entry.content = std::move(decoded.content);
      entry.content_finding = decoded.content_finding;
      entry.charged = decoded.charged;
      entry.redecode = Redecode::kNo;
      awaited = awaited_ == i;
    }
    if (awaited) Sync::wake_one(prepared_);
  }

  // Whether entry `i`'s file, in folder `parent`, may be precreated (see plan_precreates):
  // precreates are open and `parent` is a folder the walk created in this run. Waits first, when
  // `after` is not NO_ENTRY, until the walk is done with entry `after` (the one whose turn
  // creates the folder), and then, where the folder is the walk's, until `i` is within
  // PRECREATE_WINDOW entries of the walk's turn. True counts a precreate in flight until
  // end_precreate; the worker stores what it made before that. Compares, never allocates.
  bool begin_precreate(size_t i, std::u16string_view parent, size_t after) {
    Held<Sync> hold(&mutex_);
    while (after != NO_ENTRY && turn_ <= after && !stopping_ && precreates_open_) {
      Sync::wait(room_, mutex_);
    }
    if (!created_folder(parent)) return false;
    while (i >= turn_ + PRECREATE_WINDOW && !stopping_ && precreates_open_)
      Sync::wait(room_, mutex_);
    if (stopping_ || !precreates_open_) return false;
    ++precreates_in_flight_;
    return true;
  }

  // The precreate that begin_precreate let in is over, made or not.
  void end_precreate() {
    bool last;
    {
      Held<Sync> hold(&mutex_);
      last = --precreates_in_flight_ == 0 && !precreates_open_;
    }
    if (last) Sync::wake_all(precreates_);
  }

  // What was found for entry `i`, for the walk. Only the entry the walk waits for wakes it:
  // entries finish out of order, and a wake that finds the walk's entry not yet done is a
  // context switch for nothing.
  void publish(size_t i, PreparedEntry prepared) {
    prepared.done = true;
    bool awaited;
    {
      Held<Sync> hold(&mutex_);
      found_[i] = std::move(prepared);
      awaited = awaited_ == i;
    }
    if (awaited) Sync::wake_one(prepared_);
  }

  // ---- the walk ----

  // Waits until a worker has finished with entry `i`, and takes what it found.
  PreparedEntry take_found(size_t i) {
    Held<Sync> hold(&mutex_);
    awaited_ = i;
    while (!found_[i].done) Sync::wait(prepared_, mutex_);
    // Content taken back and not yet being decoded again is the walk's to decode; content a
    // worker decodes is waited for.
    if (found_[i].redecode == Redecode::kQueued) found_[i].redecode = Redecode::kNo;
    while (found_[i].redecode == Redecode::kTaken) Sync::wait(prepared_, mutex_);
    awaited_ = NOTHING_AWAITED;
    return std::move(found_[i]);
  }

  // The walk is done with its turn: `charged` bytes of content it did not hand over go back,
  // and entry `next` is its turn now.
  void advance(size_t next, size_t charged) {
    {
      Held<Sync> hold(&mutex_);
      budget_.give(charged);
      turn_ = next;
    }
    Sync::wake_all(room_);
  }

  // `charged` bytes of content that will not be written go back.
  void release(size_t charged) {
    if (charged == 0) return;
    {
      Held<Sync> hold(&mutex_);
      budget_.give(charged);
    }
    Sync::wake_all(room_);
  }

  // Queues `item` for the writers, waiting while the queue is full.
  void hand_over(Write item) {
    {
      Held<Sync> hold(&mutex_);
      while (writes_.full()) Sync::wait(written_, mutex_);
      writes_.items.push_back(std::move(item));
    }
    Sync::wake_one(to_write_);
  }

  // Waits until everything handed over is written.
  void wait_for_writes() {
    Held<Sync> hold(&mutex_);
    while (!writes_.idle()) Sync::wait(written_, mutex_);
  }

  // No more writes come: the writers finish what is queued and end.
  void end_writes() {
    {
      Held<Sync> hold(&mutex_);
      writes_.ended = true;
    }
    Sync::wake_all(to_write_);
  }

  // The walk stops the run: no entry is claimed any more, and a worker waiting for room, for a
  // solid payload's block or to precreate gives its entry up.
  void stop() {
    {
      Held<Sync> hold(&mutex_);
      next_claim_ = found_.size();
      stopping_ = true;
    }
    Sync::wake_all(room_);
    if (solid_ != nullptr) solid_->stop();
  }

  // The walk has created a new file (after the create, so that a worker that claims later
  // looks at the folder with the file in it).
  void created() {
    Held<Sync> hold(&mutex_);
    ++creates_;
  }

  // The walk creates `folder` (as it spells it) in this run, now: workers may precreate files in
  // it.
  void folder_created(std::u16string folder) {
    Held<Sync> hold(&mutex_);
    created_folders_.push_back(std::move(folder));
  }

  // No precreate is made from now on; waits until none is in flight, so that every file made is
  // stored where the walk finds it.
  void close_precreates() {
    {
      Held<Sync> hold(&mutex_);
      precreates_open_ = false;
    }
    Sync::wake_all(room_);
    Held<Sync> hold(&mutex_);
    while (precreates_in_flight_ != 0) Sync::wait(precreates_, mutex_);
  }

  // The walk has opened a file for writing (or knows of one written in this run: its own
  // output). A hint for the workers alone: while there is none, the identity of a file read
  // ahead is not needed (see PreparedEntry::identity_known).
  void written_to() {
    Held<Sync> hold(&mutex_);
    ++writes_seen_;
  }

  // Without workers: nothing is claimed, and nothing precreated.
  void without_workers() {
    Held<Sync> hold(&mutex_);
    next_claim_ = found_.size();
    precreates_open_ = false;
  }

  // Whether workers may still precreate: there are workers, and no precreate has met a file
  // (close_precreates). For the walk's thread, without the lock: only the walk changes it, so
  // its own read meets no other thread's write.
  bool precreates_open() const { return precreates_open_; }

  // ---- the writers ----

  // Waits for the oldest queued item and takes it; false once the writes have ended and
  // nothing is queued. Items are taken in the walk's order and may be finished in any: each
  // names a file of its own (the walk waits for every write before it opens a file again).
  bool take_write(Write* item) {
    Held<Sync> hold(&mutex_);
    while (writes_.items.empty() && !writes_.ended) Sync::wait(to_write_, mutex_);
    if (writes_.items.empty()) return false;
    *item = std::move(writes_.items.front());
    writes_.items.pop_front();
    ++writes_.taken;
    return true;
  }

  // An item taken is written and gone; its `charged` bytes go back.
  void written(size_t charged) {
    {
      Held<Sync> hold(&mutex_);
      budget_.give(charged);
      --writes_.taken;
    }
    Sync::wake_all(written_);
    Sync::wake_all(room_);
  }

 private:
  static constexpr size_t NOTHING_AWAITED = SIZE_MAX;

  struct Waiter {
    size_t entry;
    size_t declared;
  };

  // Entry content into *out, as brotli_decode with a budget gives it (null: none), from the
  // entry's stream or the solid blocks.
  BrotliResult decode(const BinEntry& entry, EntryContent* out, DecodeBudget* budget,
                      size_t* declared) {
    if (solid_ != nullptr) return solid_->content(entry.offset, entry.size, out, budget, declared);
    out->reset();
    return brotli_decode(entry.data, &out->owned, budget, declared);
  }

  // Whether the walk created `folder` in this run. The folders come in payload order, so the
  // one asked for is nearly always the last. Under the lock.
  bool created_folder(std::u16string_view folder) const {
    for (auto it = created_folders_.rbegin(); it != created_folders_.rend(); ++it) {
      if (*it == folder) return true;
    }
    return false;
  }

  // Entry `i`'s place among the waiters, made if it has none. Under the lock.
  Waiter& waiter(size_t i) {
    for (Waiter& w : waiting_) {
      if (w.entry == i) return w;
    }
    waiting_.push_back({i, 0});
    return waiting_.back();
  }

  // Within the budget unless an earlier entry waits for room, so that room goes to the earliest
  // (later, smaller entries let in first could keep a large one out until its turn); and, after
  // an attempt found none, once what the stream had declared is free. An entry that found no
  // room and has become the walk's next, with nothing left to write, will find none before the
  // walk needs it: it is left to the walk, which decodes it only if it needs the content. A
  // worker thus never holds more than the budget, however large a stream the walk skips.
  // Under the lock.
  Admission decide(size_t i) const {
    if (stopping_) return Admission::kStop;
    const Waiter* own = nullptr;
    for (const Waiter& w : waiting_) {
      if (w.entry < i) return Admission::kWait;
      if (w.entry == i) own = &w;
    }
    if (own == nullptr || budget_.available.load() >= own->declared) return Admission::kWithin;
    return turn_ == i && writes_.idle() ? Admission::kLeave : Admission::kWait;
  }

  SolidBlocks<Sync>* const solid_;
  DecodeBudget budget_;  // atomic of its own: a decode takes from it one meta-block at a time

  typename Sync::Mutex mutex_;
  // Everything below is guarded by mutex_.
  typename Sync::Cond prepared_;      // the entry the walk waits for was published
  typename Sync::Cond room_;          // the turn moved, room came back, a waiter left, or a stop
  typename Sync::Cond to_write_;      // an item was queued, or the writes ended
  typename Sync::Cond written_;       // a writer finished an item (room in the queue, or idle)
  typename Sync::Cond precreates_;    // the last precreate in flight after close_precreates ended
  std::vector<PreparedEntry> found_;  // one per entry
  size_t next_claim_ = 0;             // the next entry a worker takes
  size_t turn_ = 0;                   // the entry the walk is at
  size_t awaited_ = NOTHING_AWAITED;  // the entry whose findings the walk waits for
  size_t creates_ = 0;                // new files the walk has created
  size_t writes_seen_ = 0;            // files the walk has opened for writing
  bool stopping_ = false;             // the walk is about to stop the run
  bool precreates_open_ = true;       // workers may precreate (see begin_precreate); only the walk
                                      // changes it, and reads it unlocked (precreates_open)
  size_t precreates_in_flight_ = 0;   // let in and not yet over
  std::vector<std::u16string> created_folders_;  // by the walk, in this run
  std::vector<size_t> redo_;     // entries whose content evict_after took back, in its order
  size_t redo_next_ = 0;         // the next of them a worker takes
  std::vector<Waiter> waiting_;  // entries whose decoding ahead waits for room
  BoundedQueue<Write> writes_;   // handed to the writers, in the walk's order
};
