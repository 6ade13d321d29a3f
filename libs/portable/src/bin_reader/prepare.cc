// The rules by which findings made ahead of the walk are used or thrown away.
#include "bin_reader/prepare.h"

#include <algorithm>
#include <bit>

bool parent_finding_stands(const PreparedEntry& prepared) {
  return prepared.done && prepared.parent_exists;
}

bool digest_finding_stands(const PreparedEntry& prepared, const WrittenFiles& written) {
  // The walk's create count only grows, so equality means no file was created since the claim;
  // seen 0 against 1 now rejects the digest.
  if (!prepared.done || prepared.target != TargetFinding::kDigest ||
      prepared.creates_seen != written.creates) {
    return false;
  }
  // Without an identity, any file opened for writing could be this one, so a single recorded write
  // is enough to reject the digest.
  return prepared.identity_known ? !written.may_hold(prepared.identity) : written.none();
}

bool digest_matches(const HexDigest& digest, const BinEntry& entry) {
  // Lengths must agree too, so a 31-byte stored digest never matches. The cast keeps a signed char
  // of 0xff from comparing as -1 against 255.
  return std::ranges::equal(entry.md5, digest,
                            [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

bool worth_decoding_ahead(const PreparedEntry& prepared, const BinEntry& entry) {
  if (entry.data.size() < MIN_STREAM_DECODED_AHEAD) return false;
  switch (prepared.target) {
    case TargetFinding::kMissing:
      return true;
    case TargetFinding::kDigest:
      return !digest_matches(prepared.digest, entry);
    case TargetFinding::kNotLooked:
    case TargetFinding::kReadFailed:
      break;
  }
  return false;
}

size_t prepare_worker_count(size_t processors) {
  // A count of 0 also yields no workers, and the walk then runs alone.
  return processors <= 1 ? 0 : std::min(processors, MAX_PREPARE_WORKERS);
}

size_t processors_in_mask(uint64_t mask) { return static_cast<size_t>(std::popcount(mask)); }
