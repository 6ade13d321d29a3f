// The extraction walk: every entry's file under install_dir brought up to date, in payload order.
//
// The walk runs on the calling thread and alone prints, creates and decides. Worker threads, one
// per processor the process may run on, go through the entries ahead of it: each looks at the
// target's parent and the target, reads an existing file for its digest and decodes the content
// of an entry that is likely to be written. At an entry's turn the walk uses what was found only
// where the rules of prepare.h say the one-thread walk would have found the same, and does the
// rest itself; a worker never stops the run, so a stop comes at its own entry, from the walk.
//
// With workers, the bytes of a file the walk has created go out through one writer thread, in
// the walk's order, while the walk goes on to the next entries. The walk waits for every write
// it has handed over before it reads a file itself, before a stop and at its end, so nothing it
// reads, and nothing after the run, can tell that the writes were not its own.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bin_reader/bin_reader.h"
#include "bin_reader/brotli_decoder.h"
#include "bin_reader/md5.h"
#include "bin_reader/prepare.h"
#include "main/console.h"
#include "main/fatal.h"
#include "main/path.h"
#include "main/text.h"
#include "main/win32.h"

namespace {

// Reads go through one reused buffer per thread: plain reads, not mapped views. Measured under
// Wine 8 on 638 MB of PE files, with this digest: reads 2.6 s on one thread and 1.3 s on 15,
// mapped views 4.5 s and 2.1 s (Wine pays per mapping and per page fault; for 10,000 small files
// views were 8 s against 3 s). A view would also turn a failing read into an exception at some
// page instead of an error at the read. A buffer that stays in the processor's cache beat
// larger ones (64 KiB: 1.36 s on 15 threads, 256 KiB 1.56 s, 1 MiB 1.72 s), and Wine's per-call
// cost is small beside the copy at that size.
constexpr DWORD READ_CHUNK = 64 << 10;

// Largest single WriteFile; the loop continues with the rest.
constexpr DWORD WRITE_CHUNK = 1u << 30;

// The workers' threads reserve this much stack: the decoder keeps its state on the heap.
constexpr SIZE_T WORKER_STACK = 1 << 20;

// Files handed to the writer and not yet written, at most: each holds an open handle, and
// thousands of tiny files would otherwise hold thousands.
constexpr size_t MAX_PENDING_WRITES = 64;

// The metadata query of `path`, following links: a link whose target is missing does not count
// as existing. GetFileAttributesExW reports a link itself, so only for a reparse point is the
// target opened (an open per entry would cost more than the digest of a small file under Wine).
bool exists(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide(path), GetFileExInfoStandard, &data)) return false;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  UniqueHandle target(CreateFileW(wide(path), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  return target.valid() && GetFileInformationByHandle(target.get(), &info);
}

// The file index alone, through FILE_INTERNAL_INFORMATION: GetFileInformationByHandle also asks
// for the volume serial, which Wine 8 answers through its mount manager, a round trip to another
// process per call. With that, 10,000 small files took 4.1 to 7.7 s on a second start with
// workers against 3.6 s alone (183k context switches against 41k). Leaving the volume out only
// makes the check stricter: an index that matches one on another volume is taken for the same
// file, and its digest is taken again at its turn.
bool identity_of(HANDLE file, FileIdentity* id) {
  IO_STATUS_BLOCK io;
  FILE_INTERNAL_INFORMATION info;
  if (NtQueryInformationFile(file, &io, &info, sizeof info, FileInternalInformation) < 0) {
    return false;
  }
  id->index = static_cast<uint64_t>(info.IndexNumber.QuadPart);
  return true;
}

// Creates `folder` and every missing folder above it; every failure is left for the file's own
// creation to meet.
void create_folders(const std::u16string& folder) {
  std::vector<std::u16string> missing;
  std::u16string path = folder;
  while (!path.empty()) {
    if (CreateDirectoryW(wide(path), nullptr)) break;
    // Anything but a missing ancestor (it exists already, access is denied) is not for the
    // folders above to mend.
    if (GetLastError() != ERROR_PATH_NOT_FOUND) break;
    missing.push_back(path);
    std::u16string up = parent_folder(path);
    if (up.size() >= path.size()) break;
    path = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) CreateDirectoryW(wide(*it), nullptr);
}

// The MD5 of the file at `path`, read through `buffer`: the same digest, and the same failures,
// as of its whole content read at once, without holding that content. With `id`, also the
// identity of the file that was read. False with *error set when the file cannot be opened,
// identified or read.
bool read_digest(const std::u16string& path, std::vector<uint8_t>* buffer, std::string* digest,
                 FileIdentity* id, DWORD* error) {
  UniqueHandle file(CreateFileW(wide(path), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  if (!file.valid() || (id != nullptr && !identity_of(file.get(), id))) {
    *error = GetLastError();
    return false;
  }
  if (buffer->empty()) buffer->resize(READ_CHUNK);
  Md5 md5;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer->data(), static_cast<DWORD>(buffer->size()), &got, nullptr)) {
      *error = GetLastError();
      return false;
    }
    if (got == 0) break;
    md5.update(std::span<const uint8_t>(buffer->data(), got));
  }
  *digest = hex_digest(md5.finish());
  return true;
}

