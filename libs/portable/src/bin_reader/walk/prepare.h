// What worker threads find out about an entry ahead of the walk's turn for it, and the rules by
// which the walk decides at that turn whether a finding still stands. The walk itself runs in
// payload order on one thread and decides every write (writer threads carry them out, and the
// walk waits for them before it reads a file); workers look, read and decode, so the walk's
// outcome is the one-thread walk's as long as every finding it uses is one that the one-thread
// walk would have made at that turn. The one thing a worker makes is a new, empty file in a
// folder the walk created in this run, where the walk would create it at the entry's turn (a
// precreate, see plan_precreates): what that changes is undone before anything could tell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "bin_reader/payload/bin_reader.h"
#include "bin_reader/walk/entry_content.h"
#include "shared/byte_buffer.h"
#include "shared/md5.h"

// Workers beyond this add decoder state and reserved address space (which Wine keeps books on)
// but no speed: under Wine 8, a first start of 638 MB of PE files on 15 processors took 0.60 s
// with 8 workers, 0.61 s with 12 and 0.71 s with 6 (hashing those files took 1.48 s on 4
// threads and 1.26 s on 15); 15 workers took 0.70 s and 20 MiB more memory.
inline constexpr size_t MAX_PREPARE_WORKERS = 8;

// Writer threads, at most (see write_thread_count). The same first start with 8 workers took
// 0.71 s with one writer, 0.60 s with 2, 0.61 s with 4 and 0.67 s with 8 (each writer holds a
// file and its content); 10,000 small files 1.53 s with 2 and 1.47 s with 4, 1.76 s with 8.
inline constexpr size_t MAX_WRITERS = 4;

// A worker precreates an entry's file only this many entries ahead of the walk's turn, at most:
// each holds an open file until the walk gets to it.
inline constexpr size_t PRECREATE_WINDOW = 64;

// A file as the file system knows it, whatever the path that led to it (letter case, "." and
// "..", links): its index on its volume. The volume is left out (it costs a round trip to
// another process per file under Wine); two files of two volumes that share an index are taken
// for one, which only makes the walk read a digest again.
struct FileIdentity {
  uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  size_t operator()(const FileIdentity& id) const {
    return static_cast<size_t>(id.index * 0x9E3779B97F4A7C15u);
  }
};

// The files that the walk has opened for writing so far in this run.
struct WrittenFiles {
  std::unordered_set<FileIdentity, FileIdentityHash> identities;
  // A file was opened for writing whose identity could not be learnt: from then on no digest
  // found ahead can be trusted.
  bool unknown = false;
  // Files the walk created where there was none. A new file can change what another name
  // resolves to (it can take over a short 8.3 name, say), so no finding about a name made
  // before it stands after it.
  size_t creates = 0;

  void add(const FileIdentity& id) { identities.insert(id); }
  bool none() const { return identities.empty() && !unknown; }
  bool may_hold(const FileIdentity& id) const { return unknown || identities.count(id) != 0; }
};

// What a worker found at the target path of one entry.
enum class TargetFinding : uint8_t {
  kNotLooked,   // nothing was looked at (no workers, the entry is not prepared, or memory for
                // looking ran out in the worker: the walk does it all itself at the turn)
  kMissing,     // the metadata query failed
  kDigest,      // the file was read whole: `digest` and `identity` hold
  kReadFailed,  // it exists but could not be opened, identified or read
  kPrecreated,  // it was missing, and the worker created it (the walk's `precreated`):
                // `identity` is the new file's where identity_known
};

enum class Redecode : uint8_t {
  kNo,
  kQueued,  // taken back, for a worker to decode again
  kTaken,   // a worker decodes it again
};

enum class ContentFinding : uint8_t {
  kNone,     // not decoded ahead
  kDecoded,  // `content` holds the entry's decoded bytes
  kInvalid,  // the stream does not decode
};

