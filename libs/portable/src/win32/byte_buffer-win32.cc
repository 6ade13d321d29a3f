// The Launcher's byte buffers: address space reserved once, memory committed as the size grows,
// so growing never moves or copies the content and never holds it twice.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "shared/byte_buffer.h"
#include "shared/helper_threads.h"

namespace {

// Address space only, no memory or commit charge: more than nearly any file a payload carries,
// so a buffer is almost never moved; a larger stream gets a new reservation, twice as large, and
// one copy. Not more: under Wine every reserved page costs bookkeeping memory (16 GiB, about
// 8 MiB more peak memory on a start).
constexpr size_t RESERVATION = size_t{1} << 30;

// Commits are rounded up to this much, so small meta-blocks do not cost a call each; committed
// pages that are never written are never made resident.
constexpr size_t COMMIT_STEP = size_t{64} << 10;

// A buffer starts as a heap block and moves into a reservation of its own only when it grows
// past this, with one copy of at most this much. Most files of an application are small, and
// under Wine a reservation of its own costs a mapping made and unmapped (with every thread of
// the process interrupted for the unmapping) where a heap block costs a lock.
constexpr size_t HEAP_LIMIT = size_t{256} << 10;

// Heap blocks grow in steps of this much.
constexpr size_t HEAP_STEP = size_t{4} << 10;

// All heap blocks together hold at most this much; beyond it, a buffer gets a reservation of its
// own. The heap keeps what is freed for later blocks rather than giving it back, so this is also
// about the most that buffers leave in it.
constexpr size_t HEAP_TOTAL = size_t{8} << 20;

std::atomic<size_t> heap_in_use{0};  // the heap blocks' `committed` bytes, summed

// `n` rounded up to a multiple of `unit` (a power of two); 0 when that does not fit.
size_t round_up(size_t n, size_t unit) {
  return n > SIZE_MAX - (unit - 1) ? 0 : (n + unit - 1) & ~(unit - 1);
}

uint8_t* reserve(size_t size) {
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
}

// A buffer with memory and no reservation is a heap block of `committed` bytes.
bool on_heap(const ByteBuffer* buffer) { return buffer->data != nullptr && buffer->reserved == 0; }

}  // namespace

bool byte_buffer_grow(ByteBuffer* buffer, size_t n, bool last) {
  if (n <= buffer->committed) return true;
  if (refuse_helper_allocation()) return false;
  if (n <= HEAP_LIMIT && (buffer->data == nullptr || on_heap(buffer))) {
    const size_t capacity = round_up(n, HEAP_STEP);
    const size_t more = capacity - buffer->committed;
    if (heap_in_use.fetch_add(more) + more <= HEAP_TOTAL) {
      void* data = std::realloc(buffer->data, capacity);
      if (data != nullptr) {
        buffer->data = static_cast<uint8_t*>(data);
        buffer->committed = capacity;
        return true;
      }
    }
    heap_in_use -= more;
  }
  const size_t commit = round_up(n, COMMIT_STEP);
  if (commit == 0) return false;
  if (commit <= buffer->reserved) {
    if (VirtualAlloc(buffer->data + buffer->committed, commit - buffer->committed, MEM_COMMIT,
                     PAGE_READWRITE) == nullptr) {
      return false;
    }
    buffer->committed = commit;
    return true;
  }

  // Outgrown, or nothing reserved yet. The new range is twice the old one when that is more than
  // the default, or only what is needed when even the default cannot be had (a process whose
  // address space is limited). A first growth that is also the last needs no more than itself:
  // decoded content that waits for its turn, thousands of small files at once, then costs Wine's
  // bookkeeping nothing beyond its own pages.
  const size_t doubled = buffer->reserved <= SIZE_MAX / 2 ? 2 * buffer->reserved : commit;
  size_t reserved =
      last && buffer->reserved == 0 ? commit : std::max({RESERVATION, commit, doubled});
  uint8_t* data = reserve(reserved);
  if (data == nullptr) {
    reserved = commit;
    data = reserve(reserved);
  }
  if (data == nullptr) return false;
  if (VirtualAlloc(data, commit, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    VirtualFree(data, 0, MEM_RELEASE);
    return false;
  }
  const size_t size = buffer->size;
  if (size != 0) std::memcpy(data, buffer->data, size);
  byte_buffer_release(buffer);
  buffer->data = data;
  buffer->size = size;
  buffer->committed = commit;
  buffer->reserved = reserved;
  return true;
}

void byte_buffer_release(ByteBuffer* buffer) noexcept {
  if (on_heap(buffer)) {
    heap_in_use -= buffer->committed;
    std::free(buffer->data);
  } else if (buffer->data != nullptr) {
    VirtualFree(buffer->data, 0, MEM_RELEASE);
  }
  buffer->data = nullptr;
  buffer->size = 0;
  buffer->committed = 0;
  buffer->reserved = 0;
}

void* fallible_allocate(size_t size) noexcept {
  if (refuse_helper_allocation()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void fallible_free(void* p) noexcept { std::free(p); }
