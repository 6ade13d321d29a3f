#include "bin_reader/walk/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bin_reader/walk/install_list.h"
#include "bin_reader/walk/walk_fake_os_testing.h"
#include "threads/std_sync.h"

namespace {

constexpr char16_t ROOT[] = u"C:\\app";
constexpr char16_t ASIDE[] = u".vantolex-aside-";
// Runs with workers, whose timing varies.
constexpr int RUNS_WITH_WORKERS = 4;

std::string md5_of(std::string_view s) {
  return md5_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// A valid Brotli stream of `data` in stored meta-blocks of at most 64 KiB.
std::vector<uint8_t> stored_stream(std::string_view data) {
  if (data.empty()) return {6};
  std::vector<uint8_t> out{12};
  size_t i = 0;
  auto append = [&](size_t n) { out.insert(out.end(), data.begin() + i, data.begin() + i + n); };
  for (; i + 65536 < data.size(); i += 65536) {
    out.insert(out.end(), {248, 255, 15});
    append(65536);
  }
  const size_t r = data.size() - i - 1;
  out.insert(out.end(), {static_cast<uint8_t>((r & 31) << 3), static_cast<uint8_t>((r >> 5) & 0xFF),
                         static_cast<uint8_t>(8 + (r >> 13))});
  append(data.size() - i);
  out.push_back(3);
  return out;
}

// The stored meta-block header of `n` (1 to 65536) bytes.
void put_stored_header(std::vector<uint8_t>* out, size_t n) {
  const size_t r = n - 1;
  out->insert(out->end(),
              {static_cast<uint8_t>((r & 31) << 3), static_cast<uint8_t>((r >> 5) & 0xFF),
               static_cast<uint8_t>(8 + (r >> 13))});
}

// A solid block's stream: `parts` (each one entry's bytes in the block) in stored meta-blocks
// of their own, so that a damaged part leaves the parts before it sound. With `damaged_part`,
// the stream is cut inside that part's first meta-block.
std::vector<uint8_t> solid_block_stream(const std::vector<std::string_view>& parts,
                                        size_t damaged_part) {
  std::vector<uint8_t> out{12};
  for (size_t p = 0; p < parts.size(); ++p) {
    for (size_t i = 0; i < parts[p].size(); i += 65536) {
      const size_t n = std::min<size_t>(65536, parts[p].size() - i);
      put_stored_header(&out, n);
      out.insert(out.end(), parts[p].begin() + static_cast<std::ptrdiff_t>(i),
                 parts[p].begin() + static_cast<std::ptrdiff_t>(i + n));
      if (p == damaged_part) {
        out.erase(out.end() - static_cast<std::ptrdiff_t>((n + 1) / 2), out.end());
        return out;
      }
    }
  }
  out.push_back(3);
  return out;
}

// A payload, of either kind, in the records a walk takes: the entries, and for the solid kind
// the blocks they point into, held here.
struct BuiltPayload {
  std::vector<BinEntry> entries;
  std::vector<std::vector<uint8_t>> streams;
  std::vector<SolidBlock> blocks;
  uint64_t block_size = 0;

  BuiltPayload() = default;
  BuiltPayload(const BuiltPayload&) = delete;
  WalkBlocks walk_blocks() const { return {block_size, blocks}; }
};

// Payload entries, made into BinEntry records pointing into this object when a walk runs.
struct Payload {
  struct Item {
    std::string name;
    std::vector<uint8_t> md5;
    std::vector<uint8_t> stream;
    std::string content;
    bool damaged = false;
  };
  std::vector<Item> items;

  // An entry whose stream decodes to `content`, or is cut short when `damaged`; in the solid
  // kind, its block's stream is cut inside the entry's first bytes.
  Payload& add(std::string name, std::string_view content, bool damaged = false) {
    const std::string digest = md5_of(content);
    Item& item = items.emplace_back(Item{std::move(name),
                                         {digest.begin(), digest.end()},
                                         stored_stream(content),
                                         std::string(content),
                                         damaged});
    if (damaged) item.stream.erase(item.stream.end() - 3, item.stream.end());
    return *this;
  }
  // The per-file kind.
  std::vector<BinEntry> entries() const {
    std::vector<BinEntry> out;
    for (const Item& item : items) out.push_back({item.name, item.md5, item.stream});
    return out;
  }
  // The solid kind in blocks of `block_size`, or with 0 the per-file kind, into *out.
  void build(uint64_t block_size, BuiltPayload* out) const {
    out->block_size = block_size;
    if (block_size == 0) {
      out->entries = entries();
      return;
    }
    std::string all;
    uint64_t damaged_at = UINT64_MAX;
    std::vector<uint64_t> starts;  // where each non-empty entry's bytes begin, for the cuts
    for (const Item& item : items) {
      out->entries.push_back({item.name, item.md5, {}, item.content.size(), all.size()});
      if (!item.content.empty()) starts.push_back(all.size());
      if (item.damaged && damaged_at == UINT64_MAX) damaged_at = all.size();
      all += item.content;
    }
    const uint64_t count = solid_block_count(all.size(), block_size);
    for (uint64_t b = 0; b < count; ++b) {
      const uint64_t begin = b * block_size;
      const uint64_t end = std::min<uint64_t>(all.size(), begin + block_size);
      std::vector<std::string_view> parts;
      size_t damaged_part = SIZE_MAX;
      for (uint64_t at = begin; at < end;) {
        auto next = std::upper_bound(starts.begin(), starts.end(), at);
        const uint64_t part_end = next == starts.end() ? end : std::min<uint64_t>(end, *next);
        if (at == damaged_at) damaged_part = parts.size();
        parts.push_back(std::string_view(all).substr(at, part_end - at));
        at = part_end;
      }
      out->streams.push_back(solid_block_stream(parts, damaged_part));
    }
    for (uint64_t b = 0; b < count; ++b) {
      const uint64_t begin = b * block_size;
      out->blocks.push_back({out->streams[b], std::min<uint64_t>(all.size() - begin, block_size)});
    }
  }
};

// The solid kind's blocks in the walk's tests: small enough that the small files share one and
// the large ones span several.
constexpr uint64_t TEST_BLOCK_SIZE = 64 << 10;

std::string big(size_t size, char tag) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i) s += tag + std::to_string(i * 7919 % 1000);
  s.resize(size);
  return s;
}

// What can be seen of a run: the lines, the stop, the files.
struct Outcome {
  std::vector<std::string> lines;
  std::string stop;
  std::map<std::string, std::string> files;
  uint64_t handled = 0;  // the progress_bytes of the entries the walk was done with
  bool operator==(const Outcome&) const = default;
};

using Prepare = std::function<void(FakeWalkOs&)>;

std::string joined(const std::vector<std::string>& lines);

// Every run also checks what a stop and the run's end leave open: a stop ends the process with
// whatever is open then, so no file may be, a precreated one above all (its deletion would be
// lost); *max_open receives the most files that were open at once.
Outcome run(const Payload& payload, const Prepare& setup, size_t processors,
            const WalkLimits& limits, std::vector<std::string>* calls = nullptr,
            size_t* max_open = nullptr, const InstallListStart& list = InstallListStart(),
            uint64_t block_size = 0) {
  FakeWalkOs os;
  os.add_folder(u"C:");
  os.add_folder(ROOT);
  setup(os);
  os.processor_count = processors;
  os.walk_thread = std::this_thread::get_id();
  Outcome outcome;
  BuiltPayload built;
  payload.build(block_size, &built);
  try {
    extract_walk<StdSync>(os, built.entries, ROOT, limits, list, built.walk_blocks());
  } catch (const FakeStop& stop) {
    outcome.stop = stop.line;
  }
  EXPECT_EQ(joined(os.overlaps()), "") << processors << " processors";
  EXPECT_EQ(joined(os.open_at_stop), "") << processors << " processors";
  EXPECT_EQ(joined(os.open_files()), "") << processors << " processors";
  if (max_open != nullptr) *max_open = os.max_open_files();
  outcome.lines = os.lines();
  outcome.files = os.state();
  outcome.handled = os.handled_bytes;
  if (calls != nullptr) *calls = os.calls();
  return outcome;
}