struct PreparedEntry {
  bool done = false;           // a worker has finished with the entry
  size_t creates_seen = 0;     // the walk's WrittenFiles::creates when the worker began looking
  bool parent_exists = false;  // the target's parent folder existed (or there is none)
  TargetFinding target = TargetFinding::kNotLooked;
  // Whether `identity` was learnt. A worker asks for it only when the walk had opened a file for
  // writing by the time it claimed the entry: without one (a second start) the question costs a
  // call per file and decides nothing, as a digest stands anyway while nothing has been written.
  bool identity_known = false;
  FileIdentity identity;
  HexDigest digest{};  // md5 hex of the file's content, with kDigest
  ContentFinding content_finding = ContentFinding::kNone;
  EntryContent content;
  size_t charged = 0;  // bytes of `content` taken from the workers' decode budget
  // The worker's precreate found a file already there: two names of the payload are one file
  // after all, and a precreate may have taken what an earlier entry is to create.
  bool precreate_collided = false;
  // Whether the walk took the content back to make room (see WalkPipeline::evict_after), for a
  // worker to decode again.
  Redecode redecode = Redecode::kNo;
};

// Which entries' files a worker may precreate: create the file, empty, ahead of the walk's turn, in
// a folder that the walk created in this run. Such a folder holds nothing but what this run put
// there, so a precreate changes what the one-thread walk sees only where two names of the payload
// can be one file; no such name is precreated. Never precreated: a name with "..", a '/' or a
// component that Windows alters or cannot hold (a trailing dot or space, a device name); a name
// that is not ASCII, or any name in a folder with one (the system folds letter case beyond ASCII by
// a table of its own, under which such a name may be another's); a name whose lower-cased path,
// trailing dots and spaces dropped, another entry's also has; a name whose path is a folder of
// another entry's. Nothing at all is precreated when a name holds a '~' (a short name stands for a
// long one that no rule of names can see) or a folder's name is not ASCII. A precreate that still
// finds a file there (another program's) ends the precreates, undoing those ahead.
struct PrecreatePlan {
  std::vector<uint8_t> precreatable;  // per entry
  // Per entry, the first entry in the same folder (by lower-cased path): a worker that finds
  // the folder missing waits until the walk has been at that entry, which creates it.
  std::vector<size_t> folder_start;
};
PrecreatePlan plan_precreates(const std::vector<BinEntry>& entries);

// Whether the folder step may be left out at the entry's turn: the walk never removes anything,
// so a parent folder that existed ahead still does.
bool parent_finding_stands(const PreparedEntry& prepared);

// Whether the digest found ahead is the one the walk would compute at the entry's turn: the
// file existed and was read whole, no earlier entry of this run has opened that same file for
// writing (or, where its identity was not learnt, no file at all), and the walk has created no
// new file since the worker began looking. A target
// found missing is looked at again, as an earlier entry may have created it under another name; a
// read that failed is repeated at the turn, so that the stop, if it comes, comes there and with the
// error of that moment.
bool digest_finding_stands(const PreparedEntry& prepared, const WrittenFiles& written);

// Whether `digest` is the text of `entry`'s stored digest. The raw bytes are compared: a text
// equal to ASCII hex digits is those bytes, and bytes that are not UTF-8 never decode to them.
bool digest_matches(const HexDigest& digest, const BinEntry& entry);

// Whether a worker should decode the entry ahead, given what it found: when the file is missing
// or differs, the walk will most likely need the content, however small (small content sits in
// the heap, see shared/byte_buffer.h: 10,000 files of 13 KB took 1.58 s with every stream
// decoded ahead against 1.76 s with those under 64 KiB left to the walk). Not after a failed
// read, where the walk is likely to stop.
bool worth_decoding_ahead(const PreparedEntry& prepared, const BinEntry& entry);

// The number of workers for a process that may run on `processors` processors: none for one (the
// walk alone, on its own thread), else one per processor up to MAX_PREPARE_WORKERS.
size_t prepare_worker_count(size_t processors);

// The number of writer threads, where there are workers, for a process that may run on
// `processors` processors: one per processor up to MAX_WRITERS.
size_t write_thread_count(size_t processors);

// The number of processors in an affinity mask.
size_t processors_in_mask(uint64_t mask);
