// The extraction walk: every entry's file under the install folder brought up to date, in
// payload order, over what it asks of the system (walk_os.h) and a sync policy
// (threads/sync.h), so that its decisions are tested natively on a file system in memory.
//
// The walk runs on the calling thread and alone prints, decides and stops. Worker threads go
// through the entries ahead of it (workers.h): they look, read, decode and, in a folder the walk
// created, precreate; at an entry's turn the walk uses what was found only where the rules of
// prepare.h say the one-thread walk would have found the same, and does the rest itself. With
// workers, the files the walk has opened and made room in are written by writer threads
// (writers.h), in the walk's order, and the walk waits for those writes before it reads or
// reopens a file, before a stop and at its end. What the threads share, and the decode budget
// that bounds the content they hold, is the pipeline's (pipeline.h).
//
// A file that is there and cannot be rewritten because it is in use (a running program's image,
// a library it has loaded, a file mapped into memory) is renamed aside and written afresh under
// its name (aside.h); the old program keeps running from the renamed file. After the walk, the
// aside files that earlier starts left and that nothing holds any more are deleted. A Launcher
// that keeps an install list then removes what an earlier version installed and this payload no
// longer has, and the folders that leaves empty (removal.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bin_reader/decoder/brotli_decoder.h"
#include "bin_reader/payload/bin_reader.h"
#include "bin_reader/walk/aside.h"
#include "bin_reader/walk/pipeline.h"
#include "bin_reader/walk/prepare.h"
#include "bin_reader/walk/removal.h"
#include "bin_reader/walk/walk_os.h"
#include "bin_reader/walk/workers.h"
#include "bin_reader/walk/writers.h"
#include "shared/byte_buffer.h"
#include "shared/fatal.h"
#include "shared/path.h"
#include "shared/text.h"
#include "threads/sync.h"

// A solid payload's decoded bytes: blocks held whole (see solid_blocks.h) within
// SOLID_BLOCKS_SHARE_QUARTERS quarters of the limits' budget, at least one and at most one per
// thread that decodes them: 80 MiB, 5 blocks of 16 MiB. Content is written from the blocks, so
// only an entry that spans more blocks than that is copied out, within
// SOLID_CONTENT_SHARE_SIXTEENTHS of the budget (12 MiB). Measured under Wine 8 on a first start of
// the PE folder (638 MB in 40 blocks of 16 MiB), as extra peak private memory against the bound of
// 105 MiB, on 15 processors: 5 blocks 0.36 s and 99 MiB, 6 blocks 0.35 s but 115 MiB. Before the
// content was written from the blocks, each entry's was copied out, and the copies took the room
// of two blocks: 3 blocks and 12 MiB of copies 0.70 s and 104 MiB, 5 and 64 MiB 0.36 s but
// 152 MiB. The blocks in flight set the pace, and memory bounds them.
inline constexpr size_t SOLID_BLOCKS_SHARE_QUARTERS = 5;
inline constexpr size_t SOLID_CONTENT_SHARE_SIXTEENTHS = 3;
inline constexpr size_t MAX_SOLID_BLOCK_SLOTS = MAX_PREPARE_WORKERS + 1;
// An entry may be held across every slot, one piece in each.
static_assert(MAX_SOLID_BLOCK_SLOTS <= MAX_CONTENT_PIECES);

// How much the walk's threads may hold (the tests make it small).
struct WalkLimits {
  size_t budget = PREPARED_CONTENT_BUDGET;  // decoded content waiting for its turn
  // Files handed to the writers and not yet written, at most: each holds an open file, and
  // thousands of tiny files would otherwise hold thousands.
  size_t max_pending_writes = 64;
};

namespace walk_detail {

// What the walk's threads share: the pipeline, and what does not change during the walk.
template <typename Sync, typename Os>
struct Walk {
  using File = typename Os::File;
  using Writers = WalkWriters<Sync, Os>;
  using Write = typename Writers::Write;
  using Pipeline = typename Writers::Pipeline;

