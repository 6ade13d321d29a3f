// The walk's workers: threads, one per processor the process may run on, that go through the
// entries ahead of the walk (walk.h). Each looks at the target's parent and the target, reads an
// existing file for its digest and decodes the content of an entry that is likely to be written.
// At an entry's turn the walk uses what was found only where the rules of prepare.h say the
// one-thread walk would have found the same, and does the rest itself; a worker never stops the
// run, so a stop comes at its own entry, from the walk.
//
// Where the walk has created a folder in this run, workers also precreate the entries' files in
// it ahead of the walk: a worker creates the file, empty, as the walk would at its turn, so that
// under Wine, where making a new name costs a look through the whole folder, the files of a
// first start are made on several threads. That is the only change a worker makes; it is made
// only where no other entry of the payload can name the same file (plan_precreates), and
// undone (the file deleted) wherever the walk alone would not have made it by then: at a stop,
// and for every precreated file ahead once a precreate meets a file there after all.
//
// `W` is the walk's shared record (walk.h's Walk): its os, entries, install_dir, pipeline,
// precreate_plan and precreated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bin_reader/payload/bin_reader.h"
#include "bin_reader/walk/pipeline.h"
#include "bin_reader/walk/prepare.h"
#include "bin_reader/walk/walk_os.h"
#include "shared/byte_buffer.h"
#include "shared/path.h"
#include "shared/text.h"

namespace walk_detail {

// On the walk's thread: deletes every precreated file the walk has not taken, which the walk
// alone would not have made yet. True when there was one.
template <typename W>
bool drop_precreated(W* walk) {
  bool any = false;
  for (auto& file : *walk->precreated) {
    if (!file.valid()) continue;
    walk->os->discard_precreated(file);
    any = true;
  }
  return any;
}

// No more precreates, and those ahead undone: one met a file there, so two names of the
// payload may be one file, and a precreated file may be what an earlier entry is to create. A
// deleted file changes what names resolve to as a new one does, so no finding made before it
// stands (see WrittenFiles::creates).
template <typename W>
void end_precreates(W* walk, WrittenFiles* written) {
  if (!walk->pipeline->precreates_open()) return;
  walk->pipeline->close_precreates();
  if (drop_precreated(walk)) {
    ++written->creates;
    walk->pipeline->created();
  }
}

// Decodes entry `i` ahead, within the budget (WalkPipeline::decode_ahead). An entry that finds no
// room by the time the walk needs it, or memory, is left to the walk: the work ahead never holds
// more than the budget.
template <typename W>
void decode_ahead(W* walk, size_t i, PreparedEntry* out) {
  walk->pipeline->decode_ahead(i, (*walk->entries)[i], out);
}

// UTF-16 text of a worker's, zero-terminated, in memory that may be refused.
struct WorkerText {
  ByteBuffer bytes;
  size_t size = 0;

