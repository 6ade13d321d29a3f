// The Launcher's byte buffers: address space reserved once, memory committed as the size grows,
// so growing never moves or copies the content and never holds it twice.
#include <windows.h>

#include <algorithm>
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

// `n` rounded up to a multiple of `unit` (a power of two); 0 when that does not fit.
size_t round_up(size_t n, size_t unit) {
  return n > SIZE_MAX - (unit - 1) ? 0 : (n + unit - 1) & ~(unit - 1);
}

uint8_t* reserve(size_t size) {
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
}

}  // namespace

bool byte_buffer_grow(ByteBuffer* buffer, size_t n, bool last) {
  if (n <= buffer->committed) return true;
  if (refuse_helper_allocation()) return false;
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
  if (buffer->data != nullptr) VirtualFree(buffer->data, 0, MEM_RELEASE);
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