// The walk alone, and then with workers, on the per-file kind and on the solid kind: the same
// outcome every time (the progress counts the kind's own bytes). The per-file walk alone's.
Outcome same_outcome(const Payload& payload, const Prepare& setup,
                     const WalkLimits& limits = WalkLimits(),
                     const InstallListStart& list = InstallListStart()) {
  const Outcome alone = run(payload, setup, 1, limits, nullptr, nullptr, list);
  for (const uint64_t block_size : {uint64_t{0}, TEST_BLOCK_SIZE}) {
    const char* kind = block_size == 0 ? "per-file" : "solid";
    const Outcome kind_alone = run(payload, setup, 1, limits, nullptr, nullptr, list, block_size);
    EXPECT_EQ(kind_alone.lines, alone.lines) << kind;
    EXPECT_EQ(kind_alone.stop, alone.stop) << kind;
    EXPECT_EQ(kind_alone.files, alone.files) << kind;
    for (int n = 0; n < RUNS_WITH_WORKERS; ++n) {
      const Outcome with_workers =
          run(payload, setup, 4, limits, nullptr, nullptr, list, block_size);
      EXPECT_EQ(with_workers.lines, alone.lines) << kind << " run " << n << " with workers";
      EXPECT_EQ(with_workers.stop, alone.stop) << kind << " run " << n << " with workers";
      EXPECT_EQ(with_workers.files, alone.files) << kind << " run " << n << " with workers";
      EXPECT_EQ(with_workers.handled, kind_alone.handled)
          << kind << " run " << n << " with workers";
    }
  }
  return alone;
}

std::u16string at(std::u16string_view name) { return std::u16string(ROOT) + u"\\" + name.data(); }

std::string writing(std::string_view name, std::string_view stored, std::string_view found) {
  return "writing C:\\app\\" + std::string(name) + "\n" + md5_of(stored) + " -> " + md5_of(found);
}

// The lines joined, so that a pair of "writing" lines reads as one item.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& line : lines) s += (s.empty() ? "" : "\n") + line;
  return s;
}

struct Case {
  const char* what;
  Payload payload;
  Prepare setup;
  std::vector<std::string> lines;
  std::string stop;
  std::map<std::string, std::string> files;  // some of the files afterwards ("": none there)
  WalkLimits limits;

  Case(const char* what_, Payload payload_, Prepare setup_, std::vector<std::string> lines_,
       std::string stop_, std::map<std::string, std::string> files_,
       WalkLimits limits_ = WalkLimits())
      : what(what_),
        payload(std::move(payload_)),
        setup(std::move(setup_)),
        lines(std::move(lines_)),
        stop(std::move(stop_)),
        files(std::move(files_)),
        limits(limits_) {}
};

using Faults = FakeWalkOs::Faults;

// Held by a running program: it cannot be opened for writing, nor deleted; `pinned`, nor renamed.
Faults held(bool pinned = false) {
  Faults f;
  f.open_error = fake_error::kSharingViolation;
  f.in_use = true;
  f.pinned = pinned;
  return f;
}
Faults in_use() {
  Faults f;
  f.in_use = true;
  return f;
}
Faults read_only() {
  Faults f;
  f.open_error = fake_error::kAccessDenied;
  return f;
}
Faults failing_read(OsError error) {
  Faults f;
  f.read_error = error;
  return f;
}
Faults changing_to(std::string content) {
  Faults f;
  f.after_read = std::move(content);
  return f;
}

const std::string OLD = "old content\n";
const std::string NEW = "new content\n";
const std::string LARGE_OLD = big(200 << 10, 'o');
const std::string LARGE_NEW = big(300 << 10, 'n');