  // Room for `n` units and the zero; false when it cannot be had. The memory grows in steps of
  // 64 KiB, room for any path the system opens, so it is had once.
  bool fit(size_t n) {
    return n < SIZE_MAX / 2 - 1 && bytes.try_resize((n + 1) * sizeof(char16_t), true);
  }
  char16_t* data() { return reinterpret_cast<char16_t*>(bytes.data); }
  std::u16string_view view() { return {data(), size}; }
  // Sets the text to `s`; false when it does not fit.
  bool set(std::u16string_view s) {
    if (!fit(s.size())) return false;
    std::copy(s.begin(), s.end(), data());
    data()[s.size()] = u'\0';
    size = s.size();
    return true;
  }
};

// What a worker keeps from entry to entry, all in memory that may be refused: it allocates
// nothing through operator new, whose failure would stop the run from its thread.
struct WorkerState {
  ByteBuffer buffer;  // for read_digest
  WorkerText name;    // the entry's name in UTF-16
  WorkerText target;  // its target path
  // The last parent folder found to exist: the walk removes nothing, so it still does, and the
  // entries of one folder, which come one after another, need not ask again.
  WorkerText known_parent;
  bool parent_known = false;
};

// Entry `i`'s target path in state->target, built as target_path builds it; false when the memory
// cannot be had.
template <typename W>
bool worker_target(const W& walk, const BinEntry& entry, WorkerState* state) {
  if (!state->name.fit(entry.name.size())) return false;
  state->name.size =
      utf8_to_utf16_into(entry.name, std::span<char16_t>(state->name.data(), entry.name.size()));
  const JoinedPath pieces = join_path_pieces(*walk.install_dir, state->name.view());
  WorkerText& target = state->target;
  if (!target.fit(pieces.size())) return false;
  char16_t* out = std::copy(pieces.head.begin(), pieces.head.end(), target.data());
  if (pieces.separator) *out++ = u'\\';
  out = std::copy(pieces.tail.begin(), pieces.tail.end(), out);
  *out = u'\0';
  target.size = pieces.size();
  return true;
}

// Precreates entry `i`'s file in `parent` where the walk has created that folder in this run (once
// it has, when the worker found it missing): true when the file is made, and *prepared says so.
// A file found there instead marks a collision for the walk, and the worker looks on as usual.
template <typename W>
bool try_precreate(W* walk, size_t i, std::u16string_view parent, WorkerState* state,
                   PreparedEntry* prepared) {
  auto& pipeline = *walk->pipeline;
  const size_t start = walk->precreate_plan->folder_start[i];
  const size_t after = prepared->parent_exists || start == i ? W::Pipeline::NO_ENTRY : start;
  if (!pipeline.begin_precreate(i, parent, after)) return false;
  typename W::File file;
  FileIdentity id;
  OsError error = 0;
  const Precreated made = walk->os->precreate(state->target.data(), &file, &id, &error);
  if (made == Precreated::kCreated) {
    (*walk->precreated)[i] = std::move(file);
    prepared->parent_exists = true;
    if (state->known_parent.view() == parent) state->parent_known = true;
    prepared->target = TargetFinding::kPrecreated;
    prepared->identity_known = id.index != 0;
    prepared->identity = id;
  } else if (made == Precreated::kThere) {
    prepared->precreate_collided = true;
  }
  pipeline.end_precreate();
  return made == Precreated::kCreated;
}

// What a worker finds for entry `i` ahead of the walk, into *prepared. False when memory ran out
// before the target was looked at: *prepared then holds nothing found, and the walk does it all
// itself at the turn, meeting there whatever it meets alone.
template <typename W>
bool look_ahead(W* walk, size_t i, size_t writes, WorkerState* state, PreparedEntry* prepared) {
  const BinEntry& entry = (*walk->entries)[i];
  if (!worker_target(*walk, entry, state)) return false;
  const std::u16string_view target = state->target.view();
  const std::u16string_view parent = target.substr(0, parent_folder_length(target));
  if (parent.empty() || (state->parent_known && parent == state->known_parent.view())) {
    prepared->parent_exists = true;
  } else {
    if (!state->known_parent.set(parent)) return false;
    state->parent_known = walk->os->exists(state->known_parent.data());
    prepared->parent_exists = state->parent_known;
  }
  if (walk->precreate_plan->precreatable[i] && try_precreate(walk, i, parent, state, prepared)) {
    if (worth_decoding_ahead(*prepared, entry)) decode_ahead(walk, i, prepared);
    return true;
  }
  // Read at once, without asking first whether it exists: read_digest finds a file missing
  // exactly where exists would. What it meets otherwise (held, a folder) is a failed read, which
  // the walk repeats at the entry's turn anyway. Under a parent found missing the target is
  // missing too, without asking: under Wine each failed lookup of a name scans the folder above
  // it. A target found missing is only a hint to the walk, which creates the file only if it is
  // not there.
  OsError error = 0;
  prepared->identity_known = writes != 0;
  if (!prepared->parent_exists) {
    prepared->target = TargetFinding::kMissing;
  } else {
    switch (walk->os->read_digest(state->target.data(), &state->buffer, &prepared->digest,
                                  prepared->identity_known ? &prepared->identity : nullptr,
                                  &error)) {
      case DigestRead::kRead:
        prepared->target = TargetFinding::kDigest;
        break;
      case DigestRead::kMissing:
        prepared->target = TargetFinding::kMissing;
        break;
      case DigestRead::kFailed:
        prepared->target = TargetFinding::kReadFailed;
        break;
    }
  }
  // Memory that runs out while decoding leaves the content to the walk (see decode_ahead); what
  // was found of the file stands.
  if (worth_decoding_ahead(*prepared, entry)) decode_ahead(walk, i, prepared);
  return true;
}

// A worker's thread.
template <typename W>
void prepare_entries(void* context) {
  auto* walk = static_cast<W*>(context);
  WorkerState state;
  // Without its read buffer a worker still takes its share of the entries, finding nothing, so
  // that each is published and the walk does it itself.
  const bool have_buffer = state.buffer.try_resize(READ_CHUNK, true);
  size_t i, creates, writes;
  bool redecode;
  while (walk->pipeline->claim(&i, &creates, &writes, &redecode)) {
    PreparedEntry prepared;
    if (redecode) {
      decode_ahead(walk, i, &prepared);
      walk->pipeline->publish_content(i, std::move(prepared));
      continue;
    }
    prepared.creates_seen = creates;
    if (!have_buffer || !look_ahead(walk, i, writes, &state, &prepared)) {
      prepared = PreparedEntry();
      prepared.creates_seen = creates;
    }
    walk->pipeline->publish(i, std::move(prepared));
    walk->pipeline->decode_blocks_ahead();
  }
}

}  // namespace walk_detail
