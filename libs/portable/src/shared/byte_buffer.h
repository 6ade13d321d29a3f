// An owned byte buffer for decoded content. In the Launcher it grows in place inside address space
// reserved up front, so a file's content is not copied or held twice while it grows, and the
// memory behind it is its size rounded up to 64 KiB, of which only the pages written are ever
// resident. On the host (tests, the packer) it is a heap block grown with realloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "shared/fatal.h"

struct ByteBuffer;

// The platform's part, one definition per tree (byte_buffer-win32.cc, byte_buffer-host.cc).
// Grow: makes `committed` at least n, keeping the first `size` bytes; `data` moves only when n
// exceeds `reserved`. With `last`, the buffer will grow no further, so a first reservation is
// made for n alone. False when the memory cannot be had, and the buffer is then as it was.
// Release: frees everything and leaves the buffer empty.
bool byte_buffer_grow(ByteBuffer* buffer, size_t n, bool last);
void byte_buffer_release(ByteBuffer* buffer) noexcept;

// Heap memory that may be refused: null when `size` bytes cannot be had, never a stop. For the
// decoder's own state, which the walk's helper threads must be able to do without. Freed with
// fallible_free.
void* fallible_allocate(size_t size) noexcept;
void fallible_free(void* p) noexcept;

struct ByteBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;       // bytes in use
  size_t committed = 0;  // bytes usable at `data` without growing
  size_t reserved = 0;   // bytes of address space held at `data` (>= committed)

  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data(std::exchange(other.data, nullptr)),
        size(std::exchange(other.size, 0)),
        committed(std::exchange(other.committed, 0)),
        reserved(std::exchange(other.reserved, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      byte_buffer_release(this);
      data = std::exchange(other.data, nullptr);
      size = std::exchange(other.size, 0);
      committed = std::exchange(other.committed, 0);
      reserved = std::exchange(other.reserved, 0);
    }
    return *this;
  }
  ~ByteBuffer() { byte_buffer_release(this); }

  // Makes the size `n`, keeping the first min(size, n) bytes where they are. Bytes past the old
  // size hold unspecified values until written. Shrinking keeps the memory for later growth.
  // Memory that runs out is the allocation-failure stop.
  void resize(size_t n) {
    if (!try_resize(n, false)) fatal_allocation_failed(n);
  }

  // As resize, for the last growth of the buffer: a buffer that reserved nothing yet reserves
  // only what `n` needs, so that many buffers waiting at once hold little address space.
  void resize_last(size_t n) {
    if (!try_resize(n, true)) fatal_allocation_failed(n);
  }

  // As resize (or, with `last`, resize_last), but memory that runs out is no stop: false, and
  // the buffer is as it was. For threads that must leave the stop to the walk.
  bool try_resize(size_t n, bool last) {
    if (n > committed && !byte_buffer_grow(this, n, last)) return false;
    size = n;
    return true;
  }

  std::span<uint8_t> bytes() { return {data, size}; }
  std::span<const uint8_t> bytes() const { return {data, size}; }
  bool empty() const { return size == 0; }
};