std::vector<Case> cases() {
  std::vector<Case> out;
  auto nothing = [](FakeWalkOs&) {};

  out.push_back(
      {"a first start: missing folders are made, nothing is printed",
       Payload().add(".\\a.txt", NEW).add("sub\\deep\\b.txt", NEW).add(".\\big.bin", LARGE_NEW),
       nothing,
       {},
       "",
       {{"C:\\app\\a.txt", NEW},
        {"C:\\app\\sub\\deep", "<folder>"},
        {"C:\\app\\sub\\deep\\b.txt", NEW},
        {"C:\\app\\big.bin", LARGE_NEW}}});

  out.push_back({"a second start skips what matches and rewrites what differs",
                 Payload().add(".\\a.txt", NEW).add(".\\b.txt", NEW).add(".\\big.bin", LARGE_NEW),
                 [](FakeWalkOs& os) {
                   os.add_file(at(u"a.txt"), NEW);
                   os.add_file(at(u"b.txt"), OLD);
                   os.add_file(at(u"big.bin"), LARGE_OLD);
                 },
                 {"skip .\\a.txt", writing(".\\b.txt", NEW, OLD),
                  writing(".\\big.bin", LARGE_NEW, LARGE_OLD)},
                 "",
                 {{"C:\\app\\b.txt", NEW}, {"C:\\app\\big.bin", LARGE_NEW}}});

  // The first entry rewrites the file the second names another way: whatever digest a worker
  // took through the second name is stale by its turn.
  out.push_back(
      {"names that alias one file",
       Payload().add(".\\a.txt", NEW).add(".\\A.TXT", NEW).add(".\\sub\\..\\a.txt", OLD),
       [](FakeWalkOs& os) { os.add_file(at(u"a.txt"), OLD); },
       {writing(".\\a.txt", NEW, OLD), "skip .\\A.TXT", writing(".\\sub\\..\\a.txt", OLD, NEW)},
       "",
       {{"C:\\app\\a.txt", OLD}}});

  out.push_back({"a file that changes after its digest was read is still written",
                 Payload().add(".\\a.txt", NEW).add(".\\b.txt", NEW),
                 [](FakeWalkOs& os) {
                   os.add_file(at(u"a.txt"), NEW, changing_to("changed meanwhile"));
                   os.add_file(at(u"b.txt"), OLD, changing_to("changed meanwhile"));
                 },
                 {"skip .\\a.txt", writing(".\\b.txt", NEW, OLD)},
                 "",
                 {{"C:\\app\\a.txt", "changed meanwhile"}, {"C:\\app\\b.txt", NEW}}});

  out.push_back({"a file in use is moved aside and written afresh",
                 Payload().add(".\\app.exe", NEW).add(".\\lib.dll", NEW),
                 [](FakeWalkOs& os) {
                   os.add_file(at(u"app.exe"), OLD, held());
                   os.add_file(at(u"lib.dll"), OLD, held());
                   // A name taken by a file still in use is passed over.
                   os.add_file(at(u"lib.dll.vantolex-aside-1"), "older", held());
                 },
                 {writing(".\\app.exe", NEW, OLD), writing(".\\lib.dll", NEW, OLD)},
                 "",
                 {{"C:\\app\\app.exe", NEW},
                  {"C:\\app\\app.exe.vantolex-aside-1", OLD},
                  {"C:\\app\\lib.dll", NEW},
                  {"C:\\app\\lib.dll.vantolex-aside-1", "older"},
                  {"C:\\app\\lib.dll.vantolex-aside-2", OLD}}});

  out.push_back({"a file held without delete sharing, or read-only, stays as it was",
                 Payload().add(".\\held.bin", NEW).add(".\\ro.txt", NEW).add(".\\c.txt", NEW),
                 [](FakeWalkOs& os) {
                   os.add_file(at(u"held.bin"), OLD, held(true));
                   os.add_file(at(u"ro.txt"), OLD, read_only());
                 },
                 {writing(".\\held.bin", NEW, OLD), writing(".\\ro.txt", NEW, OLD)},
                 "",
                 {{"C:\\app\\held.bin", OLD},
                  {"C:\\app\\held.bin.vantolex-aside-1", ""},
                  {"C:\\app\\ro.txt", OLD},
                  {"C:\\app\\c.txt", NEW}}});

  out.push_back({"stale aside files go, those in use and those the payload names stay",
                 Payload().add(".\\a.txt", NEW).add(".\\keep.vantolex-aside-1", NEW),
                 [](FakeWalkOs& os) {
                   os.add_file(at(u"a.txt"), NEW);
                   os.add_file(at(u"a.txt.vantolex-aside-3"), OLD);
                   os.add_file(at(u"b.vantolex-aside-1"), OLD, in_use());
                   os.add_folder(at(u"c.vantolex-aside-1"));
                 },
                 {"skip .\\a.txt"},
                 "",
                 {{"C:\\app\\a.txt.vantolex-aside-3", ""},
                  {"C:\\app\\b.vantolex-aside-1", OLD},
                  {"C:\\app\\c.vantolex-aside-1", "<folder>"},
                  {"C:\\app\\keep.vantolex-aside-1", NEW}}});

  // A name that the system takes for a device in any folder: nothing is there, by the walk's
  // one rule of what is there, so nothing is printed for it, alone or with workers, and what
  // it writes goes into the device.
  out.push_back({"names of a device",
                 Payload()
                     .add(".\\NUL", NEW)
                     .add("data\\nul.txt", NEW)
                     .add("data\\NUL.bin", LARGE_NEW)
                     .add(".\\after.txt", NEW),
                 [](FakeWalkOs& os) { os.add_file(at(u"after.txt"), OLD); },
                 {writing(".\\after.txt", NEW, OLD)},
                 "",
                 {{"C:\\app\\data", "<folder>"}, {"C:\\app\\after.txt", NEW}}});
  out.back().files["C:\\app\\NUL"] = "";

  out.push_back({"a file where a folder should be: the entry is passed over",
                 Payload().add("sub\\a.txt", NEW).add(".\\b.txt", NEW),
                 [](FakeWalkOs& os) { os.add_file(at(u"sub"), OLD); },
                 {},
                 "",
                 {{"C:\\app\\sub", OLD}, {"C:\\app\\sub\\a.txt", ""}, {"C:\\app\\b.txt", NEW}}});

  // Every earlier file is written before the stop, and nothing after it.
  out.push_back({"a folder where a file should be stops the run",
                 Payload().add(".\\a.txt", LARGE_NEW).add(".\\b.txt", NEW).add(".\\c.txt", NEW),
                 [](FakeWalkOs& os) { os.add_folder(at(u"b.txt")); },
                 {},
                 "an operation that had to succeed failed: error 5",
                 {{"C:\\app\\a.txt", LARGE_NEW}, {"C:\\app\\c.txt", ""}}});

  out.push_back({"a read that fails stops the run with its error",
                 Payload().add(".\\a.txt", NEW).add(".\\b.txt", NEW),
                 [](FakeWalkOs& os) { os.add_file(at(u"b.txt"), OLD, failing_read(1117)); },
                 {},
                 "an operation that had to succeed failed: error 1117",
                 {{"C:\\app\\a.txt", NEW}, {"C:\\app\\b.txt", OLD}}});

  out.push_back({"a stream that does not decode stops the run with the file as it was",
                 Payload().add(".\\a.txt", NEW).add(".\\big.bin", LARGE_NEW, true).add(".\\c", NEW),
                 [](FakeWalkOs& os) { os.add_file(at(u"big.bin"), LARGE_OLD); },
                 {writing(".\\big.bin", LARGE_NEW, LARGE_OLD)},
                 "an operation that had to succeed failed: Invalid Data",
                 {{"C:\\app\\a.txt", NEW}, {"C:\\app\\big.bin", LARGE_OLD}, {"C:\\app\\c", ""}}});

  out.push_back({"a failed console write stops after every file handed over is written",
                 Payload().add(".\\a.txt", LARGE_NEW).add(".\\b.txt", NEW).add(".\\c.txt", NEW),
                 [](FakeWalkOs& os) {
                   os.add_file(at(u"b.txt"), OLD);
                   os.fail_print_at = 1;
                 },
                 {"writing C:\\app\\.\\b.txt"},
                 "failed printing to stdout: the test's failure",
                 {{"C:\\app\\a.txt", LARGE_NEW}, {"C:\\app\\b.txt", OLD}, {"C:\\app\\c.txt", ""}}});

  // By launch.log's turn the Launcher has written its lines into it: it differs.
  out.push_back(
      {"standard output into a file the payload names",
       Payload().add(".\\a.txt", NEW).add(".\\launch.log", ""),
       [](FakeWalkOs& os) {
         os.add_file(at(u"a.txt"), OLD);
         os.add_file(at(u"launch.log"), "");
         os.stdout_path = at(u"launch.log");
       },
       {writing(".\\a.txt", NEW, OLD),
        "writing C:\\app\\.\\launch.log\n" + md5_of("") + " -> " +
            md5_of("writing C:\\app\\.\\a.txt\n" + md5_of(NEW) + " -> " + md5_of(OLD) + "\n")},
       "",
       {}});

  // Rewriting files of 100 KB with 150 KB each on a volume with 100 KB to spare: the first two
  // fit, and the others keep their old content whole.
  {
    Payload payload;
    for (char c = 'a'; c <= 'd'; ++c) payload.add(std::string(".\\") + c, big(150 << 10, c));
    out.push_back({"a volume that fills up",
                   std::move(payload),
                   [](FakeWalkOs& os) {
                     for (char16_t c = u'a'; c <= u'd'; ++c) {
                       os.add_file(at(std::u16string(1, c)), big(100 << 10, 'x'));
                     }
                     os.capacity = 500 << 10;
                   },
                   {},
                   "",
                   {{"C:\\app\\a", big(150 << 10, 'a')},
                    {"C:\\app\\b", big(150 << 10, 'b')},
                    {"C:\\app\\c", big(100 << 10, 'x')},
                    {"C:\\app\\d", big(100 << 10, 'x')}}});
    out.back().lines = {writing(".\\a", big(150 << 10, 'a'), big(100 << 10, 'x')),
                        writing(".\\b", big(150 << 10, 'b'), big(100 << 10, 'x')),
                        writing(".\\c", big(150 << 10, 'c'), big(100 << 10, 'x')),
                        writing(".\\d", big(150 << 10, 'd'), big(100 << 10, 'x'))};
  }

  // In a folder the walk creates, workers precreate the files ahead of it, which is undone
  // wherever the walk alone would not have made them.
  {
    Payload payload;
    payload.add("new\\a.txt", NEW).add("new\\big.bin", LARGE_NEW).add("new\\sub\\c.txt", NEW);
    for (int i = 0; i < 12; ++i)
      payload.add("new\\f" + std::to_string(i), big(1000 + static_cast<size_t>(i), 'f'));
    out.push_back({"a first start in a new folder",
                   std::move(payload),
                   nothing,
                   {},
                   "",
                   {{"C:\\app\\new\\a.txt", NEW},
                    {"C:\\app\\new\\big.bin", LARGE_NEW},
                    {"C:\\app\\new\\sub\\c.txt", NEW},
                    {"C:\\app\\new\\f11", big(1011, 'f')}}});
  }
  {
    Payload payload;
    payload.add("new\\a.txt", NEW).add("new\\b.txt", NEW);
    for (int i = 0; i < 10; ++i) payload.add("new\\f" + std::to_string(i), NEW);
    payload.add("new\\bad.bin", LARGE_NEW, true).add("new\\after.txt", NEW);
    out.push_back({"a stop with files precreated ahead leaves none of them",
                   std::move(payload),
                   nothing,
                   {},
                   "an operation that had to succeed failed: Invalid Data",
                   {{"C:\\app\\new\\f9", NEW},
                    {"C:\\app\\new\\bad.bin", ""},
                    {"C:\\app\\new\\after.txt", ""}}});
  }
  // Another program puts a file where a later entry's is precreated: the precreate meets it; the
  // walk goes on as alone, which finds the file there at its turn.
  {
    Payload payload;
    for (int i = 0; i < 10; ++i) payload.add("new\\f" + std::to_string(i), NEW);
    out.push_back(
        {"a precreate that meets a file",
         std::move(payload),
         [](FakeWalkOs& os) {
           os.appears = {at(u"new"), at(u"new\\f6"), OLD};
         },
         {writing("new\\f6", NEW, OLD)},
         "",
         {{"C:\\app\\new\\f5", NEW}, {"C:\\app\\new\\f6", NEW}, {"C:\\app\\new\\f9", NEW}}});
  }
  // Names that may be one file are never precreated; here each pair is one file, and the second
  // name finds the first's content.
  out.push_back(
      {"names of one file in a new folder",
       Payload()
           .add("new\\x", OLD)
           .add("new\\a.txt", NEW)
           .add("new\\A.TXT", NEW)
           .add("new\\sub\\..\\b.txt", OLD)
           .add("new\\b.txt", NEW)
           .add("new\\s.txt", OLD)
           .add("new\\\u017f.txt", NEW),
       nothing,
       {"skip new\\A.TXT", writing("new\\b.txt", NEW, OLD), writing("new\\\u017f.txt", NEW, OLD)},
       "",
       {{"C:\\app\\new\\a.txt", NEW}, {"C:\\app\\new\\b.txt", NEW}, {"C:\\app\\new\\s.txt", NEW}}});

  // With a budget smaller than some entries and a writer queue of one, the budget's fallbacks
  // (waiting for the writes, decoding outside the budget) all happen.
  {
    Payload payload;
    for (int i = 0; i < 12; ++i) {
      payload.add(".\\f" + std::to_string(i),
                  big(static_cast<size_t>(i % 3 + 1) * (100 << 10), char('a' + i)));
    }
    out.push_back({"entries beyond a small budget",
                   std::move(payload),
                   [](FakeWalkOs& os) {
                     for (int i = 0; i < 12; i += 2) {
                       os.add_file(at(u"f" + utf8_to_utf16(std::to_string(i))), OLD);
                     }
                   },
                   {},
                   "",
                   {{"C:\\app\\f11", big(300 << 10, 'l')}},
                   WalkLimits{.budget = 250 << 10, .max_pending_writes = 1}});
    for (int i = 0; i < 12; i += 2) {
      out.back().lines.push_back(
          writing(".\\f" + std::to_string(i),
                  big(static_cast<size_t>(i % 3 + 1) * (100 << 10), char('a' + i)), OLD));
    }
  }
  return out;
}

