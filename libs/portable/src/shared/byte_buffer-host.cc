// Byte buffers on the host (the packer, the native tests): one heap block grown with realloc,
// which for large blocks moves pages rather than bytes. Capacity grows by half again at least, so
// that many small growths cost linear time even where realloc does copy (under the sanitizers).
#include <algorithm>
#include <cstdlib>

#include "shared/byte_buffer.h"

bool byte_buffer_grow(ByteBuffer* buffer, size_t n, bool /*last*/) {
  if (n <= buffer->committed) return true;
  const size_t half = buffer->committed / 2;
  const size_t capacity =
      std::max(n, buffer->committed <= SIZE_MAX - half ? buffer->committed + half : n);
  void* data = std::realloc(buffer->data, capacity);
  if (data == nullptr) return false;
  buffer->data = static_cast<uint8_t*>(data);
  buffer->committed = capacity;
  buffer->reserved = capacity;
  return true;
}

void byte_buffer_release(ByteBuffer* buffer) noexcept {
  std::free(buffer->data);
  buffer->data = nullptr;
  buffer->size = 0;
  buffer->committed = 0;
  buffer->reserved = 0;
}

void* fallible_allocate(size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }

void fallible_free(void* p) noexcept { std::free(p); }