// Writes as much of `content` as the file accepts; a failure or a call that takes nothing ends
// it quietly, and the next start sees the differing digest.
void write_content(HANDLE file, std::span<const uint8_t> content) {
  while (!content.empty()) {
    DWORD size = static_cast<DWORD>(std::min<size_t>(content.size(), WRITE_CHUNK));
    DWORD written = 0;
    if (!WriteFile(file, content.data(), size, &written, nullptr) || written == 0) return;
    content = content.subspan(written);
  }
}

// A created file and the content that the writer is to put into it.
struct PendingWrite {
  UniqueHandle file;
  ByteBuffer content;
  size_t charged = 0;  // bytes of `content` taken from the decode budget
};

// What the walk, its workers and its writer share. Everything below `lock` is guarded by it;
// `budget` is atomic of its own.
struct Walk {
  const std::u16string* install_dir = nullptr;
  const std::vector<BinEntry>* entries = nullptr;
  DecodeBudget budget;

  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE prepared = CONDITION_VARIABLE_INIT;  // an entry is done
  CONDITION_VARIABLE room = CONDITION_VARIABLE_INIT;      // the walk moved on or room freed
  std::vector<PreparedEntry> found;                       // one per entry
  size_t next_claim = 0;                                  // the next entry a worker takes
  size_t turn = 0;                                        // the entry the walk is at
  bool stopping = false;                                  // the walk is about to stop the run

  // The writer's queue, in the walk's order. `writing` is true while the writer holds an item
  // it took off the queue. Content is decoded outside the budget only while nothing waits to be
  // written, so that it adds at most one entry to what the budget holds, and only when what
  // holds the budget is content that has yet to reach the walk.
  CONDITION_VARIABLE to_write = CONDITION_VARIABLE_INIT;  // an item was queued, or the end
  CONDITION_VARIABLE written = CONDITION_VARIABLE_INIT;   // an item was written
  std::deque<PendingWrite> pending;
  bool writing = false;
  bool writes_end = false;  // the writer finishes what is queued and ends

  // Entries whose decoding ahead found no room and waits for it, at most one per worker.
  std::vector<size_t> waiting_for_room;

  const std::vector<UniqueHandle>* workers = nullptr;  // set before the first entry
  const UniqueHandle* writer = nullptr;                // set before the first entry, if any
};

