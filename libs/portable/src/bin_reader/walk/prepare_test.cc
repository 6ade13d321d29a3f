#include "bin_reader/walk/prepare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kStored[] = "0123456789abcdef0123456789abcdef";

BinEntry entry_with_digest(const char* md5) {
  BinEntry e;
  e.name = ".\\a.txt";
  e.md5 = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(md5), 32);
  return e;
}

PreparedEntry found(TargetFinding target, FileIdentity id = {42},
                    std::string_view digest = "ffffffffffffffffffffffffffffffff") {
  PreparedEntry p;
  p.done = true;
  p.target = target;
  p.identity_known = true;
  p.identity = id;
  std::copy_n(digest.begin(), std::min(digest.size(), p.digest.size()), p.digest.begin());
  return p;
}

// Only a digest read ahead from a file that no earlier entry has opened for writing stands; a
// missing target, a failed read and anything not prepared are looked at again at the turn.
TEST(Prepare, ADigestFoundAheadStandsOnlyForAFileNotWrittenSince) {
  WrittenFiles none;
  WrittenFiles other;
  other.add({43});
  other.add({41});
  WrittenFiles same;
  same.add({42});
  WrittenFiles unknown;
  unknown.unknown = true;
  PreparedEntry not_done = found(TargetFinding::kDigest);
  not_done.done = false;
  WrittenFiles created;
  created.creates = 1;
  PreparedEntry after_create = found(TargetFinding::kDigest);
  after_create.creates_seen = 1;
  // Read while nothing had been written: the identity was not asked for.
  auto anonymous = [] {
    PreparedEntry p = found(TargetFinding::kDigest);
    p.identity_known = false;
    return p;
  };
  const struct {
    const char* what;
    PreparedEntry prepared;
    const WrittenFiles& written;
    bool stands;
  } cases[] = {
      {"read, nothing written", found(TargetFinding::kDigest), none, true},
      {"read, other files written", found(TargetFinding::kDigest), other, true},
      {"read, this file written by an earlier entry", found(TargetFinding::kDigest), same, false},
      {"read, a file of unknown identity written", found(TargetFinding::kDigest), unknown, false},
      {"missing ahead", found(TargetFinding::kMissing), none, false},
      {"read failed ahead", found(TargetFinding::kReadFailed), none, false},
      {"not looked at", found(TargetFinding::kNotLooked), none, false},
      {"not prepared", std::move(not_done), none, false},
      {"read before a new file was created", found(TargetFinding::kDigest), created, false},
      {"read after a new file was created", std::move(after_create), created, true},
      {"identity not learnt, nothing written", anonymous(), none, true},
      {"identity not learnt, another file written", anonymous(), other, false},
      {"identity not learnt, a file of unknown identity written", anonymous(), unknown, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest_finding_stands(c.prepared, c.written), c.stands) << c.what;
  }
}

TEST(Prepare, AParentFoundAheadStandsOnlyWhenItExisted) {
  PreparedEntry p = found(TargetFinding::kMissing);
  EXPECT_FALSE(parent_finding_stands(p));
  p.parent_exists = true;
  EXPECT_TRUE(parent_finding_stands(p));
  p.done = false;
  EXPECT_FALSE(parent_finding_stands(p));
}

// What the walk will most likely write: a file missing, precreated or differing, however short
// its stream.
TEST(Prepare, DecodesAheadWhatIsLikelyToBeWritten) {
  const std::vector<uint8_t> stream(1);
  BinEntry e = entry_with_digest(kStored);
  e.data = stream;
  EXPECT_TRUE(worth_decoding_ahead(found(TargetFinding::kMissing), e));
  EXPECT_TRUE(worth_decoding_ahead(found(TargetFinding::kPrecreated), e));
  EXPECT_TRUE(worth_decoding_ahead(found(TargetFinding::kDigest), e));
  EXPECT_FALSE(worth_decoding_ahead(found(TargetFinding::kDigest, {}, kStored), e));
  EXPECT_FALSE(worth_decoding_ahead(found(TargetFinding::kReadFailed), e));
  EXPECT_FALSE(worth_decoding_ahead(found(TargetFinding::kNotLooked), e));
}

