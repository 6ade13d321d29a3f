#include "bin_reader/walk/solid_blocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "threads/std_sync.h"

namespace {

constexpr uint64_t BLOCK = 3 * 4096;
constexpr size_t PIECE = 4096;  // each block's stored meta-blocks

// Bytes that tell every offset apart.
std::string contents(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// A stream of `data` in stored meta-blocks of PIECE bytes; with `cut_at`, cut inside the
// meta-block holding that offset.
std::vector<uint8_t> stored(std::string_view data, size_t cut_at = SIZE_MAX) {
  std::vector<uint8_t> out{12};
  for (size_t i = 0; i < data.size(); i += PIECE) {
    const size_t n = std::min(PIECE, data.size() - i);
    const size_t r = n - 1;
    out.insert(out.end(), {static_cast<uint8_t>((r & 31) << 3), static_cast<uint8_t>(r >> 5),
                           static_cast<uint8_t>(8 + (r >> 13))});
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
               data.begin() + static_cast<std::ptrdiff_t>(i + n / (cut_at < i + n ? 2 : 1)));
    if (cut_at < i + n) return out;
  }
  out.push_back(3);
  return out;
}

// The blocks of `all`; block `damaged` cut at `cut_at` within it.
struct Blocks {
  std::vector<std::vector<uint8_t>> streams;
  std::vector<SolidBlock> blocks;