TEST(Walk, TheWalkWithWorkersDecidesAsTheWalkAlone) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = same_outcome(c.payload, c.setup, c.limits);
    EXPECT_EQ(joined(outcome.lines), joined(c.lines));
    EXPECT_EQ(outcome.stop, c.stop);
    if (c.stop.empty()) {
      uint64_t streams = 0;
      for (const BinEntry& entry : c.payload.entries()) streams += progress_bytes(entry);
      EXPECT_EQ(outcome.handled, streams);
    }
    for (const auto& [path, content] : c.files) {
      const auto it = outcome.files.find(path);
      if (content.empty()) {
        EXPECT_TRUE(it == outcome.files.end() || it->second.empty()) << path;
      } else {
        ASSERT_NE(it, outcome.files.end()) << path;
        EXPECT_EQ(it->second.size(), content.size()) << path;
        EXPECT_TRUE(it->second == content) << path;
      }
    }
  }
}

// A volume that fills up part way, at every byte count from the files already there to room for
// all, around each file's boundary: a file that grows, a new one in a new folder, one in use
// (moved aside), one that shrinks and a new one after it. Every file is whole, with its old
// content or its new one, or absent where there was none; a file in use keeps its name when its
// replacement does not fit. The lines are those of a volume with room, and the walk with
// workers, several writes in flight, leaves the same files as the walk alone.
TEST(Walk, AFullVolumeLeavesEveryFileWhole) {
  const std::string a_old = big(100 << 10, 'p'), a_new = big(150 << 10, 'a');
  const std::string b_new = big(120 << 10, 'b');
  const std::string c_old = big(50 << 10, 'q'), c_new = big(80 << 10, 'c');
  const std::string d_old = big(200 << 10, 'r'), d_new = big(60 << 10, 'd');
  const std::string e_new = big(90 << 10, 'e');
  const Payload payload = Payload()
                              .add(".\\a", a_new)
                              .add("sub\\b", b_new)
                              .add(".\\c", c_new)
                              .add(".\\d", d_new)
                              .add(".\\e", e_new);
  const auto setup = [&](size_t capacity) {
    return [&, capacity](FakeWalkOs& os) {
      os.add_file(at(u"a"), a_old);
      os.add_file(at(u"c"), c_old, held());
      os.add_file(at(u"d"), d_old);
      os.capacity = capacity;
    };
  };
  const std::vector<std::string> lines = {
      writing(".\\a", a_new, a_old), writing(".\\c", c_new, c_old), writing(".\\d", d_new, d_old)};
  const size_t there = (100 + 50 + 200) << 10;
  // After each entry with room for all: a 400 KiB, b 520, c 600 (its old content aside), d 460,
  // e 550.
  std::vector<size_t> capacities;
  for (size_t kib : {size_t{350}, size_t{400}, size_t{520}, size_t{600}}) {
    for (size_t delta : {size_t{0}, size_t{1}}) capacities.push_back((kib << 10) - delta);
  }
  for (size_t kib = 360; kib < 600; kib += 30) capacities.push_back(kib << 10);
  for (size_t capacity : capacities) {
    if (capacity < there) continue;
    SCOPED_TRACE(capacity);
    const Outcome outcome = same_outcome(payload, setup(capacity), WalkLimits());
    EXPECT_EQ(joined(outcome.lines), joined(lines));
    EXPECT_EQ(outcome.stop, "");
    auto content = [&](const std::string& path) {
      const auto it = outcome.files.find("C:\\app\\" + path);
      return it == outcome.files.end() ? std::string("<none>") : it->second;
    };
    EXPECT_TRUE(content("a") == a_old || content("a") == a_new) << content("a").size();
    EXPECT_TRUE(content("sub\\b") == "<none>" || content("sub\\b") == b_new);
    const std::string aside = content("c.vantolex-aside-1");
    EXPECT_TRUE((content("c") == c_old && aside == "<none>") ||
                (content("c") == c_new && aside == c_old))
        << content("c").size() << " " << aside.size();
    EXPECT_TRUE(content("d") == d_old || content("d") == d_new) << content("d").size();
    EXPECT_TRUE(content("e") == "<none>" || content("e") == e_new);
    EXPECT_EQ(outcome.files.size(), 8u + (aside == "<none>" ? 0 : 1) -
                                        (content("sub\\b") == "<none>" ? 1 : 0) -
                                        (content("e") == "<none>" ? 1 : 0));
  }

  // With 1 KiB short of room for a's growth, nothing before d fits; d's shrink, in the walk's
  // order, makes room for e.
  const Outcome short_of_a = same_outcome(payload, setup((400 << 10) - 1), WalkLimits());
  const std::map<std::string, std::string> expected = {
      {"C:", "<folder>"},    {"C:\\app", "<folder>"}, {"C:\\app\\sub", "<folder>"},
      {"C:\\app\\a", a_old}, {"C:\\app\\c", c_old},   {"C:\\app\\d", d_new},
      {"C:\\app\\e", e_new}};
  EXPECT_TRUE(short_of_a.files == expected);
  // With room for everything the whole new version is there.
  const Outcome room = same_outcome(payload, setup(600 << 10), WalkLimits());
  EXPECT_EQ(room.files.at("C:\\app\\a"), a_new);
  EXPECT_EQ(room.files.at("C:\\app\\sub\\b"), b_new);
  EXPECT_EQ(room.files.at("C:\\app\\c"), c_new);
  EXPECT_EQ(room.files.at("C:\\app\\c.vantolex-aside-1"), c_old);
  EXPECT_EQ(room.files.at("C:\\app\\e"), e_new);
}

