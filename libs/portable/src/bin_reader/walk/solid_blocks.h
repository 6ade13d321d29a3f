// The decoded blocks of a solid payload (payload/solid_format.h) that the walk and its workers
// share. An entry's content is held where its blocks were decoded (entry_content.h) until it is
// written, so its bytes are not held twice; only an entry that spans more blocks than may be held
// at once is copied out into a buffer of its own. Either way the walk's rules go on as for the
// per-file kind: only where the bytes come from differs. A block is decoded only as far as the
// last byte an entry has asked for, and on from there when a later entry asks for more, so a
// start that rewrites one file decodes only up to that file's end in its block.
//
// At most `slots` blocks are held decoded at once, each in a buffer of its own size made once,
// so the bytes out never move: while one thread decodes a block further, others write or copy
// out what is already there. A slot goes to another block only when nobody decodes, copies or
// holds content in it: an empty one first, then one whose every byte has been handed out, then
// the least recently used; a block it held is decoded again from its start if asked for later.
//
// Content is held only in the `slots` blocks from the one where the walk's turn is (turn_at):
// content held for entries ahead of the walk goes only when the walk gets to them, and the walk's
// own entry must always find room. The entries' bytes come in payload order, so the entries ahead
// hold nothing before the walk's block, and the walk's entry needs nothing after the window; what
// writers hold goes without waiting for anyone. A thread that holds nothing while it waits (a
// copy) may take any slot.
//
// One lock over all of it, and each change together with its wake, in one method. Portable over
// a sync policy (threads/sync.h), as the pipeline is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "bin_reader/decoder/brotli_decoder.h"
#include "bin_reader/payload/solid_format.h"
#include "bin_reader/walk/entry_content.h"
#include "shared/byte_buffer.h"
#include "threads/sync.h"

template <typename Sync>
class SolidBlocks {
 public:
  // `blocks` must outlive this; `slots` is at least 1. Nothing is allocated until a block is
  // asked for, and then only in memory that may be refused: workers' threads ask. With `ahead`
  // (a first start, which needs every byte), a thread that would wait while another decodes its
  // block decodes a later block meanwhile, so that the blocks are decoded on as many threads as
  // there are slots; without, a block is decoded only as far as someone has asked. Content held
  // in the blocks (content) must be dropped before they go.
  SolidBlocks(uint64_t block_size, std::span<const SolidBlock> blocks, size_t slots,
              bool ahead = false)
      : block_size_(block_size),
        blocks_(blocks),
        ahead_(ahead),
        slots_(std::max<size_t>(slots, 1)) {}
  SolidBlocks(const SolidBlocks&) = delete;
  SolidBlocks& operator=(const SolidBlocks&) = delete;

  // The `size` bytes at `offset` of the concatenated contents into *out, replacing its content:
  // held in their blocks where they span at most as many as there are slots, with nothing taken
  // from *budget; otherwise copied out, with the size taken from *budget first (null: no limit),
  // as brotli_decode with a budget takes it. kSuccess; kOverBudget with *declared the size when
  // the budget lacks it, or once the walk has stopped (stop); kNoMemory with
  // *declared the size that could not be had; kInvalidData when a block that holds them does not
  // decode as far as them, or, for bytes that end a block, does not end well there with its
  // stated size. On failure *out is empty and nothing is kept from *budget.
  BrotliResult content(uint64_t offset, uint64_t size, EntryContent* out, DecodeBudget* budget,
                       size_t* declared) {
    out->reset();
    if (size > SIZE_MAX / 2) return refuse(size, declared);
    const SolidBlockRange range = solid_block_range(offset, size, block_size_);
    if (size != 0 && range.end - range.first <= std::min(slots_.size(), MAX_CONTENT_PIECES)) {
      return hold_pieces(range, size, out, declared);
    }
    const size_t n = static_cast<size_t>(size);
    if (budget != nullptr && !budget->take(n)) {
      if (declared != nullptr) *declared = n;
      return BrotliResult::kOverBudget;
    }
    ByteBuffer& bytes = out->owned;
    BrotliResult result = BrotliResult::kSuccess;
    if (!bytes.try_resize(n, true)) {
      result = refuse(n, declared);
    } else {
      uint64_t done = 0;
      for (uint64_t b = range.first; b < range.end && result == BrotliResult::kSuccess; ++b) {
        const uint64_t from = b == range.first ? range.start : 0;
        const uint64_t part = std::min(block_size_ - from, size - done);
        result = copy(b, static_cast<size_t>(from), static_cast<size_t>(part), bytes.data + done,
                      declared);
        done += part;
      }
    }
    if (result != BrotliResult::kSuccess) {
      bytes = ByteBuffer();
      if (budget != nullptr) budget->give(n);
    }
    return result;
  }

