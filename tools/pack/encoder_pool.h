// Memory for the Brotli encoders of one packing thread, kept from file to file.
#pragma once

#include <cstddef>
#include <vector>

#include "pack/pieces.h"

// Brotli's encoder allocates and frees its hash tables, ring buffer and command arrays for every
// file. Where the allocator maps and unmaps such blocks each time (glibc above its mmap threshold,
// the sanitizers' allocator always), that costs more than compressing a small file. Each worker
// keeps the blocks its encoders free, by size class, and hands them out again; only small blocks
// and a few MiB in all, so that large files do not hold memory for nothing. The allocator only
// places memory, so the streams are the same byte for byte.
struct EncoderPool {
  static constexpr size_t HEADER = 16;  // keeps the class and Brotli's 16-byte alignment
  static constexpr size_t CLASSES = 8 * 64;
  static constexpr size_t MAX_CACHED_BLOCK = 2 << 20;
  static constexpr size_t MAX_CACHED = 8 << 20;
  std::vector<void*> free_blocks[CLASSES];
  size_t cached = 0;  // bytes in free_blocks

  EncoderPool() = default;
  EncoderPool(const EncoderPool&) = delete;
  EncoderPool& operator=(const EncoderPool&) = delete;
  ~EncoderPool() {
    for (std::vector<void*>& blocks : free_blocks) {
      for (void* b : blocks) std::free(b);
    }
  }
};

// An encoder whose memory comes from `pool`; running out of memory stops the packer.
UniqueEncoder new_encoder(EncoderPool* pool);