// The files of a folder the walk creates are precreated by the workers, every one but the first,
// whose turn creates the folder, once the walk has been there: none is left to the walk, and
// none is undone.
TEST(Walk, WorkersPrecreateTheFilesOfANewFolder) {
  Payload payload;
  for (int i = 0; i < 40; ++i) payload.add("new\\f" + std::to_string(i), NEW);
  std::vector<std::string> calls;
  const Outcome outcome = run(
      payload, [](FakeWalkOs&) {}, 4, WalkLimits(), &calls);
  EXPECT_EQ(outcome.stop, "");
  std::map<std::string, int> count;
  for (const std::string& call : calls) ++count[call.substr(0, call.find(' '))];
  EXPECT_EQ(count["precreate"], 39);
  EXPECT_EQ(count["discard"], 0);
  EXPECT_EQ(count["open"], 1);  // the first entry's, "open new"
  EXPECT_EQ(count["create_folders"], 1);
}

// The files open at once: the walk alone holds the one it writes; with workers, the precreated
// files of the window ahead, those queued for the writers and those being written, however many
// entries there are.
TEST(Walk, TheFilesOpenAtOnceStayWithinTheLimits) {
  Payload payload;
  for (int i = 0; i < 300; ++i) payload.add("new\\f" + std::to_string(i), NEW);
  const Prepare nothing = [](FakeWalkOs&) {};
  size_t max_open = 0;
  run(payload, nothing, 1, WalkLimits(), nullptr, &max_open);
  EXPECT_EQ(max_open, 1u);
  for (size_t pending : {size_t{1}, size_t{64}}) {
    for (int n = 0; n < RUNS_WITH_WORKERS; ++n) {
      const WalkLimits limits{.max_pending_writes = pending};
      const Outcome outcome = run(payload, nothing, 4, limits, nullptr, &max_open);
      EXPECT_EQ(outcome.stop, "");
      EXPECT_LE(max_open, PRECREATE_WINDOW + pending + write_thread_count(4)) << pending;
    }
  }
  // A second start opens nothing.
  run(
      Payload().add(".\\a.txt", NEW).add(".\\b.txt", NEW),
      [](FakeWalkOs& os) {
        os.add_file(at(u"a.txt"), NEW);
        os.add_file(at(u"b.txt"), NEW);
      },
      4, WalkLimits(), nullptr, &max_open);
  EXPECT_EQ(max_open, 0u);
}

// A stop at any entry of a new folder, with its later files precreated or being precreated,
// leaves none of them open or there. In the solid kind the files fill many blocks, so that
// workers ahead hold content, or wait for the walk to come nearer, when it stops.
TEST(Walk, AStopLeavesNoPrecreatedFileOpen) {
  struct Kind {
    uint64_t block_size;
    size_t file_size;
    WalkLimits limits;
  };
  const Kind kinds[] = {{0, 0, WalkLimits()},
                        {TEST_BLOCK_SIZE, 20000, WalkLimits()},
                        {TEST_BLOCK_SIZE, 20000, WalkLimits{.budget = 2 * TEST_BLOCK_SIZE}}};
  for (const Kind& kind : kinds)
    for (int bad : {1, 5, 40, 99}) {
      SCOPED_TRACE(std::to_string(bad) + " in blocks of " + std::to_string(kind.block_size));
      Payload payload;
      for (int i = 0; i < 100; ++i) {
        const std::string content = kind.file_size == 0
                                        ? std::string(NEW)
                                        : big(kind.file_size, static_cast<char>('a' + i % 26));
        payload.add("new\\f" + std::to_string(i), content, i == bad);
      }
      for (int n = 0; n < RUNS_WITH_WORKERS; ++n) {
        // run checks that nothing was open at the stop.
        const Outcome outcome = run(
            payload, [](FakeWalkOs&) {}, 4, kind.limits, nullptr, nullptr, InstallListStart(),
            kind.block_size);
        EXPECT_EQ(outcome.stop, "an operation that had to succeed failed: Invalid Data");
        for (int i = bad; i < 100; ++i) {
          EXPECT_EQ(outcome.files.count("C:\\app\\new\\f" + std::to_string(i)), 0u) << i;
        }
        for (int i = 0; i < bad; ++i) {
          EXPECT_EQ(outcome.files.count("C:\\app\\new\\f" + std::to_string(i)), 1u) << i;
        }
      }
    }
}

// A second start touches nothing: no folder made, no file opened for writing, each file read
// once, and the only listing is the cleanup's.
TEST(Walk, ASecondStartOnlyReads) {
  const Payload payload = Payload().add(".\\a.txt", NEW).add("sub\\b.txt", NEW);
  const Prepare setup = [](FakeWalkOs& os) {
    os.add_file(at(u"a.txt"), NEW);
    os.add_folder(at(u"sub"));
    os.add_file(at(u"sub\\b.txt"), NEW);
  };
  for (size_t processors : {size_t{1}, size_t{4}}) {
    std::vector<std::string> calls;
    const Outcome outcome = run(payload, setup, processors, WalkLimits(), &calls);
    EXPECT_EQ(outcome.lines, (std::vector<std::string>{"skip .\\a.txt", "skip sub\\b.txt"}));
    std::map<std::string, int> count;
    for (const std::string& call : calls) {
      EXPECT_EQ(call.find("open "), std::string::npos) << call;
      EXPECT_EQ(call.find("create_folders"), std::string::npos) << call;
      EXPECT_EQ(call.find("move"), std::string::npos) << call;
      ++count[call];
    }
    EXPECT_EQ(count["read C:\\app\\.\\a.txt"], 1) << processors;
    EXPECT_EQ(count["read C:\\app\\sub\\b.txt"], 1) << processors;
    EXPECT_EQ(count["list C:\\app"], 1);
    EXPECT_EQ(count["list C:\\app\\sub"], 1);
  }
}

// ---- The install list: what an update removes ----

const std::string APP = "the application\n";
const std::string A_TXT = "a\n";
const std::string DLL = "a plugin\n";
const std::string LIST_PATH = "C:\\app\\.vantolex-install-list";

HexDigest digest_of(std::string_view content) {
  const std::string digits = md5_of(content);
  HexDigest digest;
  std::copy(digits.begin(), digits.end(), digest.begin());
  return digest;
}

