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
//
// A file that is there and cannot be rewritten because it is in use (a running program's image,
// a library it has loaded, a file mapped into memory) is renamed aside and written afresh under
// its name (aside.h); the old program keeps running from the renamed file. After the walk, the
// aside files that earlier starts left and that nothing holds any more are deleted.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bin_reader/aside.h"
#include "bin_reader/bin_reader.h"
#include "bin_reader/brotli_decoder.h"
#include "bin_reader/pipeline.h"
#include "bin_reader/prepare.h"
#include "shared/console.h"
#include "shared/fatal.h"
#include "shared/helper_threads.h"
#include "shared/md5.h"
#include "shared/path.h"
#include "shared/start_progress.h"
#include "shared/text.h"
#include "win32/win32.h"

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
bool exists(const char16_t* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide16(path), GetFileExInfoStandard, &data)) return false;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  UniqueHandle target(CreateFileW(wide16(path), FILE_READ_ATTRIBUTES,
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
// 0, or the error the query met: NtQueryInformationFile sets no thread error, so its status is
// translated here.
DWORD identity_of(HANDLE file, FileIdentity* id) {
  IO_STATUS_BLOCK io;
  FILE_INTERNAL_INFORMATION info;
  const NTSTATUS status =
      NtQueryInformationFile(file, &io, &info, sizeof info, FileInternalInformation);
  if (status < 0) return RtlNtStatusToDosError(status);
  id->index = static_cast<uint64_t>(info.IndexNumber.QuadPart);
  return 0;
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

// The MD5 of the file at `path`, read through `buffer` (READ_CHUNK bytes, made so here if it is
// not): the same digest, and the same failures, as of its whole content read at once, without
// holding that content. With `id`, also the identity of the file that was read. False with
// *error set when the file cannot be opened, identified or read.
bool read_digest(const char16_t* path, ByteBuffer* buffer, HexDigest* digest, FileIdentity* id,
                 DWORD* error) {
  UniqueHandle file(CreateFileW(wide16(path), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) {
    *error = GetLastError();
    return false;
  }
  if (id != nullptr) {
    *error = identity_of(file.get(), id);
    if (*error != 0) return false;
  }
  if (buffer->size != READ_CHUNK) buffer->resize_last(READ_CHUNK);
  Md5 md5;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer->data, READ_CHUNK, &got, nullptr)) {
      *error = GetLastError();
      return false;
    }
    if (got == 0) break;
    md5.update(std::span<const uint8_t>(buffer->data, got));
  }
  *digest = hex_digest_chars(md5.finish());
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

// The pipeline's sync policy in the Launcher: slim locks, their condition variables and threads
// with a small stack reservation.
struct Win32Sync {
  struct Mutex {
    SRWLOCK lock = SRWLOCK_INIT;
  };
  struct Cond {
    CONDITION_VARIABLE cond = CONDITION_VARIABLE_INIT;
  };
  static void lock(Mutex& m) { AcquireSRWLockExclusive(&m.lock); }
  static void unlock(Mutex& m) { ReleaseSRWLockExclusive(&m.lock); }
  static void wait(Cond& c, Mutex& m) { SleepConditionVariableSRW(&c.cond, &m.lock, INFINITE, 0); }
  static void wake_one(Cond& c) { WakeConditionVariable(&c.cond); }
  static void wake_all(Cond& c) { WakeAllConditionVariable(&c.cond); }

  class Thread {
   public:
    // The start record comes from the process heap, which answers a failure with null: a
    // thread that cannot be started leaves its share to the others or to the walk alone, which
    // then meets the shortage where it would meet it on one processor. operator new would end
    // the run before entry 0 instead.
    bool start(void (*run)(void*), void* context) {
      void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(StartRecord));
      if (memory == nullptr) return false;
      auto* record = new (memory) StartRecord{run, context};
      handle_ = UniqueHandle(CreateThread(nullptr, WORKER_STACK, trampoline, record,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
      if (!handle_.valid()) HeapFree(GetProcessHeap(), 0, record);
      return handle_.valid();
    }
    void join() {
      if (handle_.valid()) WaitForSingleObject(handle_.get(), INFINITE);
      handle_.reset();
    }

   private:
    struct StartRecord {
      void (*run)(void*) = nullptr;
      void* context = nullptr;
    };
    static DWORD WINAPI trampoline(void* p) {
      const StartRecord record = *static_cast<StartRecord*>(p);
      HeapFree(GetProcessHeap(), 0, p);
      record.run(record.context);
      return 0;
    }
    UniqueHandle handle_;
  };
};

using Pipeline = WalkPipeline<Win32Sync, PendingWrite>;

// What the walk's threads share: the pipeline, and what does not change during the walk.
struct Walk {
  const std::u16string* install_dir = nullptr;
  const std::vector<BinEntry>* entries = nullptr;
  const AsidePlan* aside = nullptr;
  Pipeline* pipeline = nullptr;
  ThreadOwner<Win32Sync>* workers = nullptr;
  ThreadOwner<Win32Sync>* writer = nullptr;  // empty without workers
  bool has_writer = false;
};

// Waits until every write handed to the writer is done.
void wait_for_writes(Walk* walk) {
  if (walk->has_writer) walk->pipeline->wait_for_writes();
}

// Lets the writer finish what is queued and end, and waits for it.
void end_writes(Walk* walk) {
  if (!walk->has_writer) return;
  walk->pipeline->end_writes();
  walk->writer->join();
}

// Before the walk's stop, whatever its cause (a failed check, a failed console write, memory
// that ran out): every file that the walk has handed over is written first, as the one-thread
// walk would have written it before reaching this entry. No other thread may still be reading,
// decoding, writing or waiting when the process ends: under Wine a fast-fail while workers were
// busy sometimes ended the process with a crash (SIGSEGV) instead of the fast-fail status.
// Workers hold nothing that is written, so waiting for them changes nothing but the time the
// stop takes. Only the walk stops the run, and only through here.
void quiet_for_stop(Walk* walk) {
  end_writes(walk);
  walk->pipeline->stop();
  walk->workers->join();
}

// The walk's stop: `line` on stderr, and the process ends.
[[noreturn]] void stop_run(Walk* walk, const std::string& line) {
  quiet_for_stop(walk);
  fatal_stop(line);
}

// The allocation-failure stop, with the line formatted without the heap.
[[noreturn]] void stop_out_of_memory(Walk* walk, size_t size) {
  quiet_for_stop(walk);
  fatal_allocation_failed(size);
}

[[noreturn]] void stop_failed(Walk* walk, std::string_view description) {
  stop_run(walk, std::string(FAILED_OPERATION_SENTENCE) + ": " + std::string(description));
}

// One line on stdout; a failure to write it stops the run through stop_run.
void print(Walk* walk, const std::string& line) {
  std::string stop_line;
  if (!write_out_line_or(line, &stop_line)) stop_run(walk, stop_line);
}

// Writes `item`'s content into its file, closes the file and frees the content; returns its
// share of the budget, which the caller gives back.
size_t finish_write(PendingWrite item) {
  write_content(item.file.get(), item.content.bytes());
  const size_t charged = item.charged;
  item = PendingWrite();
  return charged;
}

// The writer's thread: the queued files in order, each through finish_write.
void write_files(void* context) {
  enter_helper_thread();
  Walk* walk = static_cast<Walk*>(context);
  PendingWrite item;
  while (walk->pipeline->take_write(&item)) walk->pipeline->written(finish_write(std::move(item)));
}

std::u16string target_path(const Walk& walk, const BinEntry& entry) {
  return join_path(*walk.install_dir, utf8_to_utf16(entry.name));
}

// Decodes entry `i` ahead, within the budget (the pipeline's admission rules). An entry that
// finds no room by the time the walk needs it is left to the walk, which decodes it only if it
// writes it: the work ahead never holds more than the budget.
void decode_ahead(Walk* walk, size_t i, PreparedEntry* out) {
  const BinEntry& entry = (*walk->entries)[i];
  Pipeline& pipeline = *walk->pipeline;
  for (;;) {
    const Admission admission = pipeline.admit(i);
    if (admission == Admission::kStop) return;
    if (admission == Admission::kLeave) {
      pipeline.decode_ended(i);
      return;
    }
    size_t declared = 0;
    const BrotliResult result =
        brotli_decode(entry.data, &out->content, pipeline.budget(), &declared);
    if (result == BrotliResult::kOverBudget) {
      pipeline.wait_for_room(i, declared);
      continue;
    }
    pipeline.decode_ended(i);
    if (result == BrotliResult::kSuccess) {
      out->content_finding = ContentFinding::kDecoded;
      out->charged = out->content.size;
    } else if (result == BrotliResult::kInvalidData) {
      out->content_finding = ContentFinding::kInvalid;
    }
    // Memory that ran out here is left to the walk: it decodes the entry at its turn, if it
    // needs it, and meets the failure there as it would alone.
    if (result == BrotliResult::kNoMemory) pipeline.returned();
    return;
  }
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
bool worker_target(const Walk& walk, const BinEntry& entry, WorkerState* state) {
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

// What a worker finds for entry `i` ahead of the walk, into *prepared. False when memory ran out
// before the target was looked at: *prepared then holds nothing found, and the walk does it all
// itself at the turn, meeting there whatever it meets alone.
bool look_ahead(Walk* walk, size_t i, size_t writes, WorkerState* state, PreparedEntry* prepared) {
  const BinEntry& entry = (*walk->entries)[i];
  if (!worker_target(*walk, entry, state)) return false;
  const std::u16string_view target = state->target.view();
  const std::u16string_view parent = target.substr(0, parent_folder_length(target));
  if (parent.empty() || (state->parent_known && parent == state->known_parent.view())) {
    prepared->parent_exists = true;
  } else {
    if (!state->known_parent.set(parent)) return false;
    state->parent_known = exists(state->known_parent.data());
    prepared->parent_exists = state->parent_known;
  }
  // Opened at once, without asking first whether it exists: the open follows links as the
  // metadata query does, and fails with "not found" exactly where that query would have said
  // missing. What the open says otherwise (held, a folder) is a failed read, which the walk
  // repeats at the entry's turn anyway. Under a parent found missing the target is missing too,
  // without asking: under Wine each failed lookup of a name scans the folder above it. A target
  // found missing is only a hint to the walk, which creates the file only if it is not there.
  DWORD error = 0;
  prepared->identity_known = writes != 0;
  if (!prepared->parent_exists) {
    prepared->target = TargetFinding::kMissing;
  } else if (read_digest(state->target.data(), &state->buffer, &prepared->digest,
                         prepared->identity_known ? &prepared->identity : nullptr, &error)) {
    prepared->target = TargetFinding::kDigest;
  } else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    prepared->target = TargetFinding::kMissing;
  } else {
    prepared->target = TargetFinding::kReadFailed;
  }
  // Memory that runs out while decoding leaves the content to the walk (see decode_ahead); what
  // was found of the file stands.
  if (worth_decoding_ahead(*prepared, entry)) decode_ahead(walk, i, prepared);
  return true;
}

void prepare_entries(void* context) {
  enter_helper_thread();
  Walk* walk = static_cast<Walk*>(context);
  WorkerState state;
  // Without its read buffer a worker still takes its share of the entries, finding nothing, so
  // that each is published and the walk does it itself.
  const bool have_buffer = state.buffer.try_resize(READ_CHUNK, true);
  size_t i, creates, writes;
  while (walk->pipeline->claim(&i, &creates, &writes)) {
    PreparedEntry prepared;
    prepared.creates_seen = creates;
    if (!have_buffer || !look_ahead(walk, i, writes, &state, &prepared)) {
      prepared = PreparedEntry();
      prepared.creates_seen = creates;
    }
    walk->pipeline->publish(i, std::move(prepared));
  }
}

// Entry `entry`'s content into *write, as decoded ahead or decoded now: with a writer, within the
// budget where it fits, since earlier content may still wait to be written, then once it is
// written; outside the budget only when even that leaves no room. kNoMemory with *wanted the size
// that could not be had.
BrotliResult take_content(Walk& walk, const BinEntry& entry, PreparedEntry* prepared,
                          PendingWrite* write, size_t* wanted) {
  if (prepared->content_finding == ContentFinding::kDecoded) {
    write->content = std::move(prepared->content);
    write->charged = std::exchange(prepared->charged, 0);
    prepared->content_finding = ContentFinding::kNone;
    return BrotliResult::kSuccess;
  }
  BrotliResult result = BrotliResult::kOverBudget;
  if (walk.has_writer) {
    Pipeline& pipeline = *walk.pipeline;
    result = brotli_decode(entry.data, &write->content, pipeline.budget(), nullptr);
    if (result == BrotliResult::kOverBudget || result == BrotliResult::kNoMemory) {
      pipeline.returned();
      wait_for_writes(&walk);
      result = brotli_decode(entry.data, &write->content, pipeline.budget(), nullptr);
      if (result == BrotliResult::kOverBudget || result == BrotliResult::kNoMemory) {
        pipeline.returned();
      }
    }
  }
  if (result == BrotliResult::kSuccess) write->charged = write->content.size;
  if (result == BrotliResult::kOverBudget || result == BrotliResult::kNoMemory) {
    result = brotli_decode(entry.data, &write->content, nullptr, wanted);
  }
  return result;
}

// Content taken for a file that is not written after all goes back.
void drop_content(Walk& walk, PendingWrite* write) {
  write->content = ByteBuffer();
  walk.pipeline->release(std::exchange(write->charged, 0));
}

// `target` opened for writing its content, created as `disposition` says; the thread's last
// error is the create's.
UniqueHandle open_for_writing(const std::u16string& target, DWORD disposition) {
  return UniqueHandle(CreateFileW(wide(target), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  disposition, 0, nullptr));
}

// Whether a file that is there could not be opened for writing because it is in use: a running
// program's image or a library it has loaded (a sharing violation, or on some systems access
// denied), a file mapped into memory, a file another program holds open. Access denied on a
// read-only, hidden or system file is the file's own, and such a file stays as it is.
bool in_use(const std::u16string& target, DWORD error) {
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_USER_MAPPED_FILE) return true;
  if (error != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = GetFileAttributesW(wide(target));
  constexpr DWORD OWN = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                        FILE_ATTRIBUTE_DIRECTORY;
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & OWN) == 0;
}

// Renames the file in use at `target` to the first aside name that neither an entry nor a file
// has, and creates `target` afresh. An invalid handle when the file cannot be renamed (it is held
// without delete sharing, say) and stays where it was, or when the create fails after all, which
// puts the file back. The renamed file counts as written: a digest a worker took of it must not
// stand for a later entry that names it another way.
UniqueHandle move_aside_and_create(Walk& walk, const BinEntry& entry, const std::u16string& target,
                                   WrittenFiles* written) {
  std::string relative;
  if (!relative_path_of(entry.name, &relative)) return UniqueHandle();
  FileIdentity id;
  DWORD id_error = ERROR_INVALID_HANDLE;
  {
    UniqueHandle old(CreateFileW(wide(target), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
    if (old.valid()) id_error = identity_of(old.get(), &id);
  }
  std::u16string aside;
  for (unsigned counter = 1;; ++counter) {
    if (counter > MAX_ASIDE_COUNTER) return UniqueHandle();
    const std::string name = aside_name(relative, counter);
    if (!aside_name_free(*walk.aside, name)) continue;
    aside = join_path(*walk.install_dir, utf8_to_utf16(name));
    // Without MOVEFILE_REPLACE_EXISTING: a name that is taken, by any file, fails.
    if (MoveFileExW(wide(target), wide(aside), 0)) break;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return UniqueHandle();
  }
  if (id_error == 0) {
    written->add(id);
  } else {
    written->unknown = true;
  }
  UniqueHandle file = open_for_writing(target, CREATE_NEW);
  if (!file.valid()) MoveFileExW(wide(aside), wide(target), 0);
  return file;
}

// Deletes the aside files in the folders of the payload's entries that no entry names; one that
// is still in use (a program still runs from it) stays for a later start. Only the names that
// look like aside files are listed: under Wine 8 a listing of 10,000 files in 100 folders took
// 26-110 ms that way and 160-420 ms whole.
void remove_stale_aside_files(const std::u16string& install_dir, const AsidePlan& plan) {
  const std::u16string pattern = u"*" + utf8_to_utf16(ASIDE_MARKER) + u"*";
  for (const std::string& folder : plan.folders) {
    const std::u16string dir =
        folder.empty() ? install_dir : join_path(install_dir, utf8_to_utf16(folder));
    WIN32_FIND_DATAW found;
    UniqueFind find(FindFirstFileExW(wide(join_path(dir, pattern)), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0));
    if (!find.valid()) continue;
    do {
      // A folder or a link under such a name is not one the walk made.
      if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          0) {
        continue;
      }
      const std::u16string name(narrow16(found.cFileName));
      if (is_stale_aside(plan, folder, display_text(name))) {
        DeleteFileW(wide(join_path(dir, name)));
      }
    } while (FindNextFileW(find.get(), &found));
  }
}

// One entry at its turn, as the one-thread walk handles it, with what `prepared` holds where it
// still stands.
void extract_entry(Walk& walk, const BinEntry& entry, PreparedEntry* prepared,
                   WrittenFiles* written, ByteBuffer* buffer) {
  const std::u16string target = target_path(walk, entry);

  if (!parent_finding_stands(*prepared)) {
    const std::u16string parent = parent_folder(target);
    if (!parent.empty() && !exists(parent.c_str())) create_folders(parent);
  }

  // A target found missing ahead is most likely missing still: its content is taken and the file
  // created only if it is not there, which asks the file system once where a look and a create
  // would ask twice. Anything else (the file is there after all, the content does not decode,
  // the create fails for another reason) goes the way of the one-thread walk below, which meets
  // it as it would alone.
  PendingWrite write;
  bool have_content = false;
  bool created = false;
  if (prepared->done && prepared->target == TargetFinding::kMissing) {
    size_t wanted = 0;
    have_content = take_content(walk, entry, prepared, &write, &wanted) == BrotliResult::kSuccess;
    if (have_content) {
      write.file = open_for_writing(target, CREATE_NEW);
      created = write.file.valid();
    } else {
      drop_content(walk, &write);
    }
  }

  bool found = false;
  if (!created) {
    std::string computed;
    if (digest_finding_stands(*prepared, *written)) {
      found = true;
      computed.assign(prepared->digest.data(), prepared->digest.size());
    } else if (exists(target.c_str())) {
      found = true;
      // The file may be one that a write handed over has still to fill.
      wait_for_writes(&walk);
      DWORD error = 0;
      HexDigest digest;
      if (!read_digest(target.c_str(), buffer, &digest, nullptr, &error)) {
        stop_failed(&walk, system_error_text(error));
      }
      computed.assign(digest.data(), digest.size());
    }
    if (found) {
      std::string stored = decode_text(entry.md5);
      if (computed == stored) {
        drop_content(walk, &write);
        print(&walk, "skip " + entry.name);
        return;
      }
      print(&walk, "writing " + display_text(target));
      print(&walk, stored + " -> " + computed);
    }

    // Decoded before the target is touched: a stream that does not decode stops the run with
    // the file as it was. What was decoded ahead is the same bytes; a failure ahead is met again
    // here. Memory that runs out is met as the one-thread walk meets it, with nothing else held.
    if (!have_content) {
      size_t wanted = 0;
      const BrotliResult result = take_content(walk, entry, prepared, &write, &wanted);
      if (result == BrotliResult::kNoMemory) stop_out_of_memory(&walk, wanted);
      if (result != BrotliResult::kSuccess) {
        stop_failed(&walk, UNDECODABLE_STREAM);  // with the workers quiet first
      }
    }
    // Replacing a file frees its blocks: on a volume that is full, truncating it before the
    // earlier files are written would hand them space that the one-thread walk never gave them,
    // and the files would be cut in other places.
    if (found) wait_for_writes(&walk);
    write.file = open_for_writing(target, CREATE_ALWAYS);
    const DWORD error = GetLastError();
    created = write.file.valid() && error != ERROR_ALREADY_EXISTS;
    if (!write.file.valid() && found && in_use(target, error)) {
      write.file = move_aside_and_create(walk, entry, target, written);
      created = write.file.valid();
    }
    if (!write.file.valid()) {
      drop_content(walk, &write);
      return;
    }
  }
  if (created) {
    ++written->creates;
    walk.pipeline->created();
  }
  // Recorded before the first byte goes out, so that no digest a worker took of this file,
  // whenever it took it, is used for a later entry.
  FileIdentity id;
  if (identity_of(write.file.get(), &id) == 0) {
    written->add(id);
  } else {
    written->unknown = true;
  }
  walk.pipeline->written_to();
  if (walk.has_writer) {
    walk.pipeline->hand_over(std::move(write));
  } else {
    walk.pipeline->release(finish_write(std::move(write)));
  }
}

size_t processors_available() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  return processors_in_mask(process);
}

}  // namespace

void BinReader::extract_to(const std::u16string& install_dir) const {
  const AsidePlan aside = plan_aside(entries);
  Pipeline pipeline(entries.size(), PREPARED_CONTENT_BUDGET, MAX_PENDING_WRITES);
  // Declared after the pipeline: the threads are joined before it goes.
  ThreadOwner<Win32Sync> workers;
  ThreadOwner<Win32Sync> writer;
  Walk walk;
  walk.install_dir = &install_dir;
  walk.entries = &entries;
  walk.aside = &aside;
  walk.pipeline = &pipeline;
  walk.workers = &workers;
  walk.writer = &writer;

  WrittenFiles written;
  // The Launcher's own output goes into a file when a standard handle is one, and the payload
  // may name that file: a digest a worker took of it is stale by the time the walk has printed.
  // Known before the workers start, so that they learn the identities of what they read.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE channel = GetStdHandle(which);
    FileIdentity id;
    if (channel != nullptr && channel != INVALID_HANDLE_VALUE &&
        GetFileType(channel) == FILE_TYPE_DISK && identity_of(channel, &id) == 0) {
      written.add(id);
      pipeline.written_to();
    }
  }
  // Taken whether workers start or not, so that memory already short here stops the walk on one
  // processor just as it stops it with workers, before entry 0.
  workers.reserve(MAX_PREPARE_WORKERS);
  writer.reserve(1);
  // A worker that cannot be started leaves its share to the others, or to the walk alone.
  const size_t wanted = entries.size() > 1 ? prepare_worker_count(processors_available()) : 0;
  for (size_t n = 0; n < wanted; ++n) workers.start(prepare_entries, &walk);
  if (workers.empty()) pipeline.claim_none();
  // Without a writer, the walk writes each file itself.
  if (!workers.empty()) walk.has_writer = writer.start(write_files, &walk);

  ByteBuffer buffer;
  for (size_t i = 0; i < entries.size(); ++i) {
    PreparedEntry prepared;
    if (!workers.empty()) prepared = pipeline.take_found(i);
    extract_entry(walk, entries[i], &prepared, &written, &buffer);
    // The content is gone with `prepared`; its share of the budget goes back with the turn.
    const size_t charged = prepared.charged;
    prepared = PreparedEntry();
    pipeline.advance(i + 1, charged);
    start_progress_entry_handled(entries[i].data.size());
  }

  // Every file is written before the application may start; every entry has been taken, so
  // every worker is on its way out.
  end_writes(&walk);
  workers.join();

  // Still under the install folder's lock, and before the application starts: no other start
  // is moving a file aside meanwhile, and the application's own files are never touched.
  remove_stale_aside_files(install_dir, aside);
}
