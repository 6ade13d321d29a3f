// What worker threads find out about an entry ahead of the walk's turn for it, and the rules by
// which the walk decides at that turn whether a finding still stands. The walk itself runs in
// payload order on one thread and decides every write (a writer thread carries them out in that
// order, and the walk waits for them before it reads a file); workers only look, read and
// decode, so the walk's outcome is the one-thread walk's as long as every finding it uses is one
// that the one-thread walk would have made at that turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "bin_reader/bin_reader.h"
#include "shared/byte_buffer.h"
#include "shared/md5.h"

// Decoded content that waits for its turn stays within this much (an entry larger than that is
// decoded only by the walk, at its turn, outside the budget, and only if it is written).
inline constexpr size_t PREPARED_CONTENT_BUDGET = size_t{64} << 20;

// Workers beyond this add decoder state and reserved address space (which Wine keeps books on)
// but little speed: under Wine 8, hashing 638 MB of PE files took 1.48 s on 4 threads and 1.26 s
// on 15, decoding them 0.70 s and 0.48 s, and the walk's own writes are the limit by then.
inline constexpr size_t MAX_PREPARE_WORKERS = 8;

// Streams shorter than this are decoded at their turn by the walk itself. Content decoded ahead
// sits in fresh pages, mapped by one thread and unmapped by another, which for a small file costs
// more than decoding it: 10,000 small text files (13 KB each) took 6.6 to 11.5 s on a first start
// with every stream decoded ahead against 6.7 s for the walk alone, and 117 MB of peak memory
// against 34 MB.
inline constexpr size_t MIN_STREAM_DECODED_AHEAD = size_t{64} << 10;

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
  ByteBuffer content;
  size_t charged = 0;  // bytes of `content` taken from the workers' decode budget
};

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
// or differs, the walk will most likely need the content. Not after a failed read, where the
// walk is likely to stop.
bool worth_decoding_ahead(const PreparedEntry& prepared, const BinEntry& entry);

// The number of workers for a process that may run on `processors` processors: none for one (the
// walk alone, on its own thread), else one per processor up to MAX_PREPARE_WORKERS.
size_t prepare_worker_count(size_t processors);

// The number of processors in an affinity mask.
size_t processors_in_mask(uint64_t mask);