  // The walk's turn is at the entry whose bytes start at `offset` of the concatenated contents
  // (UINT64_MAX past the last entry): content may be held from its block on (see the top).
  void turn_at(uint64_t offset) {
    Held<Sync> hold(&mutex_);
    const uint64_t b = offset / block_size_;
    if (b <= turn_block_) return;
    turn_block_ = b;
    Sync::wake_all(changed_);
  }

  // The walk stops the run: every thread that waits for a block, or for the walk to come nearer,
  // gives up, since content held for entries the walk will not reach never goes.
  void stop() {
    Held<Sync> hold(&mutex_);
    stopping_ = true;
    Sync::wake_all(changed_);
  }

  // With decoding ahead, for a worker between entries: decodes the first block that nobody has
  // started yet, within the walk's window, whole, where a slot is empty or finished, so that as
  // many blocks are decoded at once as there are slots, not only those that entries already wait
  // for. Nothing otherwise.
  void decode_next_ahead() {
    if (!ahead_) return;
    Held<Sync> hold(&mutex_);
    if (next_unstarted_ >= blocks_.size() || !in_window(next_unstarted_) ||
        find(next_unstarted_) != nullptr) {
      return;
    }
    Slot* s = free_slot(true);
    if (s == nullptr || !take(s, next_unstarted_)) return;
    if (!s->busy && s->step == BrotliStep::kOutput && s->sound == 0) extend(s, SIZE_MAX);
  }

  // How many times a block's decode was started; for the tests, which check that a start
  // decodes only the blocks it needs.
  size_t decodes_started() {
    Held<Sync> hold(&mutex_);
    return started_;
  }

  // How far block `b` has been decoded while it is held (0 when it is not); for the tests.
  size_t decoded(uint64_t b) {
    Held<Sync> hold(&mutex_);
    const Slot* s = find(b);
    return s == nullptr ? 0 : s->sound;
  }

 private:
  static constexpr uint64_t NO_BLOCK = UINT64_MAX;

  struct Slot {
    uint64_t block = NO_BLOCK;
    ByteBuffer data;  // made the block's size when it is taken, never moved while held
    BrotliPrefix decode;
    size_t sound = 0;  // bytes out and sound
    BrotliStep step = BrotliStep::kOutput;
    bool busy = false;    // a thread starts or goes on with the decode, outside the lock
    size_t readers = 0;   // threads copying out, outside the lock, and content held in it
    uint64_t used = 0;    // when last asked for, for the choice of a slot to take
    uint64_t copied = 0;  // bytes copied out or held (see finished)
  };

  static BrotliResult refuse(size_t n, size_t* declared) {
    if (declared != nullptr) *declared = n;
    return BrotliResult::kNoMemory;
  }

  // Under the lock.
  Slot* find(uint64_t b) {
    for (Slot& s : slots_) {
      if (s.block == b) return &s;
    }
    return nullptr;
  }

  // Whether content may be held in block `b` now (see the top). Under the lock.
  bool in_window(uint64_t b) const { return b < turn_block_ + slots_.size(); }

  // Whether every byte of the block in `s` has been handed out: in a first start, where each
  // entry's bytes are asked for once, nobody needs it any more. Under the lock.
  bool finished(const Slot& s) const { return s.copied >= blocks_[s.block].size; }