  Os* os = nullptr;
  const std::u16string* install_dir = nullptr;
  const std::vector<BinEntry>* entries = nullptr;
  const AsidePlan* aside = nullptr;
  Pipeline* pipeline = nullptr;
  ThreadOwner<Sync>* workers = nullptr;
  Writers* writers = nullptr;
  const PrecreatePlan* precreate_plan = nullptr;
  // Per entry, the file a worker precreated, until the walk takes it or deletes it. A worker sets
  // its entry's before end_precreate; the walk reads one after take_found or close_precreates.
  std::vector<File>* precreated = nullptr;
};

// Before the walk's stop, whatever its cause (a failed check, a failed console write, memory
// that ran out): every file that the walk has handed over is written first, as the one-thread
// walk would have written it before reaching this entry. No other thread may still be reading,
// decoding, writing or waiting when the process ends: under Wine a fast-fail while workers were
// busy sometimes ended the process with a crash (SIGSEGV) instead of the fast-fail status.
// Workers hold nothing that is written, so waiting for them changes nothing but the time the
// stop takes. Only the walk stops the run, and only through here.
// Precreated files the walk has not reached are deleted: the walk alone would not have made them.
template <typename W>
void quiet_for_stop(W* walk) {
  end_writes(walk->writers);
  walk->pipeline->stop();
  walk->workers->join();
  drop_precreated(walk);
}

// The walk's stop: `line` on stderr, and the process ends.
template <typename W>
[[noreturn]] void stop_run(W* walk, const std::string& line) {
  quiet_for_stop(walk);
  walk->os->stop(line);
}

// The allocation-failure stop, with the line formatted without the heap.
template <typename W>
[[noreturn]] void stop_out_of_memory(W* walk, size_t size) {
  quiet_for_stop(walk);
  walk->os->stop_out_of_memory(size);
}

template <typename W>
[[noreturn]] void stop_failed(W* walk, std::string_view description) {
  stop_run(walk, std::string(FAILED_OPERATION_SENTENCE) + ": " + std::string(description));
}

// One line on stdout; a failure to write it stops the run through stop_run.
template <typename W>
void print(W* walk, const std::string& line) {
  std::string stop_line;
  if (!walk->os->print_line(line, &stop_line)) stop_run(walk, stop_line);
}

template <typename W>
std::u16string target_path(const W& walk, const BinEntry& entry) {
  return join_path(*walk.install_dir, utf8_to_utf16(entry.name));
}

// How the walk has an entry's file at its turn: first (find_target) taken from a worker's
// precreate, created where it was found missing, or looked at; then, where it was looked at and
// is to be written, opened (open_target).
enum class Had : uint8_t {
  kPrecreated,  // the file a worker precreated, with the content: the create of this turn
  kCreated,     // created: found missing ahead and missing still, or missing at the open
  kThere,       // a file is there, whose digest was taken; not opened
  kMissing,     // nothing was found there; not opened
  kOpened,      // the file that was there, opened as it is
  kMovedAside,  // the file there was in use: renamed aside, and the target created afresh
  kLeft,        // it could not be opened nor moved aside: left as it was found
};

// An entry's content at its turn, taken once, where it is first needed (take_content).
struct TurnContent {
  bool taken = false;
  BrotliResult result = BrotliResult::kSuccess;
  size_t wanted = 0;  // with kNoMemory, the size that could not be had
};

// Entry `index`'s content into *write, taken the first time it is asked for and kept in
// *content; true when it is there. The pipeline has it as decoded ahead or decodes it now
// (WalkPipeline::content_for_turn), within the budget where there are writers. Content that cannot
// be had leaves *write empty, and the entry goes the way in which the walk alone meets the
// failure: a file there whose digest matches is still skipped; otherwise the stop comes before
// the target is touched.
template <typename W>
bool take_content(W& walk, size_t index, PreparedEntry* prepared, typename W::Write* write,
                  TurnContent* content) {
  if (content->taken) return content->result == BrotliResult::kSuccess;
  content->taken = true;
  content->result =
      walk.pipeline->content_for_turn(index, (*walk.entries)[index], !walk.writers->threads.empty(),
                                      prepared, &write->content, &write->charged, &content->wanted);
  if (content->result != BrotliResult::kSuccess) write->content.reset();
  return content->result == BrotliResult::kSuccess;
}

// Content taken for a file that is not written after all goes back.
template <typename W>
void drop_content(W& walk, typename W::Write* write) {
  write->content.reset();
  walk.pipeline->release(std::exchange(write->charged, 0));
}

// The first step of entry `index`'s turn: the target's folder made where it may be missing, and
// the target had (the file in *write, with its content) or looked at, with what `prepared` holds
// where it still stands. kThere with the file's digest in *digest.
template <typename W>
Had find_target(W& walk, size_t index, const std::u16string& target, PreparedEntry* prepared,
                WrittenFiles* written, ByteBuffer* buffer, typename W::Write* write,
                TurnContent* content, std::string* digest) {
  auto& os = *walk.os;
  if (prepared->precreate_collided) end_precreates(&walk, written);

  if (!parent_finding_stands(*prepared)) {
    const std::u16string parent = parent_folder(target);
    if (!parent.empty() && !os.exists(parent.c_str())) {
      // Recorded before it is made: a worker that finds the folder there must find it recorded,
      // or it takes it for one an earlier start made and precreates nothing in it. Should the
      // make fail, a precreate there fails too, and the walk meets the failure at the turn.
      if (walk.pipeline->precreates_open()) walk.pipeline->folder_created(parent);
      os.create_folders(parent);
    }
  }

  // A precreated file is the one the walk creates here, when its content can be had; otherwise
  // it goes, and the entry goes the way of a target found missing, which meets the failure as
  // the walk alone does. One deleted meanwhile (end_precreates) leaves a target found missing.
  if (prepared->target == TargetFinding::kPrecreated) {
    typename W::File& made = (*walk.precreated)[index];
    prepared->target = TargetFinding::kMissing;
    if (made.valid()) {
      if (take_content(walk, index, prepared, write, content)) {
        write->file = std::move(made);
        return Had::kPrecreated;
      }
      os.discard_precreated(made);
    }
  }
  // A target found missing ahead is most likely missing still: its content is taken and the file
  // created only if it is not there, which asks the file system once where a look and a create
  // would ask twice. Anything else (the file is there after all, the content does not decode,
  // the create fails for another reason) goes the way of the one-thread walk below, which meets
  // it as it would alone.
  if (prepared->done && prepared->target == TargetFinding::kMissing &&
      take_content(walk, index, prepared, write, content)) {
    Opened opened;
    write->file = os.open_for_writing(target, Disposition::kCreateNew, &opened);
    if (write->file.valid()) return Had::kCreated;
  }

  if (digest_finding_stands(*prepared, *written)) {
    digest->assign(prepared->digest.data(), prepared->digest.size());
    return Had::kThere;
  }
  if (!os.exists(target.c_str())) return Had::kMissing;
  // The file may be one that a write handed over has still to fill; and once it is opened
  // below, no write of an earlier entry may still go into it.
  wait_for_writes(walk.writers);
  OsError error = 0;
  HexDigest found;
  if (os.read_digest(target.c_str(), buffer, &found, nullptr, &error) != DigestRead::kRead) {
    stop_failed(&walk, os.error_text(error));
  }
  digest->assign(found.data(), found.size());
  return Had::kThere;
}

// Renames the file in use at `target` to the first aside name that neither an entry nor a file
// has, into *aside, and creates `target` afresh. An invalid file when the file cannot be renamed
// (it is held without delete sharing, say) and stays where it was, or when the create fails
// after all, which puts the file back. The renamed file counts as written: a digest a worker
// took of it must not stand for a later entry that names it another way.
template <typename W>
typename W::File move_aside_and_create(W& walk, const BinEntry& entry, const std::u16string& target,
                                       WrittenFiles* written, std::u16string* aside) {
  std::string relative;
  if (!relative_path_of(entry.name, &relative)) return typename W::File();
  FileIdentity id;
  const bool id_known = walk.os->path_identity(target, &id);
  if (!move_aside_file(*walk.os, *walk.install_dir, *walk.aside, relative, target, aside)) {
    return typename W::File();
  }
  if (id_known) {
    written->add(id);
  } else {
    written->unknown = true;
  }
  Opened opened;
  typename W::File file = walk.os->open_for_writing(target, Disposition::kCreateNew, &opened);
  if (!file.valid()) walk.os->move_file(*aside, target);
  return file;
}

// The target opened for writing, for an entry found there (`there`) or missing: kOpened, or
// kCreated where it was missing after all; a file there that is in use is moved aside into
// *aside and the target created afresh (kMovedAside). Opened as it is, not emptied: the old
// content stays whole until reserve has found room for the new one.
template <typename W>
Had open_target(W& walk, const BinEntry& entry, const std::u16string& target, bool there,
                WrittenFiles* written, typename W::File* file, std::u16string* aside) {
  Opened opened;
  *file = walk.os->open_for_writing(target, Disposition::kOpen, &opened);
  if (file->valid()) return opened.existed ? Had::kOpened : Had::kCreated;
  if (there && walk.os->in_use(target, opened.error)) {
    *file = move_aside_and_create(walk, entry, target, written, aside);
    if (file->valid()) return Had::kMovedAside;
  }
  return Had::kLeft;
}

// One entry at its turn, as the one-thread walk handles it: the target had or looked at, and
// then the rules of a start.
template <typename W>
void extract_entry(W& walk, size_t index, PreparedEntry* prepared, WrittenFiles* written,
                   ByteBuffer* buffer) {
  auto& os = *walk.os;
  const BinEntry& entry = (*walk.entries)[index];
  const std::u16string target = target_path(walk, entry);
  typename W::Write write;
  TurnContent content;
  std::string found;     // the digest of the file there, with Had::kThere
  std::u16string aside;  // where the file in use at `target` went, with Had::kMovedAside
  Had had = find_target(walk, index, target, prepared, written, buffer, &write, &content, &found);

  // A file there whose digest is the entry's is left alone.
  if (had == Had::kThere) {
    const std::string stored = decode_text(entry.md5);
    if (found == stored) {
      drop_content(walk, &write);
      print(&walk, "skip " + entry.name);
      return;
    }
    print(&walk, "writing " + display_text(target));
    print(&walk, stored + " -> " + found);
  }
  if (had == Had::kThere || had == Had::kMissing) {
    // Decoded before the target is touched: a stream that does not decode stops the run with
    // the file as it was. What was decoded ahead is the same bytes; a failure ahead is met again
    // here. Memory that runs out is met as the one-thread walk meets it, with nothing else held.
    if (!take_content(walk, index, prepared, &write, &content)) {
      if (content.result == BrotliResult::kNoMemory) stop_out_of_memory(&walk, content.wanted);
      stop_failed(&walk, UNDECODABLE_STREAM);  // with the workers quiet first
    }
    had = open_target(walk, entry, target, had == Had::kThere, written, &write.file, &aside);
    if (had == Had::kLeft) {
      drop_content(walk, &write);
      return;
    }
  }
  const bool created = had != Had::kOpened;
  if (created) {
    ++written->creates;
    walk.pipeline->created();
  }
  // Recorded before the first byte goes out, so that no digest a worker took of this file,
  // whenever it took it, is used for a later entry.
  FileIdentity id = prepared->identity;
  if ((had == Had::kPrecreated && prepared->identity_known) || os.identity(write.file, &id)) {
    written->add(id);
  } else {
    written->unknown = true;
  }
  walk.pipeline->written_to();
  // The room for the content, taken here, on the walk's thread and in payload order, before a
  // byte goes out: which files a full volume leaves as they were is the walk's decision, whenever
  // the writers get to them. A file that does not fit is left as this start found it: the old
  // content whole, or no file where there was none (the empty one just created goes, so that the
  // application finds it missing rather than cut short), or the file in use back under its name.
  if (!os.reserve(write.file, write.content.size())) {
    write.file = typename W::File();
    if (created) os.remove_file(target);
    if (had == Had::kMovedAside) os.move_file(aside, target);
    drop_content(walk, &write);
    return;
  }
  write_or_hand_over(walk.writers, std::move(write));
}

// The number of blocks held decoded at once for a solid payload of `block_size` within a walk's
// `budget` (see SOLID_BLOCKS_SHARE_QUARTERS).
inline size_t solid_block_slots(size_t budget, uint64_t block_size) {
  const uint64_t fit = budget / 4 * SOLID_BLOCKS_SHARE_QUARTERS / block_size;
  return static_cast<size_t>(std::clamp<uint64_t>(fit, 1, MAX_SOLID_BLOCK_SLOTS));
}

}  // namespace walk_detail