// A list of `exe` naming each file with the digest of its content.
using Files = std::vector<std::pair<std::string, std::string>>;
InstallList listing(const Files& files, std::vector<std::string> aside = {},
                    std::string exe = "app.exe") {
  InstallList list{std::move(exe), {}, std::move(aside)};
  for (const auto& [name, content] : files) list.files.push_back({name, digest_of(content)});
  return list;
}

// The files, with the folders above them, as an earlier version left them.
void put_files(FakeWalkOs& os, const Files& files) {
  std::set<std::string> folders;
  for (const auto& [name, content] : files) {
    for (size_t cut = name.find('\\'); cut != std::string::npos; cut = name.find('\\', cut + 1)) {
      if (folders.insert(name.substr(0, cut)).second) {
        os.add_folder(at(utf8_to_utf16(name.substr(0, cut))));
      }
    }
    os.add_file(at(utf8_to_utf16(name)), content);
  }
}
void put_list(FakeWalkOs& os, const InstallList& list) {
  os.add_file(at(utf8_to_utf16(INSTALL_LIST_NAME)), write_install_list(list));
}

// Version 2 of the application: the main executable and a.txt.
Payload version_2() { return Payload().add("app.exe", APP).add("a.txt", A_TXT); }
const Files VERSION_2 = {{"app.exe", APP}, {"a.txt", A_TXT}};
Files with_version_2(Files more) {
  more.insert(more.begin(), VERSION_2.begin(), VERSION_2.end());
  return more;
}

// A start of a Launcher that keeps a list, its main executable app.exe.
InstallListStart keeping(const Payload& payload) {
  InstallListStart start;
  start.exe = "app.exe";
  start.kept = install_list_kept(payload.entries(), start.exe, true, false);
  return start;
}

struct RemovalCase {
  const char* what;
  Payload payload;
  Prepare setup;  // the folder before the start
  std::vector<std::string> lines;
  std::map<std::string, std::string> files;  // some of the files afterwards ("": none there)
  InstallList list;                          // the list afterwards
};

std::vector<RemovalCase> removal_cases() {
  std::vector<RemovalCase> out;
  const std::vector<std::string> skips = {"skip app.exe", "skip a.txt"};
  auto lines = [&](std::vector<std::string> more) {
    more.insert(more.begin(), skips.begin(), skips.end());
    return more;
  };
  auto old_version = [](Files files) {
    return [files = with_version_2(std::move(files))](FakeWalkOs& os) {
      put_files(os, files);
      put_list(os, listing(files));
    };
  };

  out.push_back({"a first start writes the payload's list",
                 version_2(),
                 [](FakeWalkOs&) {},
                 {},
                 {{"C:\\app\\app.exe", APP}},
                 listing(VERSION_2)});
  out.push_back({"a file the new version no longer has is removed",
                 version_2(),
                 old_version({{"old.txt", "old\n"}}),
                 lines({"removing C:\\app\\old.txt"}),
                 {{"C:\\app\\old.txt", ""}},
                 listing(VERSION_2)});
  out.push_back({"a folder tree that held only listed files goes with them",
                 version_2(),
                 old_version({{"plugins\\x\\b.dll", DLL}, {"plugins\\c.dll", DLL}}),
                 lines({"removing C:\\app\\plugins\\x\\b.dll", "removing C:\\app\\plugins\\c.dll"}),
                 {{"C:\\app\\plugins\\x", ""}, {"C:\\app\\plugins", ""}},
                 listing(VERSION_2)});
  out.push_back({"a file in use is moved aside, and its folder listed for the clean-up",
                 version_2(),
                 [old = old_version({{"plugins\\b.dll", DLL}})](FakeWalkOs& os) {
                   old(os);
                   os.set_faults(at(u"plugins\\b.dll"), held());
                 },
                 lines({"removing C:\\app\\plugins\\b.dll"}),
                 {{"C:\\app\\plugins\\b.dll", ""},
                  {"C:\\app\\plugins\\b.dll.vantolex-aside-1", DLL},
                  {"C:\\app\\plugins", "<folder>"}},
                 listing(VERSION_2, {"plugins"})});
  out.push_back({"files the application made are not the list's: they and their folder stay",
                 version_2(),
                 [old = old_version({{"plugins\\b.dll", DLL}})](FakeWalkOs& os) {
                   old(os);
                   os.add_file(at(u"plugins\\settings.ini"), "mine\n");
                   os.add_file(at(u"user.txt"), DLL);
                 },
                 lines({"removing C:\\app\\plugins\\b.dll"}),
                 {{"C:\\app\\plugins\\b.dll", ""},
                  {"C:\\app\\plugins\\settings.ini", "mine\n"},
                  {"C:\\app\\user.txt", DLL}},
                 listing(VERSION_2)});
  out.push_back({"a listed file the user changed stays, and is listed no more",
                 version_2(),
                 [](FakeWalkOs& os) {
                   put_files(os, with_version_2({{"notes.txt", "edited\n"}}));
                   put_list(os, listing(with_version_2({{"notes.txt", "as shipped\n"}})));
                 },
                 skips,
                 {{"C:\\app\\notes.txt", "edited\n"}},
                 listing(VERSION_2)});
  out.push_back({"a name that is now a folder or a link stays, and what is beneath it",
                 version_2(),
                 [](FakeWalkOs& os) {
                   put_files(os, VERSION_2);
                   put_list(os, listing(with_version_2(
                                    {{"x.dll", DLL}, {"y.dll", DLL}, {"lnk\\z.dll", DLL}})));
                   os.add_folder(at(u"x.dll"));
                   os.add_file(at(u"x.dll\\inner.dll"), DLL);
                   os.add_link(at(u"y.dll"), false);
                   os.add_link(at(u"lnk"), true);
                   os.add_file(at(u"lnk\\z.dll"), DLL);
                 },
                 skips,
                 {{"C:\\app\\x.dll", "<folder>"},
                  {"C:\\app\\x.dll\\inner.dll", DLL},
                  {"C:\\app\\y.dll", "<link>"},
                  {"C:\\app\\lnk", "<link>"},
                  {"C:\\app\\lnk\\z.dll", DLL}},
                 listing(VERSION_2)});
  out.push_back({"a rename in letter case alone removes nothing",
                 version_2().add("b.dll", "new plugin\n"),
                 old_version({{"B.dll", DLL}}),
                 lines({writing("b.dll", "new plugin\n", DLL)}),
                 {{"C:\\app\\B.dll", "new plugin\n"}},
                 listing(with_version_2({{"b.dll", "new plugin\n"}}))});
  out.push_back({"two names of one file in the payload: listed once, not removed",
                 version_2().add("data\\a.txt", A_TXT).add("DATA\\A.TXT", A_TXT),
                 old_version({{"Data\\a.txt", A_TXT}, {"data\\old.txt", "old\n"}}),
                 lines({"skip data\\a.txt", "skip DATA\\A.TXT", "removing C:\\app\\data\\old.txt"}),
                 {{"C:\\app\\Data\\a.txt", A_TXT}, {"C:\\app\\Data", "<folder>"}},
                 listing(with_version_2({{"data\\a.txt", A_TXT}}))});
  out.push_back({"a damaged list: nothing removed, the payload's list written",
                 version_2(),
                 [](FakeWalkOs& os) {
                   const Files files = with_version_2({{"old.txt", "old\n"}});
                   put_files(os, files);
                   std::string text = write_install_list(listing(files));
                   os.add_file(at(utf8_to_utf16(INSTALL_LIST_NAME)),
                               text.substr(0, text.size() - 4));
                 },
                 skips,
                 {{"C:\\app\\old.txt", "old\n"}},
                 listing(VERSION_2)});
  out.push_back({"another main executable's list: nothing removed, the list replaced",
                 version_2(),
                 [](FakeWalkOs& os) {
                   const Files files = with_version_2({{"old.txt", "old\n"}});
                   put_files(os, files);
                   put_list(os, listing(files, {}, "other.exe"));
                 },
                 skips,
                 {{"C:\\app\\old.txt", "old\n"}},
                 listing(VERSION_2)});
  out.push_back({"a file that cannot be opened or deleted stays listed, to be tried again",
                 version_2(),
                 [old = old_version({{"ro.dll", DLL}, {"pinned.dll", DLL}})](FakeWalkOs& os) {
                   old(os);
                   os.set_faults(at(u"ro.dll"), read_only());
                   os.set_faults(at(u"pinned.dll"), held(true));
                 },
                 skips,
                 {{"C:\\app\\ro.dll", DLL}, {"C:\\app\\pinned.dll", DLL}},
                 listing(with_version_2({{"ro.dll", DLL}, {"pinned.dll", DLL}}))});
  out.push_back({"a file where the payload now has a folder goes before the walk",
                 version_2().add("plugins\\a.txt", A_TXT),
                 old_version({{"plugins", DLL}}),
                 {"removing C:\\app\\plugins", "skip app.exe", "skip a.txt"},
                 {{"C:\\app\\plugins\\a.txt", A_TXT}},
                 listing(with_version_2({{"plugins\\a.txt", A_TXT}}))});
  out.push_back({"a folder tree where the payload now has a file goes before the walk",
                 version_2().add("lib", DLL),
                 old_version({{"lib\\a.dll", DLL}, {"lib\\x\\b.dll", DLL}}),
                 {"removing C:\\app\\lib\\a.dll", "removing C:\\app\\lib\\x\\b.dll", "skip app.exe",
                  "skip a.txt"},
                 {{"C:\\app\\lib", DLL}, {"C:\\app\\lib\\x", ""}},
                 listing(with_version_2({{"lib", DLL}}))});
  out.push_back({"a file a killed start left empty goes; one it may have cut short stays listed",
                 version_2(),
                 [](FakeWalkOs& os) {
                   put_files(os, with_version_2({{"empty.dll", ""}, {"cut.dll", "a plu"}}));
                   InstallList list = listing(VERSION_2);
                   list.files.push_back({"empty.dll", digest_of(DLL), true});
                   list.files.push_back({"cut.dll", digest_of(DLL), true});
                   put_list(os, list);
                 },
                 lines({"removing C:\\app\\empty.dll"}),
                 {{"C:\\app\\empty.dll", ""}, {"C:\\app\\cut.dll", "a plu"}},
                 [] {
                   InstallList list = listing(VERSION_2);
                   list.files.push_back({"cut.dll", digest_of(DLL), true});
                   return list;
                 }()});
  out.push_back({"an earlier removal's aside folder is cleaned up and goes",
                 version_2(),
                 [](FakeWalkOs& os) {
                   put_files(os, VERSION_2);
                   put_files(os, {{"old\\b.dll.vantolex-aside-1", DLL}});
                   put_list(os, listing(VERSION_2, {"old"}));
                 },
                 skips,
                 {{"C:\\app\\old\\b.dll.vantolex-aside-1", ""}, {"C:\\app\\old", ""}},
                 listing(VERSION_2)});
  return out;
}