  // A slot that nobody uses: an empty one first, then one whose block is finished, else (unless
  // `ahead`, which takes no other) the least recently used; null when there is none. Under the
  // lock.
  Slot* free_slot(bool ahead) {
    Slot* best = nullptr;
    for (Slot& s : slots_) {
      if (s.busy || s.readers != 0) continue;
      if (s.block == NO_BLOCK) return &s;
      if (finished(s) && (best == nullptr || !finished(*best) || s.used < best->used)) {
        best = &s;
      } else if (!ahead && (best == nullptr || (!finished(*best) && s.used < best->used))) {
        best = &s;
      }
    }
    return best;
  }

  // Slot `s` taken for block `b`, and its decode started outside the lock, which is held on
  // entry and on return. False, the slot empty again, when the memory cannot be had.
  bool take(Slot* s, uint64_t b) {
    s->block = b;
    s->used = ++clock_;
    s->sound = 0;
    s->copied = 0;
    s->step = BrotliStep::kOutput;
    s->busy = true;
    ++started_;
    next_unstarted_ = std::max(next_unstarted_, b + 1);
    Sync::unlock(mutex_);
    const bool made = brotli_prefix_start(&s->decode, blocks_[b].stream, &s->data,
                                          static_cast<size_t>(blocks_[b].size));
    Sync::lock(mutex_);
    s->busy = false;
    if (!made) s->block = NO_BLOCK;
    Sync::wake_all(changed_);
    return made;
  }

  // Decodes the block in slot `s` on as far as `through`, outside the lock, which is held on
  // entry and on return. False when the decoder's tables could not be had: that is no fault of
  // the block, which is dropped, to be decoded again by whoever asks next. A stream that ended
  // short of what is asked for, or failed, stays so.
  bool extend(Slot* s, size_t through) {
    s->busy = true;
    Sync::unlock(mutex_);
    size_t sound = 0;
    const BrotliStep step = brotli_prefix_decode(&s->decode, through, &sound);
    const bool short_of_memory = step == BrotliStep::kInvalidData &&
                                 brotli_prefix_failure(s->decode) == BrotliFailure::kNoMemory;
    Sync::lock(mutex_);
    s->busy = false;
    s->sound = sound;
    s->step = step;
    if (short_of_memory) s->block = NO_BLOCK;
    Sync::wake_all(changed_);
    return !short_of_memory;
  }

  // With decoding ahead, for a thread that would wait for block `b`: decodes AHEAD_STEP bytes
  // more of the first block after it that has bytes left and nobody decodes, in a slot of its own
  // or one that is empty or finished (never one whose bytes may still be asked for). False when
  // there is none; under the lock.
  bool decode_ahead(uint64_t b) {
    for (uint64_t c = b + 1; c < blocks_.size() && c <= b + slots_.size() && in_window(c); ++c) {
      Slot* s = find(c);
      if (s == nullptr) {
        s = free_slot(true);
        if (s == nullptr || !take(s, c)) return false;
        return true;
      }
      if (s->busy || s->step != BrotliStep::kOutput) continue;
      extend(s, s->sound + AHEAD_STEP);
      return true;
    }
    return false;
  }

  // The slot that holds block `b` decoded soundly through its first `need` bytes (and, when that
  // is all of it, to its end), for the caller to read from; null with *result the failure
  // otherwise. With `holding`, the block is taken into a slot only within the window (see the
  // top). Gives up (kOverBudget) once the walk has stopped: what others hold may never go then.
  // Under the lock, which it lets go while it decodes or waits.
  Slot* ready(uint64_t b, size_t need, bool holding, BrotliResult* result, size_t* declared) {
    const SolidBlock& block = blocks_[b];
    const bool to_end = need == block.size;
    for (;;) {
      if (stopping_) {
        if (declared != nullptr) *declared = static_cast<size_t>(block.size);
        *result = BrotliResult::kOverBudget;
        return nullptr;
      }
      // Even a block that is there: content held beyond the window could keep the walk's out.
      if (holding && !in_window(b)) {
        Sync::wait(changed_, mutex_);
        continue;
      }
      Slot* s = find(b);
      if (s == nullptr) {
        s = free_slot(false);
        if (s == nullptr) {
          Sync::wait(changed_, mutex_);
        } else if (!take(s, b)) {
          *result = refuse(static_cast<size_t>(block.size), declared);
          return nullptr;
        }
        continue;
      }
      s->used = ++clock_;
      if (s->sound >= need && (!to_end || s->step == BrotliStep::kEnd)) return s;
      if (s->step != BrotliStep::kOutput) {
        *result = BrotliResult::kInvalidData;
        return nullptr;
      }
      if (s->busy) {
        if (!ahead_ || !decode_ahead(b)) Sync::wait(changed_, mutex_);
        continue;
      }
      if (!extend(s, to_end ? SIZE_MAX : need)) {
        *result = refuse(static_cast<size_t>(block.size), declared);
        return nullptr;
      }
    }
  }

