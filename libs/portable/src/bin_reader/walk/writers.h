// The walk's writer threads. With workers, the bytes of a file the walk has opened and made room
// in go out through writer threads, which take the files in the walk's order (pipeline.h) and
// write several at once, while the walk goes on to the next entries. What a write may change is
// decided before it is handed over: the walk has opened the file and reserved its space on its
// own thread, in payload order, so which write ends first changes nothing that a start leaves.
// The walk waits for every write it has handed over before it reads a file itself or opens one it
// has found there (the only way it opens a file a second time), before a stop and at its end, so
// nothing it reads, and nothing after the run, can tell that the writes were not its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "bin_reader/walk/entry_content.h"
#include "bin_reader/walk/pipeline.h"
#include "threads/sync.h"

// A file opened and made room in, and the content that a writer is to put into it.
template <typename File>
struct PendingWrite {
  File file;
  EntryContent content;
  size_t charged = 0;  // bytes of `content` taken from the decode budget
};

// The writer threads, and what they write with.
template <typename Sync, typename Os>
struct WalkWriters {
  using Write = PendingWrite<typename Os::File>;
  using Pipeline = WalkPipeline<Sync, Write>;

  Os* os = nullptr;
  Pipeline* pipeline = nullptr;
  ThreadOwner<Sync> threads;  // none without workers: the walk writes each file itself
};

// Writes `item`'s content into its file, piece after piece, closes the file and frees the
// content; returns its share of the budget, which the caller gives back.
template <typename Os>
size_t finish_write(Os& os, PendingWrite<typename Os::File> item) {
  uint64_t at = 0;
  for (size_t k = 0; k < item.content.piece_count(); ++k) {
    const std::span<const uint8_t> piece = item.content.piece(k);
    if (!os.write_all(item.file, at, piece)) break;
    at += piece.size();
  }
  const size_t charged = item.charged;
  item = PendingWrite<typename Os::File>();
  return charged;
}

// A writer's thread: queued files, taken in the walk's order, each through finish_write.
template <typename Writers>
void write_files(void* context) {
  auto* writers = static_cast<Writers*>(context);
  typename Writers::Write item;
  while (writers->pipeline->take_write(&item)) {
    writers->pipeline->written(finish_write(*writers->os, std::move(item)));
  }
}

// Starts `count` writers; one that cannot be started leaves its share to the others, or to the
// walk alone.
template <typename Sync, typename Os>
void start_writers(WalkWriters<Sync, Os>* writers, size_t count) {
  for (size_t n = 0; n < count; ++n) {
    writers->threads.start(write_files<WalkWriters<Sync, Os>>, writers);
  }
}

// `item`, opened and made room in, to be written: handed to the writers, or written here on the
// walk's thread where there are none.
template <typename Sync, typename Os>
void write_or_hand_over(WalkWriters<Sync, Os>* writers, PendingWrite<typename Os::File> item) {
  if (!writers->threads.empty()) {
    writers->pipeline->hand_over(std::move(item));
  } else {
    writers->pipeline->release(finish_write(*writers->os, std::move(item)));
  }
}

// Waits until every write handed to the writers is done.
template <typename Sync, typename Os>
void wait_for_writes(WalkWriters<Sync, Os>* writers) {
  if (!writers->threads.empty()) writers->pipeline->wait_for_writes();
}

// Lets the writers finish what is queued and end, and waits for them.
template <typename Sync, typename Os>
void end_writes(WalkWriters<Sync, Os>* writers) {
  if (writers->threads.empty()) return;
  writers->pipeline->end_writes();
  writers->threads.join();
}
