// An entry's decoded content, as the walk hands it to a writer: bytes of its own (a per-file
// stream's, or a solid entry's copied out), or pieces of a solid payload's decoded blocks, held
// where they were decoded (solid_blocks.h) until the content is dropped, so that a solid entry's
// bytes are not held twice while they wait to be written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "shared/byte_buffer.h"

// The most blocks an entry's content may be held in; an entry that spans more is copied out.
inline constexpr size_t MAX_CONTENT_PIECES = 9;

struct EntryContent {
  ByteBuffer owned;  // without pieces, the content

  // Held pieces, in order, and the slots of the blocks that hold them: `let_go` gives them back to
  // `holder` (the blocks), under the blocks' own lock, when the content is dropped. The pieces
  // are had only when every byte of them decoded soundly.
  std::array<std::span<const uint8_t>, MAX_CONTENT_PIECES> pieces{};
  std::array<size_t, MAX_CONTENT_PIECES> slots{};
  size_t count = 0;
  void* holder = nullptr;
  void (*let_go)(void* holder, std::span<const size_t> slots) = nullptr;

  EntryContent() = default;
  EntryContent(const EntryContent&) = delete;
  EntryContent& operator=(const EntryContent&) = delete;
  EntryContent(EntryContent&& other) noexcept { take(&other); }
  EntryContent& operator=(EntryContent&& other) noexcept {
    if (this != &other) {
      reset();
      take(&other);
    }
    return *this;
  }
  ~EntryContent() { reset(); }

  // Drops the content, whichever it is.
  void reset() noexcept {
    owned = ByteBuffer();
    if (holder != nullptr) let_go(holder, std::span<const size_t>(slots.data(), count));
    holder = nullptr;
    count = 0;
  }

  bool held() const { return holder != nullptr; }

  uint64_t size() const {
    if (!held()) return owned.size;
    uint64_t n = 0;
    for (size_t k = 0; k < count; ++k) n += pieces[k].size();
    return n;
  }

  // The bytes, in `piece_count` pieces one after another.
  size_t piece_count() const { return held() ? count : 1; }
  std::span<const uint8_t> piece(size_t k) const { return held() ? pieces[k] : owned.bytes(); }

 private:
  void take(EntryContent* other) noexcept {
    owned = std::move(other->owned);
    pieces = other->pieces;
    slots = other->slots;
    count = std::exchange(other->count, 0);
    holder = std::exchange(other->holder, nullptr);
    let_go = other->let_go;
  }
};
