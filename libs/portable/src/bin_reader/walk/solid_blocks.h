// The decoded blocks of a solid payload (payload/solid_format.h) that the walk and its workers
// share. An entry's content is copied out of the blocks that hold it into a buffer of its own,
// so the walk's rules go on as for the per-file kind, where each entry's content is a buffer of
// its own: only where the bytes come from differs. A block is decoded only as far as the last
// byte an entry has asked for, and on from there when a later entry asks for more, so a start
// that rewrites one file decodes only up to that file's end in its block.
//
// At most `slots` blocks are held decoded at once, each in a buffer of its own size made once,
// so the bytes out never move: while one thread decodes a block further, others copy out what
// is already there. A slot goes to another block only when nobody decodes or copies in it, the
// least recently used first; a block it held is decoded again from its start if asked for
// later. One lock over all of it, and each change together with its wake, in one method.
// Portable over a sync policy (threads/sync.h), as the pipeline is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "bin_reader/decoder/brotli_decoder.h"
#include "bin_reader/payload/solid_format.h"
#include "shared/byte_buffer.h"
#include "threads/sync.h"

template <typename Sync>
class SolidBlocks {
 public:
  // `blocks` must outlive this; `slots` is at least 1. Nothing is allocated until a block is
  // asked for, and then only in memory that may be refused: workers' threads ask.
  SolidBlocks(uint64_t block_size, std::span<const SolidBlock> blocks, size_t slots)
      : block_size_(block_size), blocks_(blocks), slots_(std::max<size_t>(slots, 1)) {}
  SolidBlocks(const SolidBlocks&) = delete;
  SolidBlocks& operator=(const SolidBlocks&) = delete;

  // The `size` bytes at `offset` of the concatenated contents into *out, replacing its content,
  // with the size taken from *budget first (null: no limit), as brotli_decode with a budget
  // takes it: kSuccess with out->size bytes kept taken; kOverBudget with *declared the size when
  // the budget lacks it; kNoMemory with *declared the size that could not be had;
  // kInvalidData when a block that holds them does not decode as far as them, or, for bytes
  // that end a block, does not end well there with its stated size. On failure *out is empty
  // and nothing is kept from *budget.
  BrotliResult content(uint64_t offset, uint64_t size, ByteBuffer* out, DecodeBudget* budget,
                       size_t* declared) {
    out->resize(0);
    if (size > SIZE_MAX / 2) return refuse(size, declared);
    const size_t n = static_cast<size_t>(size);
    if (budget != nullptr && !budget->take(n)) {
      if (declared != nullptr) *declared = n;
      return BrotliResult::kOverBudget;
    }
    BrotliResult result = BrotliResult::kSuccess;
    if (!out->try_resize(n, true)) {
      result = refuse(n, declared);
    } else {
      for (uint64_t at = offset; at < offset + size && result == BrotliResult::kSuccess;) {
        const uint64_t b = at / block_size_;
        const uint64_t from = at % block_size_;
        const uint64_t part = std::min(block_size_ - from, offset + size - at);
        result = copy(b, static_cast<size_t>(from), static_cast<size_t>(part),
                      out->data + (at - offset), declared);
        at += part;
      }
    }
    if (result != BrotliResult::kSuccess) {
      out->resize(0);
      if (budget != nullptr) budget->give(n);
    }
    return result;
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
    bool busy = false;   // a thread starts or goes on with the decode, outside the lock
    size_t readers = 0;  // threads copying out, outside the lock
    uint64_t used = 0;   // when last asked for, for the choice of a slot to take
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

  // A slot that nobody uses, an empty one first, else the least recently used; null when each
  // is busy or being copied from. Under the lock.
  Slot* free_slot() {
    Slot* best = nullptr;
    for (Slot& s : slots_) {
      if (s.busy || s.readers != 0) continue;
      if (s.block == NO_BLOCK) return &s;
      if (best == nullptr || s.used < best->used) best = &s;
    }
    return best;
  }

  // Bytes [from, from + n) of block `b` into `dst`, decoding the block as far as they need.
  BrotliResult copy(uint64_t b, size_t from, size_t n, uint8_t* dst, size_t* declared) {
    const SolidBlock& block = blocks_[b];
    const size_t need = from + n;
    const bool to_end = need == block.size;
    Sync::lock(mutex_);
    for (;;) {
      Slot* s = find(b);
      if (s == nullptr) {
        s = free_slot();
        if (s == nullptr) {
          Sync::wait(changed_, mutex_);
          continue;
        }
        s->block = b;
        s->sound = 0;
        s->step = BrotliStep::kOutput;
        s->busy = true;
        ++started_;
        Sync::unlock(mutex_);
        const bool made = brotli_prefix_start(&s->decode, block.stream, &s->data,
                                              static_cast<size_t>(block.size));
        Sync::lock(mutex_);
        s->busy = false;
        if (!made) {
          s->block = NO_BLOCK;
          Sync::unlock(mutex_);
          Sync::wake_all(changed_);
          return refuse(static_cast<size_t>(block.size), declared);
        }
        Sync::wake_all(changed_);
        continue;
      }
      s->used = ++clock_;
      if (s->sound >= need && (!to_end || s->step == BrotliStep::kEnd)) {
        ++s->readers;
        const uint8_t* src = s->data.data + from;
        Sync::unlock(mutex_);
        if (n != 0) std::memcpy(dst, src, n);
        Sync::lock(mutex_);
        const bool last = --s->readers == 0;
        Sync::unlock(mutex_);
        if (last) Sync::wake_all(changed_);
        return BrotliResult::kSuccess;
      }
      if (s->step != BrotliStep::kOutput) {
        Sync::unlock(mutex_);
        return BrotliResult::kInvalidData;
      }
      if (s->busy) {
        Sync::wait(changed_, mutex_);
        continue;
      }
      s->busy = true;
      Sync::unlock(mutex_);
      size_t sound = 0;
      const BrotliStep step = brotli_prefix_decode(&s->decode, to_end ? SIZE_MAX : need, &sound);
      // Tables that could not be had are no fault of the block: it is dropped, to be decoded
      // again by whoever asks next, and the caller meets the shortage as a decode's.
      const bool short_of_memory = step == BrotliStep::kInvalidData &&
                                   brotli_prefix_failure(s->decode) == BrotliFailure::kNoMemory;
      Sync::lock(mutex_);
      s->busy = false;
      s->sound = sound;
      s->step = step;
      if (short_of_memory) s->block = NO_BLOCK;
      // A stream that ended short of what is asked for, or failed, stays so: the next round
      // answers kInvalidData unless the bytes asked for are sound.
      Sync::unlock(mutex_);
      Sync::wake_all(changed_);
      if (short_of_memory) return refuse(static_cast<size_t>(block.size), declared);
      Sync::lock(mutex_);
    }
  }

  const uint64_t block_size_;
  const std::span<const SolidBlock> blocks_;

  typename Sync::Mutex mutex_;
  // Everything below is guarded by mutex_.
  typename Sync::Cond changed_;  // a slot was taken, decoded further, or let go
  std::vector<Slot> slots_;
  uint64_t clock_ = 0;
  size_t started_ = 0;
};
