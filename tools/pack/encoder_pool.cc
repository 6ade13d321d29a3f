#include "pack/encoder_pool.h"

#include <brotli/encode.h>

#include <cstdint>
#include <cstdlib>

#include "pack/os.h"

namespace {

// Classes of eight steps per power of two, (8 + j) << k bytes for class 8k + j: a block is at
// most an eighth larger than asked for.
size_t class_size(size_t c) { return size_t(8 + (c & 7)) << (c >> 3); }

size_t class_of(size_t n) {
  size_t k = 0;
  while ((size_t(16) << k) <= n) ++k;  // now n < 16 << k
  size_t c = 8 * k;
  while (class_size(c) < n) ++c;
  return c;
}

void* pool_alloc(void* opaque, size_t size) {
  auto* pool = static_cast<EncoderPool*>(opaque);
  if (size > SIZE_MAX / 4) stop_out_of_memory("the compressor's allocation failed");
  const size_t c = class_of(size + EncoderPool::HEADER);
  void* block;
  if (!pool->free_blocks[c].empty()) {
    block = pool->free_blocks[c].back();
    pool->free_blocks[c].pop_back();
    pool->cached -= class_size(c);
  } else {
    block = std::malloc(class_size(c));
    if (block == nullptr) stop_out_of_memory("the compressor's allocation failed");
  }
  *static_cast<size_t*>(block) = c;
  return static_cast<uint8_t*>(block) + EncoderPool::HEADER;
}

void pool_free(void* opaque, void* address) {
  if (address == nullptr) return;
  auto* pool = static_cast<EncoderPool*>(opaque);
  void* block = static_cast<uint8_t*>(address) - EncoderPool::HEADER;
  const size_t c = *static_cast<size_t*>(block);
  const size_t size = class_size(c);
  if (size > EncoderPool::MAX_CACHED_BLOCK || pool->cached + size > EncoderPool::MAX_CACHED) {
    std::free(block);
    return;
  }
  pool->free_blocks[c].push_back(block);
  pool->cached += size;
}

}  // namespace

UniqueEncoder new_encoder(EncoderPool* pool) {
  UniqueEncoder encoder(BrotliEncoderCreateInstance(pool_alloc, pool_free, pool));
  if (encoder == nullptr) stop_out_of_memory("the compressor could not be created");
  return encoder;
}