// A solid payload's blocks (BinReader's block_size and blocks), where the entries' content is;
// block_size 0 for the per-file kind, where each entry has a stream of its own.
struct WalkBlocks {
  uint64_t block_size = 0;
  std::span<const SolidBlock> blocks;
};

// Brings every entry's file under `install_dir` up to date, in order, with workers where the
// process may run on more than one processor; with `list` keeping an install list, then removes
// what an earlier version installed and this payload no longer has (removal.h).
template <typename Sync, WalkOs Os>
void extract_walk(Os& os, const std::vector<BinEntry>& entries, const std::u16string& install_dir,
                  const WalkLimits& limits = WalkLimits(),
                  const InstallListStart& list = InstallListStart(),
                  const WalkBlocks& solid = WalkBlocks()) {
  using namespace walk_detail;
  using W = Walk<Sync, Os>;
  // Before any file is written, precreated ones included: from here on the standing list names
  // every file this start may write.
  bool made_install_dir = false;
  std::optional<InstallListRun> listed =
      begin_install_list(os, install_dir, entries, list, &made_install_dir);
  const AsidePlan aside = plan_aside(entries);
  ByteBuffer buffer;
  Removals removals;
  // A stale file where the payload needs a folder, or a stale folder where it needs a file,
  // would stop the walk at every start: those go first.
  if (listed) remove_in_the_way(os, install_dir, aside, &*listed, &buffer, &removals);
  // A solid payload's blocks, and its content's share of the budget.
  std::optional<SolidBlocks<Sync>> blocks;
  size_t content_budget = limits.budget;
  if (solid.block_size != 0) {
    // A first start needs every byte: threads that would wait for a block decode later ones.
    const bool fresh = made_install_dir || (!list.kept && !os.exists(install_dir.c_str()));
    blocks.emplace(solid.block_size, solid.blocks,
                   solid_block_slots(limits.budget, solid.block_size), fresh);
    content_budget = limits.budget / 16 * SOLID_CONTENT_SHARE_SIXTEENTHS;
  }
  typename W::Pipeline pipeline(entries.size(), content_budget, limits.max_pending_writes,
                                blocks ? &*blocks : nullptr);
  // Made for the list, which holds nothing an entry can name: the folder the walk would have
  // made for its first file, as new, in which workers may precreate the top-level files.
  if (made_install_dir) pipeline.folder_created(parent_folder(join_path(install_dir, u"x")));
  // Declared after the pipeline: the threads are joined before it goes.
  ThreadOwner<Sync> workers;
  typename W::Writers writers;
  writers.os = &os;
  writers.pipeline = &pipeline;
  const PrecreatePlan precreate_plan = plan_precreates(entries);
  std::vector<typename Os::File> precreated(entries.size());
  W walk;
  walk.os = &os;
  walk.install_dir = &install_dir;
  walk.entries = &entries;
  walk.aside = &aside;
  walk.pipeline = &pipeline;
  walk.workers = &workers;
  walk.writers = &writers;
  walk.precreate_plan = &precreate_plan;
  walk.precreated = &precreated;

  WrittenFiles written;
  // The Launcher's own output goes into a file when a standard handle is one, and the payload
  // may name that file: a digest a worker took of it is stale by the time the walk has printed.
  // Known before the workers start, so that they learn the identities of what they read.
  OutputFiles outputs;
  os.output_files(&outputs);
  for (size_t n = 0; n < outputs.count; ++n) {
    written.add(outputs.ids[n]);
    pipeline.written_to();
  }
  const size_t processors = os.processors();
  const size_t worker_count = entries.size() > 1 ? prepare_worker_count(processors) : 0;
  const size_t writer_count = write_thread_count(processors);
  // Taken whether threads start or not, so that memory already short here stops the walk on one
  // processor just as it stops it with workers, before entry 0.
  workers.reserve(MAX_PREPARE_WORKERS);
  writers.threads.reserve(MAX_WRITERS);
  // A thread that cannot be started leaves its share to the others, or to the walk alone.
  for (size_t n = 0; n < worker_count; ++n) workers.start(prepare_entries<W>, &walk);
  if (workers.empty()) pipeline.without_workers();
  // Writers only beside workers; without writers, the walk writes each file itself.
  if (!workers.empty()) start_writers(&writers, writer_count);

  for (size_t i = 0; i < entries.size(); ++i) {
    PreparedEntry prepared;
    if (!workers.empty()) prepared = pipeline.take_found(i);
    extract_entry(walk, i, &prepared, &written, &buffer);
    // The content is gone with `prepared`; its share of the budget goes back with the turn.
    const size_t charged = prepared.charged;
    prepared = PreparedEntry();
    pipeline.advance(i + 1, charged);
    if (blocks) blocks->turn_at(i + 1 < entries.size() ? entries[i + 1].offset : UINT64_MAX);
    os.entry_handled(progress_bytes(entries[i]));
  }

  // Every file is written before the application may start; every entry has been taken, so
  // every worker is on its way out.
  end_writes(&writers);
  workers.join();
  drop_precreated(&walk);  // none are left: every precreated entry has had its turn

  // Still under the install folder's lock, and before the application starts: no other start
  // is moving a file aside meanwhile, and the application's own files are never touched. The
  // stale files go first, so that their lines follow the walk's, and a folder they leave empty
  // goes after the aside files in it.
  if (listed) {
    remove_stale_files(os, install_dir, aside, listed->plan.stale, &*listed, &buffer, &removals);
  }
  const std::vector<std::string> no_folders;
  remove_stale_aside_files(os, install_dir, aside,
                           listed ? listed->standing.aside_folders : no_folders,
                           &removals.aside_folders);
  if (!listed) return;
  remove_empty_folders(os, install_dir, listed->plan.stale_folders);
  write_final_install_list(os, install_dir, *listed, removals);
}