TEST(Walk, AnUpdateRemovesWhatTheOldListNamesAndNothingElse) {
  for (const RemovalCase& c : removal_cases()) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = same_outcome(c.payload, c.setup, WalkLimits(), keeping(c.payload));
    EXPECT_EQ(joined(outcome.lines), joined(c.lines));
    EXPECT_EQ(outcome.stop, "");
    for (const auto& [path, content] : c.files) {
      const auto it = outcome.files.find(path);
      if (content.empty()) {
        EXPECT_TRUE(it == outcome.files.end()) << path;
      } else {
        ASSERT_NE(it, outcome.files.end()) << path;
        EXPECT_EQ(it->second, content) << path;
      }
    }
    ASSERT_EQ(outcome.files.count(LIST_PATH), 1u);
    EXPECT_EQ(outcome.files.at(LIST_PATH), write_install_list(c.list));
    EXPECT_EQ(outcome.files.count("C:\\app\\.vantolex-install-list.new"), 0u);
  }
}

// The calls of a start; with workers as a multiset without the looks at whether a folder is
// there, which depend on how far the workers have come.
std::vector<std::string> calls_of(const Payload& payload, const Prepare& setup, size_t processors,
                                  const InstallListStart& list) {
  std::vector<std::string> calls;
  run(payload, setup, processors, WalkLimits(), &calls, nullptr, list);
  if (processors == 1) return calls;
  std::erase_if(calls, [](const std::string& call) { return call.starts_with("exists "); });
  std::sort(calls.begin(), calls.end());
  return calls;
}

// Beyond the calls of a start without a list, a second start of an unchanged payload reads the
// list, first, and nothing else, and writes nothing; a Launcher that keeps old files does not
// even read it; after the wipe none is read, and the payload's is written, as being written
// before the walk and as written after it.
TEST(Walk, AnUnchangedPayloadReadsOnlyTheList) {
  const Payload payload = version_2().add("sub\\b.txt", A_TXT);
  const Files files = with_version_2({{"sub\\b.txt", A_TXT}});
  const Prepare setup = [&](FakeWalkOs& os) {
    put_files(os, files);
    put_list(os, listing(files));
  };
  InstallListStart kept_old = keeping(payload);
  kept_old.kept = install_list_kept(payload.entries(), kept_old.exe, true, true);
  InstallListStart wiped = keeping(payload);
  wiped.wiped = true;
  const std::string read_list = "read whole " + LIST_PATH;
  for (size_t processors : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(processors);
    const std::vector<std::string> without = calls_of(payload, setup, processors, {});
    std::vector<std::string> expected = without;
    expected.insert(expected.begin(), read_list);
    if (processors != 1) std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls_of(payload, setup, processors, keeping(payload)), expected);
    EXPECT_EQ(calls_of(payload, setup, processors, kept_old), without);
    const std::vector<std::string> after_wipe = calls_of(payload, setup, processors, wiped);
    EXPECT_EQ(std::count(after_wipe.begin(), after_wipe.end(), read_list), 0);
    EXPECT_EQ(std::count(after_wipe.begin(), after_wipe.end(), "write new " + LIST_PATH + ".new"),
              2);
  }
}

// On a first start the install folder is not there yet: it is made for the list, which goes
// first, and the walk then writes into it as into a folder it made, workers precreating its
// files: every top-level one, where without the list the first entry's turn makes the folder
// and the rest are precreated.
TEST(Walk, AFirstStartMakesTheFolderForTheList) {
  Payload payload = version_2().add("sub\\b.txt", A_TXT);
  Files files = with_version_2({{"sub\\b.txt", A_TXT}});
  for (int i = 0; i < 40; ++i) {
    payload.add("f" + std::to_string(i), NEW);
    files.push_back({"f" + std::to_string(i), NEW});
  }
  const std::vector<BinEntry> entries = payload.entries();
  for (const bool kept : {false, true}) {
    for (size_t processors : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(std::to_string(processors) + (kept ? " with the list" : " without"));
      FakeWalkOs os;
      os.add_folder(u"C:");
      os.processor_count = processors;
      extract_walk<StdSync>(os, entries, ROOT, WalkLimits(),
                            kept ? keeping(payload) : InstallListStart());
      std::map<std::string, int> count;
      for (const std::string& call : os.calls()) ++count[call.substr(0, call.find(' '))];
      // 42 top-level files, the first of them app.exe; sub\b.txt's folder is made by its turn.
      EXPECT_EQ(count["precreate"], processors == 1 ? 0 : kept ? 42 : 41);
      EXPECT_EQ(count["discard"], 0);
      EXPECT_EQ(os.state().at("C:\\app\\sub\\b.txt"), A_TXT);
      if (!kept) continue;
      EXPECT_EQ(os.calls().at(2), "create_folders C:\\app");
      EXPECT_EQ(os.state().at(LIST_PATH), write_install_list(listing(files)));
    }
  }
}