  // Bytes [from, from + n) of block `b` into `dst`, decoding the block as far as they need.
  BrotliResult copy(uint64_t b, size_t from, size_t n, uint8_t* dst, size_t* declared) {
    Held<Sync> hold(&mutex_);
    BrotliResult result = BrotliResult::kSuccess;
    Slot* s = ready(b, from + n, false, &result, declared);
    if (s == nullptr) return result;
    ++s->readers;
    const uint8_t* src = s->data.data + from;
    Sync::unlock(mutex_);
    if (n != 0) std::memcpy(dst, src, n);
    Sync::lock(mutex_);
    s->copied += n;
    if (--s->readers == 0) Sync::wake_all(changed_);
    return BrotliResult::kSuccess;
  }

  // The `size` bytes of `range` held where their blocks are decoded, into *out (see content).
  BrotliResult hold_pieces(const SolidBlockRange& range, uint64_t size, EntryContent* out,
                           size_t* declared) {
    Held<Sync> hold(&mutex_);
    uint64_t done = 0;
    for (uint64_t b = range.first; b < range.end; ++b) {
      const uint64_t from = b == range.first ? range.start : 0;
      const uint64_t part = std::min(block_size_ - from, size - done);
      BrotliResult result = BrotliResult::kSuccess;
      Slot* s = ready(b, static_cast<size_t>(from + part), true, &result, declared);
      if (s == nullptr) {
        let_go_locked(std::span<const size_t>(out->slots.data(), out->count));
        out->count = 0;
        return result;
      }
      ++s->readers;
      s->copied += part;
      out->pieces[out->count] = {s->data.data + from, static_cast<size_t>(part)};
      out->slots[out->count] = static_cast<size_t>(s - slots_.data());
      ++out->count;
      done += part;
    }
    out->holder = this;
    out->let_go = &SolidBlocks::let_go;
    return BrotliResult::kSuccess;
  }

  // Content held in `slots` is dropped (EntryContent::let_go).
  static void let_go(void* holder, std::span<const size_t> slots) {
    auto* self = static_cast<SolidBlocks*>(holder);
    Held<Sync> hold(&self->mutex_);
    self->let_go_locked(slots);
  }

  // Under the lock.
  void let_go_locked(std::span<const size_t> slots) {
    bool freed = false;
    for (const size_t k : slots) freed = --slots_[k].readers == 0 || freed;
    if (freed) Sync::wake_all(changed_);
  }

  // What a thread decodes ahead at a time before it looks at its own block again.
  static constexpr size_t AHEAD_STEP = size_t{2} << 20;

  const uint64_t block_size_;
  const std::span<const SolidBlock> blocks_;
  const bool ahead_;

  typename Sync::Mutex mutex_;
  // Everything below is guarded by mutex_.
  typename Sync::Cond changed_;  // a slot was taken, decoded further, or let go
  std::vector<Slot> slots_;
  uint64_t clock_ = 0;
  size_t started_ = 0;
  uint64_t next_unstarted_ = 0;  // no block from here on has been started yet
  uint64_t turn_block_ = 0;      // where the walk's turn is (turn_at)
  bool stopping_ = false;        // the walk has stopped the run
};