  explicit Blocks(const std::string& all, uint64_t damaged = UINT64_MAX, size_t cut_at = 0) {
    for (uint64_t at = 0; at < all.size(); at += BLOCK) {
      const std::string_view part = std::string_view(all).substr(at, BLOCK);
      streams.push_back(stored(part, at / BLOCK == damaged ? cut_at : SIZE_MAX));
    }
    for (size_t b = 0; b < streams.size(); ++b) {
      blocks.push_back({streams[b], std::min<uint64_t>(BLOCK, all.size() - b * BLOCK)});
    }
  }
};

std::string got(const EntryContent& out) {
  std::string s;
  for (size_t k = 0; k < out.piece_count(); ++k) {
    const std::span<const uint8_t> piece = out.piece(k);
    s.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  return s;
}

TEST(SolidBlocks, DecodesOnlyTheBlocksAskedForAndOnlyAsFarAsAsked) {
  const std::string all = contents(4 * BLOCK - 100);
  const Blocks b(all);
  SolidBlocks<StdSync> blocks(BLOCK, b.blocks, 2);
  EntryContent out;
  size_t declared = 0;
  // A file in the middle of block 2: block 2 only, up to the meta-block that holds its end.
  blocks.turn_at(2 * BLOCK + 10);
  ASSERT_EQ(blocks.content(2 * BLOCK + 10, 5000, &out, nullptr, &declared), BrotliResult::kSuccess);
  EXPECT_EQ(got(out), all.substr(2 * BLOCK + 10, 5000));
  EXPECT_EQ(blocks.decodes_started(), 1u);
  EXPECT_EQ(blocks.decoded(2), 2 * PIECE);
  EXPECT_EQ(blocks.decoded(0), 0u);
  // A later file of the same block goes on from there.
  ASSERT_EQ(blocks.content(2 * BLOCK + 9000, 100, &out, nullptr, &declared),
            BrotliResult::kSuccess);
  EXPECT_EQ(got(out), all.substr(2 * BLOCK + 9000, 100));
  EXPECT_EQ(blocks.decodes_started(), 1u);
  EXPECT_EQ(blocks.decoded(2), 3 * PIECE);
  // A file across three blocks, the last one short and read to its end; an empty file.
  ASSERT_EQ(blocks.content(BLOCK - 1, all.size() - BLOCK + 1, &out, nullptr, &declared),
            BrotliResult::kSuccess);
  EXPECT_TRUE(got(out) == all.substr(BLOCK - 1)) << "across blocks";
  ASSERT_EQ(blocks.content(BLOCK, 0, &out, nullptr, &declared), BrotliResult::kSuccess);
  EXPECT_EQ(out.size(), 0u);
  // Two slots for four blocks: the file across three of them, copied out, had blocks 1, 2
  // (again: 1 took its slot) and 3, each after the first taking the slot whose block was copied
  // out whole; block 2, whose slot went next, is not there any more.
  EXPECT_EQ(blocks.decodes_started(), 5u);
  ASSERT_EQ(blocks.content(0, 10, &out, nullptr, &declared), BrotliResult::kSuccess);
  EXPECT_EQ(got(out), all.substr(0, 10));
  EXPECT_EQ(blocks.decodes_started(), 5u);
  ASSERT_EQ(blocks.content(2 * BLOCK, 10, &out, nullptr, &declared), BrotliResult::kSuccess);
  EXPECT_EQ(blocks.decodes_started(), 6u);
}

TEST(SolidBlocks, ADamagedBlockFailsOnlyWhatItCannotGive) {
  const std::string all = contents(3 * BLOCK);
  const size_t cut = PIECE + 100;  // inside block 1's second meta-block
  const Blocks b(all, 1, cut);
  struct Case {
    const char* what;
    uint64_t offset, size;
    BrotliResult expected;
  };
  const std::vector<Case> cases = {
      {"before the damage, in its block", BLOCK + 10, PIECE - 10, BrotliResult::kSuccess},
      {"ending in the damaged meta-block", BLOCK + 10, PIECE, BrotliResult::kInvalidData},
      {"after the damage", BLOCK + 2 * PIECE, 10, BrotliResult::kInvalidData},
      {"another block", 2 * BLOCK, BLOCK, BrotliResult::kSuccess},
      {"across the damaged block", BLOCK - 10, 20 + 2 * PIECE, BrotliResult::kInvalidData},
  };
  for (const bool fresh : {true, false}) {
    SolidBlocks<StdSync> kept(BLOCK, b.blocks, 3);
    for (const Case& c : cases) {
      SolidBlocks<StdSync> alone(BLOCK, b.blocks, 3);
      SolidBlocks<StdSync>& blocks = fresh ? alone : kept;
      EntryContent out;
      DecodeBudget budget;
      budget.give(1 << 20);
      size_t declared = 0;
      EXPECT_EQ(blocks.content(c.offset, c.size, &out, &budget, &declared), c.expected)
          << c.what << (fresh ? "" : ", after the others");
      // Each case spans at most the three slots: held, with nothing taken from the budget.
      EXPECT_EQ(budget.available.load(), 1u << 20) << c.what;
      if (c.expected == BrotliResult::kSuccess) {
        EXPECT_EQ(got(out), all.substr(c.offset, c.size)) << c.what;
      } else {
        EXPECT_EQ(out.size(), 0u) << c.what;
        EXPECT_FALSE(out.held()) << c.what;
      }
    }
  }

  // A last block whose stream goes past its stated size, or ends short of it: the bytes that
  // end it cannot be had, those before can.
  for (const int64_t stream_longer_by : {int64_t{1}, int64_t{-5}}) {
    const std::vector<uint8_t> stream =
        stored(contents(static_cast<size_t>(static_cast<int64_t>(BLOCK) + stream_longer_by)));
    const std::vector<SolidBlock> stated = {{stream, BLOCK}};
    SolidBlocks<StdSync> blocks(BLOCK, stated, 1);
    EntryContent out;
    EXPECT_EQ(blocks.content(0, 10, &out, nullptr, nullptr), BrotliResult::kSuccess)
        << stream_longer_by;
    EXPECT_EQ(blocks.content(BLOCK - 10, 10, &out, nullptr, nullptr), BrotliResult::kInvalidData)
        << stream_longer_by;
  }
}

// Decoding ahead, for a first start: the next block nobody has started, within the walk's
// window, whole, into an empty slot or one handed out whole and dropped, never into one whose
// bytes may still be asked for.
TEST(SolidBlocks, DecodesAheadOnlyIntoSlotsNobodyNeeds) {
  const std::string all = contents(4 * BLOCK);
  const Blocks b(all);
  SolidBlocks<StdSync> off(BLOCK, b.blocks, 2, false);
  off.decode_next_ahead();
  EXPECT_EQ(off.decodes_started(), 0u);

  SolidBlocks<StdSync> blocks(BLOCK, b.blocks, 2, true);
  blocks.decode_next_ahead();
  blocks.decode_next_ahead();
  EXPECT_EQ(blocks.decoded(0), BLOCK);
  EXPECT_EQ(blocks.decoded(1), BLOCK);
  blocks.decode_next_ahead();  // both slots may still be asked for
  EXPECT_EQ(blocks.decodes_started(), 2u);
  EntryContent out;
  ASSERT_EQ(blocks.content(0, BLOCK + 10, &out, nullptr, nullptr), BrotliResult::kSuccess);
  EXPECT_EQ(blocks.decodes_started(), 2u);
  blocks.decode_next_ahead();  // block 2 is past the walk's window
  EXPECT_EQ(blocks.decodes_started(), 2u);
  // The walk is on in block 1, and block 0's content is written and dropped: its slot takes
  // block 2.
  blocks.turn_at(BLOCK + 10);
  blocks.decode_next_ahead();  // block 0's content is still held
  EXPECT_EQ(blocks.decodes_started(), 2u);
  out.reset();
  blocks.decode_next_ahead();
  EXPECT_EQ(blocks.decoded(2), BLOCK);
  EXPECT_EQ(blocks.decoded(0), 0u);
  EXPECT_EQ(blocks.decoded(1), BLOCK);
  blocks.decode_next_ahead();
  EXPECT_EQ(blocks.decodes_started(), 3u);
}

// Content that spans more blocks than there are slots is copied out, and only that takes from
// the budget.
TEST(SolidBlocks, TakesOnlyCopiedContentFromTheBudget) {
  const std::string all = contents(2 * BLOCK);
  const Blocks b(all);
  SolidBlocks<StdSync> blocks(BLOCK, b.blocks, 1);
  DecodeBudget budget;
  budget.give(100);
  EntryContent out;
  size_t declared = 0;
  EXPECT_EQ(blocks.content(BLOCK - 50, 101, &out, &budget, &declared), BrotliResult::kOverBudget);
  EXPECT_EQ(declared, 101u);
  EXPECT_EQ(budget.available.load(), 100u);
  EXPECT_EQ(blocks.decodes_started(), 0u);
  EXPECT_EQ(blocks.content(BLOCK - 50, 100, &out, &budget, &declared), BrotliResult::kSuccess);
  EXPECT_FALSE(out.held());
  EXPECT_EQ(got(out), all.substr(BLOCK - 50, 100));
  EXPECT_EQ(budget.available.load(), 0u);
  EXPECT_EQ(blocks.content(0, BLOCK, &out, &budget, &declared), BrotliResult::kSuccess);
  EXPECT_TRUE(out.held());
  EXPECT_EQ(got(out), all.substr(0, BLOCK));
}

// Held content keeps its block where it is: with one slot, another block waits until the
// content is dropped. Content for entries ahead of the walk is held only within as many blocks
// from the walk's as there are slots, and a thread that waits for the walk to come nearer gives
// up when it stops.
TEST(SolidBlocks, HeldContentKeepsItsSlotAndWaitsForTheWalk) {
  const std::string all = contents(4 * BLOCK);
  const Blocks b(all);
  {
    SolidBlocks<StdSync> blocks(BLOCK, b.blocks, 1);
    EntryContent first;
    ASSERT_EQ(blocks.content(10, 100, &first, nullptr, nullptr), BrotliResult::kSuccess);
    std::atomic<bool> had{false};
    std::thread later([&] {
      EntryContent out;
      blocks.turn_at(BLOCK);
      EXPECT_EQ(blocks.content(BLOCK + 10, 100, &out, nullptr, nullptr), BrotliResult::kSuccess);
      EXPECT_EQ(got(out), all.substr(BLOCK + 10, 100));
      had = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(had.load()) << "block 1 took the slot that block 0's held content is in";
    EXPECT_EQ(got(first), all.substr(10, 100));
    first.reset();
    later.join();
    EXPECT_TRUE(had.load());
  }
  for (const bool stop : {false, true}) {
    SolidBlocks<StdSync> blocks(BLOCK, b.blocks, 2);
    std::atomic<int> result{-1};
    std::thread ahead([&] {
      EntryContent out;
      result = static_cast<int>(blocks.content(3 * BLOCK, 10, &out, nullptr, nullptr));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -1) << "block 3 was held with the walk's turn in block 0";
    EXPECT_EQ(blocks.decodes_started(), 0u);
    if (stop) {
      blocks.stop();
    } else {
      blocks.turn_at(2 * BLOCK);
    }
    ahead.join();
    EXPECT_EQ(result.load(),
              static_cast<int>(stop ? BrotliResult::kOverBudget : BrotliResult::kSuccess));
  }
}

// Threads taking the entries of a payload in order, as workers do, each holding its entry's
// content until the walk's turn comes to it, with fewer slots than blocks, with and without
// decoding ahead, some entries spanning more blocks than there are slots: each gets its bytes,
// whoever decodes, whoever waits, and nobody waits for ever.
TEST(SolidBlocks, ThreadsShareTheBlocksAheadOfTheWalk) {
  const std::string all = contents(6 * BLOCK - 7);
  const Blocks b(all);
  std::vector<uint64_t> offsets = {0};
  const uint64_t sizes[] = {1000, 5000, 13000, 30000, 10, 0, 25000, 2900, 40000};
  for (size_t k = 0; offsets.back() < all.size(); ++k) {
    offsets.push_back(std::min<uint64_t>(all.size(), offsets.back() + sizes[k % 9]));
  }
  const size_t entries = offsets.size() - 1;
  for (const size_t slots : {size_t{1}, size_t{2}, size_t{4}})
    for (const bool ahead : {false, true}) {
      SolidBlocks<StdSync> blocks(BLOCK, b.blocks, slots, ahead);
      std::atomic<size_t> next{0};
      std::mutex mutex;
      std::condition_variable turned;
      size_t turn = 0;
      std::vector<int> wrong(entries, 0);
      std::vector<std::thread> threads;
      for (size_t t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
          for (size_t i = next++; i < entries; i = next++) {
            const uint64_t size = offsets[i + 1] - offsets[i];
            EntryContent out;
            if (blocks.content(offsets[i], size, &out, nullptr, nullptr) !=
                    BrotliResult::kSuccess ||
                got(out) != all.substr(offsets[i], size)) {
              ++wrong[i];
            }
            std::unique_lock<std::mutex> hold(mutex);
            turned.wait(hold, [&] { return turn == i; });
            out.reset();
            turn = i + 1;
            blocks.turn_at(turn < entries ? offsets[turn] : UINT64_MAX);
            turned.notify_all();
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      for (size_t i = 0; i < entries; ++i) {
        EXPECT_EQ(wrong[i], 0) << "entry " << i << ", " << slots << " slots, ahead " << ahead;
      }
    }
}

}  // namespace