// A file in use goes aside; once the program that held it has ended, the next start deletes it
// and the folder, and the list no longer names the folder.
TEST(Walk, AFileMovedAsideGoesAtTheNextStartOnceFree) {
  for (size_t processors : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(processors);
    FakeWalkOs os;
    os.add_folder(u"C:");
    os.add_folder(ROOT);
    const Files files = with_version_2({{"plugins\\b.dll", DLL}});
    put_files(os, files);
    put_list(os, listing(files));
    os.set_faults(at(u"plugins\\b.dll"), held());
    os.processor_count = processors;
    const Payload payload = version_2();
    const std::vector<BinEntry> entries = payload.entries();
    extract_walk<StdSync>(os, entries, ROOT, WalkLimits(), keeping(payload));
    EXPECT_EQ(os.state().at("C:\\app\\plugins\\b.dll.vantolex-aside-1"), DLL);
    EXPECT_EQ(os.state().at(LIST_PATH), write_install_list(listing(VERSION_2, {"plugins"})));

    // Still held at the second start: it stays, and so does the folder in the list.
    os.clear_log();
    extract_walk<StdSync>(os, entries, ROOT, WalkLimits(), keeping(payload));
    EXPECT_EQ(os.state().count("C:\\app\\plugins\\b.dll.vantolex-aside-1"), 1u);
    EXPECT_EQ(os.state().at(LIST_PATH), write_install_list(listing(VERSION_2, {"plugins"})));
    EXPECT_EQ(joined(os.lines()), "skip app.exe\nskip a.txt");

    os.set_faults(at(u"plugins\\b.dll.vantolex-aside-1"), Faults());
    os.clear_log();
    extract_walk<StdSync>(os, entries, ROOT, WalkLimits(), keeping(payload));
    EXPECT_EQ(os.state().count("C:\\app\\plugins\\b.dll.vantolex-aside-1"), 0u);
    EXPECT_EQ(os.state().count("C:\\app\\plugins"), 0u);
    EXPECT_EQ(os.state().at(LIST_PATH), write_install_list(listing(VERSION_2)));
    EXPECT_EQ(joined(os.open_files()), "");
  }
}

// The process killed at every call of an update, the list's writes and the removals included:
// the list standing afterwards names every file of either version that is still there, and the
// next start of the same payload leaves the folder and the list as an update that ran through.
// If the older version starts next instead, it removes the newer one's files that were written
// whole or left empty, and the one a kill cut short stays listed as being written. A file in use
// goes aside into a folder that the list names before the move. The walk alone: a kill on a
// worker's call would not end the test as it ends a process.
TEST(Walk, AKilledUpdateIsFinishedByTheNextStart) {
  const Payload payload = version_2().add("new\\c.txt", A_TXT).add("lib\\d.txt", DLL);
  const Files old_files = with_version_2({{"old.txt", "old\n"},
                                          {"plugins\\b.dll", DLL},
                                          {"plugins\\x\\c.dll", DLL},
                                          {"held\\in-use.dll", DLL},
                                          {"lib", "a file where the folder goes\n"},
                                          {"changed.txt", "as shipped\n"}});
  const auto setup = [&](FakeWalkOs& os) {
    os.add_folder(u"C:");
    os.add_folder(ROOT);
    Files there = old_files;
    there.back().second = "edited\n";  // changed.txt, since the old version wrote it
    put_files(os, there);
    put_list(os, listing(old_files));
    os.set_faults(at(u"held\\in-use.dll"), held());
  };
  const std::vector<BinEntry> entries = payload.entries();
  const InstallListStart start = keeping(payload);
  Payload older;
  for (const auto& [name, content] : old_files) older.add(name, content);
  const std::vector<BinEntry> older_entries = older.entries();

  FakeWalkOs clean;
  setup(clean);
  extract_walk<StdSync>(clean, entries, ROOT, WalkLimits(), start);
  const std::map<std::string, std::string> finished = clean.state();
  const size_t steps = clean.calls().size();
  EXPECT_EQ(finished.count("C:\\app\\old.txt"), 0u);
  EXPECT_EQ(finished.count("C:\\app\\plugins"), 0u);
  EXPECT_EQ(finished.at("C:\\app\\changed.txt"), "edited\n");
  EXPECT_EQ(finished.at("C:\\app\\lib\\d.txt"), DLL);
  EXPECT_EQ(finished.at("C:\\app\\held\\in-use.dll.vantolex-aside-1"), DLL);
  EXPECT_NE(finished.at(LIST_PATH).find("aside held\n"), std::string::npos);

  auto standing_list = [](const std::map<std::string, std::string>& state) {
    InstallList standing;
    const std::string& text = state.at(LIST_PATH);
    EXPECT_TRUE(parse_install_list(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        &standing));
    return standing;
  };
  std::set<std::string> names;
  for (const auto& [name, content] : old_files) names.insert(name);
  const std::map<std::string, std::string> newer_only = {{"new\\c.txt", A_TXT},
                                                         {"lib\\d.txt", DLL}};
  for (const auto& [name, content] : newer_only) names.insert(name);
  for (size_t kill = 0; kill < steps; ++kill) {
    SCOPED_TRACE(kill);
    FakeWalkOs os;
    setup(os);
    os.kill_at = kill;
    EXPECT_THROW(extract_walk<StdSync>(os, entries, ROOT, WalkLimits(), start), FakeKill);
    EXPECT_EQ(joined(os.open_files()), "");
    const std::map<std::string, std::string> killed = os.state();
    std::set<std::string> listed;
    for (const InstallListEntry& f : standing_list(killed).files) listed.insert(f.name);
    for (const std::string& name : names) {
      if (killed.count("C:\\app\\" + name) != 0) {
        EXPECT_EQ(listed.count(name), 1u) << name;
      }
    }

    os.clear_log();
    extract_walk<StdSync>(os, entries, ROOT, WalkLimits(), start);
    const std::map<std::string, std::string> after = os.state();
    EXPECT_TRUE(after == finished);
    if (after != finished) {
      for (const auto& [path, content] : after) ADD_FAILURE() << path << ": " << content;
    }

    FakeWalkOs back;
    setup(back);
    back.kill_at = kill;
    EXPECT_THROW(extract_walk<StdSync>(back, entries, ROOT, WalkLimits(), start), FakeKill);
    back.clear_log();
    try {
      extract_walk<StdSync>(back, older_entries, ROOT, WalkLimits(), start);
    } catch (const FakeStop&) {
      // the older version cannot write its lib past a newer file it cannot tell is its own
    }
    const std::map<std::string, std::string> downgraded = back.state();
    std::map<std::string, bool> writing;
    for (const InstallListEntry& f : standing_list(downgraded).files) writing[f.name] = f.writing;
    for (const auto& [name, content] : newer_only) {
      const auto it = downgraded.find("C:\\app\\" + name);
      if (it == downgraded.end()) continue;
      EXPECT_NE(it->second, content) << name;
      EXPECT_NE(it->second, "") << name;
      EXPECT_TRUE(writing.count(name) != 0 && writing[name]) << name;
    }
  }
}

}  // namespace
