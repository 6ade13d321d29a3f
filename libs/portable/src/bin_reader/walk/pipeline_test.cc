#include "bin_reader/walk/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "threads/test_sync.h"

namespace {

using test_sync::await_sleepers;
using test_sync::wakes;

struct Item {
  size_t entry = 0;
  size_t charged = 0;
};

using Pipeline = WalkPipeline<TestSync, Item>;

// A decode of `i` within the budget that takes `took` and then finds no room for a meta-block
// of `wants`: the decoder gives back what it took, the worker waits for room.
void over_budget(Pipeline* p, size_t i, size_t took, size_t wants) {
  ASSERT_TRUE(p->budget()->take(took));
  ASSERT_FALSE(p->budget()->take(wants));
  p->budget()->give(took);
  p->queue_for_room(i, took + wants);
}

TEST(Pipeline, RoomGoesToTheEarliestEntryWaitingForIt) {
  Pipeline p(10, 100, 4);
  // Entry 5 holds 60 decoded; entry 3 then finds no room for the 80 it declares.
  ASSERT_TRUE(p.budget()->take(60));
  over_budget(&p, 3, 30, 50);
  EXPECT_EQ(p.try_admit(3), Admission::kWait);
  EXPECT_EQ(p.try_admit(7), Admission::kWait) << "a later entry would take 3's room";
  EXPECT_EQ(p.try_admit(2), Admission::kWithin) << "an earlier one goes first";

  // Entry 7 sleeps until 3 is done, not merely until there is room.
  Side later([&] { EXPECT_EQ(p.admit(7), Admission::kWithin); });
  await_sleepers(1);
  p.release(60);
  EXPECT_EQ(p.try_admit(3), Admission::kWithin);
  await_sleepers(1);  // 7, woken, finds 3 still waiting
  const int before = wakes.load();
  p.decode_ended(3);
  expect_woken(&p, before);
  later.join();
  EXPECT_EQ(p.budget()->available.load(), 100u);
}

// The walk sleeps until the entry it waits for is published, and only that entry wakes it: one
// published after it is taken without a wait.
TEST(Pipeline, OnlyTheEntryTheWalkWaitsForWakesIt) {
  Pipeline p(3, 100, 4);
  PreparedEntry got;
  Side walk([&] { got = p.take_found(0); });
  await_sleepers(1);
  int before = wakes.load();
  PreparedEntry later;
  later.digest[0] = 'b';
  p.publish(1, std::move(later));
  EXPECT_EQ(wakes.load(), before) << "an entry the walk does not wait for woke it";
  before = wakes.load();
  PreparedEntry first;
  first.digest[0] = 'a';
  p.publish(0, std::move(first));
  EXPECT_GT(wakes.load(), before) << "the awaited entry woke nobody";
  walk.join();
  EXPECT_TRUE(got.done);
  EXPECT_EQ(got.digest[0], 'a');
  const PreparedEntry next = p.take_found(1);
  EXPECT_TRUE(next.done);
  EXPECT_EQ(next.digest[0], 'b');
}

// A decode that gives back what it took on finding no room must wake whoever waits for room:
// here entry 2 waits for 60 while entry 3 holds 30 of the 80; 3's give-back makes room for 2.
TEST(Pipeline, AGiveBackWakesAWaiter) {
  Pipeline p(10, 80, 4);
  EXPECT_EQ(p.try_admit(3), Admission::kWithin);
  ASSERT_TRUE(p.budget()->take(30));  // 3 decodes its first meta-block
  over_budget(&p, 2, 0, 60);          // 2, admitted meanwhile, finds 50 left
  Side waiter([&] { EXPECT_EQ(p.admit(2), Admission::kWithin); });
  await_sleepers(1);
  const int before = wakes.load();
  // 3's next meta-block finds no room either; it gives back its 30.
  ASSERT_FALSE(p.budget()->take(60));
  p.budget()->give(30);
  p.queue_for_room(3, 90);
  expect_woken(&p, before);
  waiter.join();
  EXPECT_EQ(p.try_admit(3), Admission::kWait) << "2 waits before it";
}

// The same for the walk's own decode at its turn and for content given back unwritten.
TEST(Pipeline, EveryOtherGiveBackWakesAWaiterToo) {
  const struct {
    const char* what;
    std::function<void(Pipeline*)> give_back;
  } cases[] = {
      {"the walk's decode found no room",
       [](Pipeline* p) {
         p->budget()->give(40);
         p->returned();
       }},
      {"content that will not be written", [](Pipeline* p) { p->release(40); }},
      {"the end of the walk's turn", [](Pipeline* p) { p->advance(1, 40); }},
      {"a write finished",
       [](Pipeline* p) {
         Item item;
         ASSERT_TRUE(p->take_write(&item));
         p->written(item.charged);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipeline p(10, 100, 4);
    if (std::string(c.what) == "a write finished") {
      ASSERT_TRUE(p.budget()->take(40));
      p.hand_over({0, 40});
    } else {
      ASSERT_TRUE(p.budget()->take(40));  // held by the walk, or taken by its decode
    }
    over_budget(&p, 4, 0, 90);
    Side waiter([&] { EXPECT_EQ(p.admit(4), Admission::kWithin); });
    await_sleepers(1);
    const int before = wakes.load();
    c.give_back(&p);
    expect_woken(&p, before);
    waiter.join();
  }
}

// An entry larger than the whole budget is never decoded ahead beyond it: once it is the walk's
// next entry and nothing waits to be written, it is left to the walk.
TEST(Pipeline, AnEntryLargerThanTheBudgetWaitsForItsTurnAndAnIdleWriterThenIsLeftToTheWalk) {
  Pipeline p(10, 100, 4);
  EXPECT_EQ(p.try_admit(1), Admission::kWithin) << "it may try, within the budget";
  over_budget(&p, 1, 100, 50);
  EXPECT_EQ(p.try_admit(1), Admission::kWait);
  p.hand_over({0, 0});
  Side waiter([&] { EXPECT_EQ(p.admit(1), Admission::kLeave); });
  await_sleepers(1);
  p.advance(1, 0);  // its turn, but entry 0 still waits to be written
  await_sleepers(1);
  EXPECT_EQ(p.try_admit(1), Admission::kWait);
  Item item;
  ASSERT_TRUE(p.take_write(&item));
  EXPECT_EQ(p.try_admit(1), Admission::kWait) << "the writer holds it";
  const int before = wakes.load();
  p.written(item.charged);
  expect_woken(&p, before);
  waiter.join();
}

// A full queue holds the walk until the writer has finished an item; the writer drains the
// queue after the end and then stops taking.
TEST(Pipeline, AFullWriterQueueHoldsTheWalk) {
  Pipeline p(10, 100, 2);
  p.hand_over({0, 0});
  p.hand_over({1, 0});
  Side walk([&] { p.hand_over({2, 0}); });
  await_sleepers(1);
  Item item;
  ASSERT_TRUE(p.take_write(&item));
  EXPECT_EQ(item.entry, 0u);
  const int before = wakes.load();
  p.written(0);
  expect_woken(&p, before);
  walk.join();
  p.end_writes();
  std::vector<size_t> order;
  while (p.take_write(&item)) {
    order.push_back(item.entry);
    p.written(0);
  }
  EXPECT_EQ(order, (std::vector<size_t>{1, 2}));
  p.wait_for_writes();
}

TEST(Pipeline, AWalkThatWaitsForWritesWakesWhenTheLastIsDone) {
  Pipeline p(10, 100, 4);
  p.hand_over({0, 0});
  p.hand_over({1, 0});
  Side walk([&] { p.wait_for_writes(); });
  await_sleepers(1);
  Item item;
  ASSERT_TRUE(p.take_write(&item));
  p.written(0);
  ASSERT_TRUE(p.take_write(&item));
  await_sleepers(1);  // one item done is not all of them: the walk sleeps on
  p.written(0);
  walk.join();
}

// A stop at entry k: workers waiting for room give their entries up, nothing more is claimed,
// and what was handed to the writer is still written, in order.
TEST(Pipeline, AStopAtEntryKReleasesEveryWorkerAndKeepsTheHandedWrites) {
  constexpr size_t kEntries = 12, kStop = 5;
  Pipeline p(kEntries, 100, 8);
  // Workers in flight: 6 and 7 wait for room, 8 waits for them; 9 is claimed and decoding.
  for (size_t i = 0; i < 10; ++i) {
    size_t claimed, creates, writes;
    bool redo;
    ASSERT_TRUE(p.claim(&claimed, &creates, &writes, &redo));
    EXPECT_EQ(claimed, i);
  }
  ASSERT_TRUE(p.budget()->take(100));
  over_budget(&p, 6, 0, 10);
  over_budget(&p, 7, 0, 10);
  std::vector<Admission> seen(3);
  {
    Side w6([&] { seen[0] = p.admit(6); });
    Side w7([&] { seen[1] = p.admit(7); });
    Side w8([&] { seen[2] = p.admit(8); });
    for (size_t i = 0; i < kStop; ++i) p.hand_over({i, 0});
    await_sleepers(3);
    p.end_writes();
    p.stop();
  }
  EXPECT_EQ(seen, (std::vector<Admission>(3, Admission::kStop)));
  size_t next, creates, writes;
  bool redo;
  EXPECT_FALSE(p.claim(&next, &creates, &writes, &redo));
  std::vector<size_t> order;
  Item item;
  while (p.take_write(&item)) {
    order.push_back(item.entry);
    p.written(0);
  }
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

// Precreates: only in a folder the walk created, only within the window of its turn, after the
// walk has been at the folder's first entry; closing them waits for those in flight and turns
// away the waiting.
TEST(Pipeline, PrecreatesFollowTheWalksFoldersAndWindow) {
  constexpr size_t kNo = Pipeline::NO_ENTRY;
  Pipeline p(PRECREATE_WINDOW + 10, 100, 4);
  EXPECT_FALSE(p.begin_precreate(1, u"C:\\app\\new", kNo)) << "a folder the walk did not create";
  p.folder_created(u"C:\\app\\new");
  EXPECT_TRUE(p.begin_precreate(1, u"C:\\app\\new", kNo));
  p.end_precreate();
  EXPECT_FALSE(p.begin_precreate(2, u"C:\\app\\New", kNo)) << "spelt otherwise";
  bool far = false;
  {
    // Beyond the window: waits for the walk's turn to come near.
    Side worker([&] {
      far = p.begin_precreate(PRECREATE_WINDOW + 1, u"C:\\app\\new", kNo);
      p.end_precreate();
    });
    await_sleepers(1);
    p.advance(1, 0);
    await_sleepers(1);  // still one past it
    p.advance(2, 0);
    worker.join();
  }
  EXPECT_TRUE(far);
  // A folder found missing: its precreates wait until the walk has been at its first entry, 3,
  // which creates it.
  bool made = false;
  {
    Side worker([&] {
      made = p.begin_precreate(5, u"C:\\app\\later", 3);
      if (made) p.end_precreate();
    });
    await_sleepers(1);
    p.advance(3, 0);
    await_sleepers(1);
    p.folder_created(u"C:\\app\\later");
    p.advance(4, 0);
    worker.join();
  }
  EXPECT_TRUE(made);
  // Closing waits for the precreate in flight; a worker waiting to precreate gives up.
  ASSERT_TRUE(p.begin_precreate(6, u"C:\\app\\new", kNo));
  bool waiting = true;
  {
    Side waiter([&] { waiting = p.begin_precreate(PRECREATE_WINDOW + 9, u"C:\\app\\new", kNo); });
    await_sleepers(1);
    Side walk([&] { p.close_precreates(); });
    waiter.join();
    await_sleepers(1);  // the walk, for the precreate in flight
    p.end_precreate();
    walk.join();
  }
  EXPECT_FALSE(waiting);
  EXPECT_FALSE(p.begin_precreate(7, u"C:\\app\\new", kNo));
}

// An entry whose content is `stream`'s.
BinEntry entry_with(std::span<const uint8_t> stream) {
  BinEntry entry;
  entry.data = stream;
  return entry;
}

// A valid Brotli stream of `size` bytes in stored meta-blocks of 16 bytes: a decode takes its
// budget 16 bytes at a time.
std::vector<uint8_t> stream_of(size_t size) {
  if (size == 0) return {6};
  std::vector<uint8_t> out{12};
  for (size_t done = 0; done < size; done += 16) {
    const size_t r = std::min<size_t>(16, size - done) - 1;
    out.insert(out.end(),
               {static_cast<uint8_t>((r & 31) << 3), static_cast<uint8_t>((r >> 5) & 0xFF),
                static_cast<uint8_t>(8 + (r >> 13))});
    for (size_t k = 0; k <= r; ++k) out.push_back(static_cast<uint8_t>(done + k));
  }
  out.push_back(3);
  return out;
}

// The walk's decode at its turn, with writers, where content decoded ahead for later entries
// holds the room: that room is taken back, the later entries are queued for the workers to
// decode again, and the walk's entry is decoded within the budget; one larger than the whole
// budget goes outside it, holding none of it.
TEST(Pipeline, TheWalksDecodeTakesRoomBackBeforeItGoesOutsideTheBudget) {
  const struct {
    size_t size;
    size_t charged;
  } cases[] = {{50, 50}, {150, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Pipeline p(3, 100, 4);
    size_t claimed, creates, writes;
    bool redo;
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(p.claim(&claimed, &creates, &writes, &redo));
    p.publish(0, PreparedEntry());
    for (size_t i : {size_t{1}, size_t{2}}) {
      PreparedEntry ahead;
      p.decode_ahead(i, entry_with(stream_of(i == 1 ? 60 : 30)), &ahead);
      ASSERT_EQ(ahead.content_finding, ContentFinding::kDecoded) << i;
      p.publish(i, std::move(ahead));
    }
    EXPECT_EQ(p.budget()->available.load(), 10u);
    PreparedEntry prepared = p.take_found(0);
    EntryContent content;
    size_t charged = 0, wanted = 0;
    EXPECT_EQ(p.content_for_turn(0, entry_with(stream_of(c.size)), true, &prepared, &content,
                                 &charged, &wanted),
              BrotliResult::kSuccess);
    EXPECT_EQ(content.owned.size, c.size);
    EXPECT_EQ(charged, c.charged);
    EXPECT_EQ(p.budget()->available.load(), 100u - c.charged);
    p.release(charged);  // written
    // Both later entries, in order, are the workers' to decode again.
    for (size_t i : {size_t{1}, size_t{2}}) {
      ASSERT_TRUE(p.claim(&claimed, &creates, &writes, &redo));
      EXPECT_EQ(claimed, i);
      EXPECT_TRUE(redo);
      PreparedEntry again;
      p.decode_ahead(i, entry_with(stream_of(i == 1 ? 60 : 30)), &again);
      p.publish_content(i, std::move(again));
    }
    EXPECT_FALSE(p.claim(&claimed, &creates, &writes, &redo));
    p.advance(1, 0);
    EXPECT_EQ(p.take_found(1).content.owned.size, 60u);
  }
}

// The whole walk over the pipeline's own decodes: workers that decode ahead within the budget
// (and again what the walk took back), a walk that takes each entry's content, as decoded ahead
// or decoded at its turn, and a writer: every entry is written once, in order, with its whole
// content, and the whole budget comes back. Under ThreadSanitizer this is where a race would
// show.
struct SimulatedWalk {
  Pipeline* pipeline;
  std::vector<std::vector<uint8_t>> streams;
  std::vector<size_t> written;  // by the writer only
};

void run_worker(void* context) {
  SimulatedWalk* run = static_cast<SimulatedWalk*>(context);
  Pipeline& p = *run->pipeline;
  size_t i, creates, writes;
  bool redo;
  while (p.claim(&i, &creates, &writes, &redo)) {
    PreparedEntry prepared;
    p.decode_ahead(i, entry_with(run->streams[i]), &prepared);
    if (redo) {
      p.publish_content(i, std::move(prepared));
      continue;
    }
    prepared.creates_seen = creates;
    prepared.parent_exists = true;
    p.publish(i, std::move(prepared));
  }
}

void run_writer(void* context) {
  SimulatedWalk* run = static_cast<SimulatedWalk*>(context);
  Item item;
  while (run->pipeline->take_write(&item)) {
    run->written.push_back(item.entry);
    run->pipeline->written(item.charged);
  }
}

TEST(Pipeline, AWholeWalkWritesEveryEntryOnceInOrderAndGivesTheBudgetBack) {
  constexpr size_t kEntries = 400, kBudget = 300;
  Pipeline p(kEntries, kBudget, 3);
  SimulatedWalk run{&p, {}, {}};
  std::vector<size_t> sizes;
  for (size_t i = 0; i < kEntries; ++i) {
    sizes.push_back((i * 37) % (i % 50 == 0 ? 500 : 120));
    run.streams.push_back(stream_of(sizes.back()));
  }
  size_t decoded_at_turn = 0;
  {
    ThreadOwner<TestSync> workers;
    ThreadOwner<TestSync> writer;
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(workers.start(run_worker, &run));
    ASSERT_TRUE(writer.start(run_writer, &run));
    for (size_t i = 0; i < kEntries; ++i) {
      PreparedEntry prepared = p.take_found(i);
      EXPECT_TRUE(prepared.done);
      // The workers never go beyond the budget: what is larger is left to the walk.
      if (sizes[i] > kBudget) {
        EXPECT_EQ(prepared.content_finding, ContentFinding::kNone) << i;
      }
      if (i % 7 == 3) {
        p.release(std::exchange(prepared.charged, 0));  // skipped: its content goes back unwritten
      } else {
        if (prepared.content_finding != ContentFinding::kDecoded) ++decoded_at_turn;
        EntryContent content;
        size_t charged = 0, wanted = 0;
        ASSERT_EQ(p.content_for_turn(i, entry_with(run.streams[i]), true, &prepared, &content,
                                     &charged, &wanted),
                  BrotliResult::kSuccess)
            << i;
        ASSERT_EQ(content.owned.size, sizes[i]) << i;
        for (size_t k = 0; k < content.owned.size; ++k) {
          ASSERT_EQ(content.owned.data[k], static_cast<uint8_t>(k)) << i;
        }
        p.hand_over({i, charged});
      }
      if (i % 50 == 25) p.wait_for_writes();  // the walk reads a file itself
      p.advance(i + 1, prepared.charged);
    }
    p.end_writes();
    writer.join();
    workers.join();
  }
  std::vector<size_t> expected;
  for (size_t i = 0; i < kEntries; ++i) {
    if (i % 7 != 3) expected.push_back(i);
  }
  EXPECT_EQ(run.written, expected);
  EXPECT_GT(decoded_at_turn, 0u) << "every entry larger than the budget is the walk's";
  EXPECT_EQ(p.budget()->available.load(), kBudget);
}

}  // namespace