// The stored digest compared as the walk compares texts: exact, letter case included, and bytes
// that are not UTF-8 (U+FFFD in the walk's text) match no digest.
TEST(Prepare, AFoundDigestMatchesOnlyTheStoredTextExactly) {
  HexDigest digest;
  std::copy_n(kStored, 32, digest.begin());
  EXPECT_TRUE(digest_matches(digest, entry_with_digest(kStored)));
  EXPECT_FALSE(digest_matches(digest, entry_with_digest("0123456789ABCDEF0123456789abcdef")));
  EXPECT_FALSE(digest_matches(digest, entry_with_digest("0123456789abcdef0123456789abcde\xff")));
  BinEntry short_one = entry_with_digest(kStored);
  short_one.md5 = short_one.md5.first(31);
  EXPECT_FALSE(digest_matches(digest, short_one));
}

TEST(Prepare, OneProcessorMeansNoWorkers) {
  EXPECT_EQ(prepare_worker_count(0), 0u);
  EXPECT_EQ(prepare_worker_count(1), 0u);
  EXPECT_EQ(prepare_worker_count(2), 2u);
  EXPECT_EQ(prepare_worker_count(MAX_PREPARE_WORKERS), MAX_PREPARE_WORKERS);
  EXPECT_EQ(prepare_worker_count(MAX_PREPARE_WORKERS + 1), MAX_PREPARE_WORKERS);
  EXPECT_EQ(prepare_worker_count(64), MAX_PREPARE_WORKERS);
  EXPECT_EQ(processors_in_mask(0), 0u);
  EXPECT_EQ(processors_in_mask(1), 1u);
  EXPECT_EQ(processors_in_mask(0x3), 2u);
  EXPECT_EQ(processors_in_mask(0x7fff), 15u);
  EXPECT_EQ(processors_in_mask(~uint64_t{0}), 64u);
  EXPECT_EQ(write_thread_count(1), 1u);
  EXPECT_EQ(write_thread_count(2), 2u);
  EXPECT_EQ(write_thread_count(64), MAX_WRITERS);
}

// Which names a worker may precreate: only a name that no other entry's can be one file with, even
// by rules of the system that names alone do not show.
TEST(Prepare, OnlyNamesThatCanBeNoOtherArePrecreated) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<uint8_t> precreatable;
    std::vector<size_t> folder_start;
  };
  const Case cases[] = {
      {"plain names, in two folders",
       {".\\a.txt", ".\\b.txt", "sub\\c.txt", "sub\\d.txt", ".\\e.txt"},
       {1, 1, 1, 1, 1},
       {0, 0, 2, 2, 0}},
      {"one name in two letter cases", {"a.txt", "A.TXT", "b.txt"}, {0, 0, 1}, {0, 0, 0}},
      {"a trailing dot or space is dropped by the system",
       {"a.txt", "a.txt.", "b", "b ", "c"},
       {0, 0, 0, 0, 1},
       {0, 0, 0, 0, 0}},
      {"\"..\" and '/' resolve onto another name, and are never precreated themselves",
       {"sub\\..\\a.txt", "a.txt", "x/b.txt", "x\\b.txt", "x\\..\\c.txt"},
       {0, 0, 0, 0, 0},
       {0, 0, 2, 2, 0}},
      {"a file where another entry needs a folder",
       {"data", "data\\x.txt", "y"},
       {0, 1, 1},
       {0, 1, 0}},
      {"a device's name", {"nul.txt", "a.txt"}, {0, 1}, {0, 1}},
      {"a name beyond ASCII keeps its folder from precreates, not another",
       {"sub\\s.txt", "sub\\\u017f.txt", "sub\\t.txt", "other\\u.txt"},
       {0, 0, 0, 1},
       {0, 0, 0, 3}},
      {"a folder beyond ASCII: no precreates at all",
       {"\u00e9t\u00e9\\a.txt", "b.txt"},
       {0, 0},
       {0, 1}},
      {"a short name: no precreates at all",
       {"LONGNA~1.TXT", "LongName.txt", "c"},
       {0, 0, 0},
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BinEntry> entries;
    for (const std::string& name : c.names) entries.push_back(BinEntry{name, {}, {}});
    const PrecreatePlan plan = plan_precreates(entries);
    EXPECT_EQ(plan.precreatable, c.precreatable);
    EXPECT_EQ(plan.folder_start, c.folder_start);
  }
}

}  // namespace
