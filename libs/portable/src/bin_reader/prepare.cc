// The rules by which findings made ahead of the walk are used or thrown away.
#include "bin_reader/prepare.h"

#include <algorithm>
#include <bit>

#include "main/text.h"

bool parent_finding_stands(const PreparedEntry& prepared) {
  return prepared.done && prepared.parent_exists;
}

bool digest_finding_stands(const PreparedEntry& prepared, const WrittenFiles& written) {
  return prepared.done && prepared.target == TargetFinding::kDigest &&
         prepared.creates_seen == written.creates && !written.may_hold(prepared.identity);
}

bool worth_decoding_ahead(const PreparedEntry& prepared, const BinEntry& entry) {
  if (entry.data.size() < MIN_STREAM_DECODED_AHEAD) return false;
  switch (prepared.target) {
    case TargetFinding::kMissing:
      return true;
    case TargetFinding::kDigest:
      return prepared.digest != decode_text(entry.md5);
    case TargetFinding::kNotLooked:
    case TargetFinding::kReadFailed:
      break;
  }
  return false;
}

size_t prepare_worker_count(size_t processors) {
  return processors <= 1 ? 0 : std::min(processors, MAX_PREPARE_WORKERS);
}

size_t processors_in_mask(uint64_t mask) { return static_cast<size_t>(std::popcount(mask)); }