class Locked {
 public:
  explicit Locked(SRWLOCK* lock) : lock_(lock) { AcquireSRWLockExclusive(lock_); }
  ~Locked() { ReleaseSRWLockExclusive(lock_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  SRWLOCK* lock_;
};

// Whether nothing handed to the writer is still to be written. Under `lock`.
bool writes_idle(const Walk& walk) { return walk.pending.empty() && !walk.writing; }

// Waits until every write handed to the writer is done.
void wait_for_writes(Walk* walk) {
  if (walk->writer == nullptr) return;
  Locked hold(&walk->lock);
  while (!writes_idle(*walk)) {
    SleepConditionVariableSRW(&walk->written, &walk->lock, INFINITE, 0);
  }
}

// Lets the writer finish what is queued and end, and waits for it.
void end_writes(Walk* walk) {
  if (walk->writer == nullptr) return;
  {
    Locked hold(&walk->lock);
    walk->writes_end = true;
  }
  WakeAllConditionVariable(&walk->to_write);
  WaitForSingleObject(walk->writer->get(), INFINITE);
}

// The walk's fatal stop. Every file that the walk has handed over is written first, as the
// one-thread walk would have written it before reaching this entry. No other thread may still be
// reading, decoding, writing or waiting when the process ends: under Wine a fast-fail while
// workers were busy sometimes ended the process with a crash (SIGSEGV) instead of the fast-fail
// status. Workers hold nothing that is written, so waiting for them changes nothing but the time
// the stop takes.
[[noreturn]] void stop_run(Walk* walk, const std::string& description) {
  end_writes(walk);
  {
    Locked hold(&walk->lock);
    walk->next_claim = walk->entries->size();
    walk->stopping = true;
  }
  WakeAllConditionVariable(&walk->room);
  for (const UniqueHandle& worker : *walk->workers) WaitForSingleObject(worker.get(), INFINITE);
  fatal_failed_operation(description);
}

// Writes `item`'s content into its file, closes the file and frees the content, then gives its
// share of the budget back.
void finish_write(Walk* walk, PendingWrite item) {
  write_content(item.file.get(), item.content.bytes());
  const size_t charged = item.charged;
  item = PendingWrite();
  walk->budget.give(charged);
}

// The writer's thread: the queued files in order, each through finish_write.
DWORD WINAPI write_files(void* context) {
  Walk* walk = static_cast<Walk*>(context);
  for (;;) {
    PendingWrite item;
    {
      Locked hold(&walk->lock);
      while (walk->pending.empty() && !walk->writes_end) {
        SleepConditionVariableSRW(&walk->to_write, &walk->lock, INFINITE, 0);
      }
      if (walk->pending.empty()) return 0;
      item = std::move(walk->pending.front());
      walk->pending.pop_front();
      walk->writing = true;
    }
    finish_write(walk, std::move(item));
    {
      Locked hold(&walk->lock);
      walk->writing = false;
    }
    WakeAllConditionVariable(&walk->written);
    WakeAllConditionVariable(&walk->room);
  }
}

// Hands a created file and its content to the writer, waiting while the queue is full.
void hand_over(Walk* walk, PendingWrite item) {
  {
    Locked hold(&walk->lock);
    while (walk->pending.size() >= MAX_PENDING_WRITES) {
      SleepConditionVariableSRW(&walk->written, &walk->lock, INFINITE, 0);
    }
    walk->pending.push_back(std::move(item));
  }
  WakeConditionVariable(&walk->to_write);
}

std::u16string target_path(const Walk& walk, const BinEntry& entry) {
  return join_path(*walk.install_dir, utf8_to_utf16(entry.name));
}

// Whether a worker waits for room to decode an entry before `i`. Under `lock`.
bool earlier_waits(const Walk& walk, size_t i) {
  return std::any_of(walk.waiting_for_room.begin(), walk.waiting_for_room.end(),
                     [i](size_t w) { return w < i; });
}

// Whether entry `i` may be decoded now: outside the budget as the walk's next entry once
// nothing waits to be written (what the writer frees may make room); else unless an earlier
// entry waits for room, and, after a first attempt found none, once `declared` bytes are free.
// Under `lock`.
bool may_decode(const Walk& walk, size_t i, bool waiting, size_t declared) {
  if (walk.turn == i && writes_idle(walk)) return true;
  if (earlier_waits(walk, i)) return false;
  return !waiting || walk.budget.available.load() >= declared;
}

// Decodes entry `i` ahead, within the budget unless it is the walk's next entry (see
// may_decode). Room goes to the earliest entry that waits for it: were later, smaller entries
// let in first, they could keep a large one out until its turn, when it would be decoded
// outside the budget beside a full one.
void decode_ahead(Walk* walk, size_t i, PreparedEntry* out) {
  const BinEntry& entry = (*walk->entries)[i];
  bool waiting = false;  // `i` is in walk->waiting_for_room
  size_t declared = 0;
  for (;;) {
    bool next;
    {
      Locked hold(&walk->lock);
      while (!walk->stopping && !may_decode(*walk, i, waiting, declared)) {
        SleepConditionVariableSRW(&walk->room, &walk->lock, INFINITE, 0);
      }
      if (walk->stopping) return;
      next = walk->turn == i && writes_idle(*walk);
    }
    const BrotliResult result =
        next ? brotli_decode(entry.data, &out->content)
             : brotli_decode(entry.data, &out->content, &walk->budget, &declared);
    if (result == BrotliResult::kOverBudget) {
      if (!waiting) {
        Locked hold(&walk->lock);
        walk->waiting_for_room.push_back(i);
        waiting = true;
      }
      continue;
    }
    if (waiting) {
      {
        Locked hold(&walk->lock);
        std::erase(walk->waiting_for_room, i);
      }
      WakeAllConditionVariable(&walk->room);
    }
    if (result == BrotliResult::kSuccess) {
      out->content_finding = ContentFinding::kDecoded;
      out->charged = next ? 0 : out->content.size;
    } else {
      out->content_finding = ContentFinding::kInvalid;
    }
    return;
  }
}

DWORD WINAPI prepare_entries(void* context) {
  Walk* walk = static_cast<Walk*>(context);
  const size_t count = walk->entries->size();
  std::vector<uint8_t> buffer;
  // The last parent folder found to exist: the walk removes nothing, so it still does, and the
  // entries of one folder, which come one after another, need not ask again.
  std::u16string known_parent;
  for (;;) {
    size_t i;
    {
      Locked hold(&walk->lock);
      if (walk->next_claim == count) return 0;
      i = walk->next_claim++;
    }
    const BinEntry& entry = (*walk->entries)[i];
    PreparedEntry prepared;
    const std::u16string target = target_path(*walk, entry);
    const std::u16string parent = parent_folder(target);
    prepared.parent_exists = parent.empty() || parent == known_parent || exists(parent);
    if (prepared.parent_exists) known_parent = parent;
    if (!exists(target)) {
      prepared.target = TargetFinding::kMissing;
    } else {
      DWORD error = 0;
      prepared.target = read_digest(target, &buffer, &prepared.digest, &prepared.identity, &error)
                            ? TargetFinding::kDigest
                            : TargetFinding::kReadFailed;
    }
    if (worth_decoding_ahead(prepared, entry)) decode_ahead(walk, i, &prepared);
    prepared.done = true;
    Locked hold(&walk->lock);
    walk->found[i] = std::move(prepared);
    WakeConditionVariable(&walk->prepared);
  }
}

// One entry at its turn, as the one-thread walk handles it, with what `prepared` holds where it
// still stands.
void extract_entry(Walk& walk, const BinEntry& entry, PreparedEntry* prepared,
                   WrittenFiles* written, std::vector<uint8_t>* buffer) {
  const std::u16string target = target_path(walk, entry);

  if (!parent_finding_stands(*prepared)) {
    const std::u16string parent = parent_folder(target);
    if (!parent.empty() && !exists(parent)) create_folders(parent);
  }

  bool found = false;
  std::string computed;
  if (digest_finding_stands(*prepared, *written)) {
    found = true;
    computed = std::move(prepared->digest);
  } else if (exists(target)) {
    found = true;
    // The file may be one that a write handed over has still to fill.
    wait_for_writes(&walk);
    DWORD error = 0;
    if (!read_digest(target, buffer, &computed, nullptr, &error)) {
      stop_run(&walk, system_error_text(error));
    }
  }
  if (found) {
    std::string stored = decode_text(entry.md5);
    if (computed == stored) {
      write_out_line("skip " + entry.name);
      return;
    }
    write_out_line("writing " + display_text(target));
    write_out_line(stored + " -> " + computed);
  }

  // Decoded before the target is touched: a stream that does not decode stops the run with the
  // file as it was. What was decoded ahead is the same bytes; a failure ahead is met again here.
  PendingWrite write;
  if (prepared->content_finding == ContentFinding::kDecoded) {
    write.content = std::move(prepared->content);
    write.charged = std::exchange(prepared->charged, 0);
  } else {
    // With a writer, within the budget where it fits, since earlier content may still wait to be
    // written, then once it is written; outside the budget only when even that leaves no room.
    BrotliResult result = BrotliResult::kOverBudget;
    if (walk.writer != nullptr) {
      result = brotli_decode(entry.data, &write.content, &walk.budget, nullptr);
      if (result == BrotliResult::kOverBudget) {
        wait_for_writes(&walk);
        result = brotli_decode(entry.data, &write.content, &walk.budget, nullptr);
      }
    }
    if (result == BrotliResult::kSuccess) write.charged = write.content.size;
    if (result == BrotliResult::kOverBudget) result = brotli_decode(entry.data, &write.content);
    if (result != BrotliResult::kSuccess) {
      stop_run(&walk, "Invalid Data");  // decompress's stop, with the workers quiet first
    }
  }
  write.file = UniqueHandle(CreateFileW(wide(target), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!write.file.valid()) {
    write.content = ByteBuffer();
    walk.budget.give(write.charged);
    return;
  }
  // Recorded before the first byte goes out, so that no digest a worker took of this file,
  // whenever it took it, is used for a later entry.
  FileIdentity id;
  if (identity_of(write.file.get(), &id)) {
    written->add(id);
  } else {
    written->unknown = true;
  }
  if (walk.writer != nullptr) {
    hand_over(&walk, std::move(write));
  } else {
    finish_write(&walk, std::move(write));
  }
}

size_t processors_available() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  return processors_in_mask(process);
}

}  // namespace

void BinReader::extract_to(const std::u16string& install_dir) const {
  Walk walk;
  walk.install_dir = &install_dir;
  walk.entries = &entries;
  walk.budget.give(PREPARED_CONTENT_BUDGET);
  walk.found.resize(entries.size());

  // A worker that cannot be started leaves its share to the others, or to the walk alone.
  std::vector<UniqueHandle> workers;
  const size_t wanted = entries.size() > 1 ? prepare_worker_count(processors_available()) : 0;
  for (size_t n = 0; n < wanted; ++n) {
    UniqueHandle thread(CreateThread(nullptr, WORKER_STACK, prepare_entries, &walk,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (thread.valid()) workers.push_back(std::move(thread));
  }
  if (workers.empty()) walk.next_claim = entries.size();
  walk.workers = &workers;
  // Without a writer, the walk writes each file itself.
  UniqueHandle writer;
  if (!workers.empty()) {
    writer = UniqueHandle(CreateThread(nullptr, WORKER_STACK, write_files, &walk,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (writer.valid()) walk.writer = &writer;
  }

  WrittenFiles written;
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < entries.size(); ++i) {
    PreparedEntry prepared;
    if (!workers.empty()) {
      Locked hold(&walk.lock);
      while (!walk.found[i].done) {
        SleepConditionVariableSRW(&walk.prepared, &walk.lock, INFINITE, 0);
      }
      prepared = std::move(walk.found[i]);
    }
    extract_entry(walk, entries[i], &prepared, &written, &buffer);
    // The content is gone with `prepared`; its share of the budget goes back with the turn.
    const size_t charged = prepared.charged;
    prepared = PreparedEntry();
    walk.budget.give(charged);
    {
      Locked hold(&walk.lock);
      walk.turn = i + 1;
    }
    WakeAllConditionVariable(&walk.room);
  }

  // Every file is written before the application may start; every entry has been taken, so
  // every worker is on its way out.
  end_writes(&walk);
  for (const UniqueHandle& worker : workers) WaitForSingleObject(worker.get(), INFINITE);
}
