#include "pack/job_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "threads/test_sync.h"

namespace {

using test_sync::await_sleepers;
using test_sync::wakes;

struct TestJob {
  size_t entry = 0;
  size_t piece = 0;
  size_t pieces = 1;
};

struct TestPart {
  size_t entry = 0;
  size_t piece = 0;
  std::string md5;  // from the last piece of a file
};

using Board = JobBoard<TestSync, TestJob, TestPart>;

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TestJob taken(Board* board) {
  TestJob job;
  EXPECT_TRUE(board->take(&job));
  return job;
}

// The largest work starts first, and its part may be more than the budget of held parts: the
// writer waits for a smaller file whose jobs come later. Only that file may start then, all its
// pieces, ahead of the others in line; else nothing could start and the writer would wait for
// ever.
TEST(JobBoard, OverTheBudgetOnlyTheWritersFileStartsSoALargeFirstFileCannotStallTheRun) {
  Board board({{2, 0, 1}, {1, 0, 1}, {0, 0, 2}, {0, 1, 2}}, 3, 100);
  const TestJob large = taken(&board);
  EXPECT_EQ(large.entry, 2u);
  EXPECT_TRUE(board.finish(large, {2, 0, ""}, 150));

  const TestJob first = taken(&board), second = taken(&board);
  EXPECT_EQ(first.entry, 0u) << "file 1 is next in line, but the writer waits for file 0";
  EXPECT_EQ(first.piece, 0u);
  EXPECT_EQ(second.entry, 0u);
  EXPECT_EQ(second.piece, 1u);

  Side worker([&] {
    TestJob job;
    EXPECT_TRUE(board.take(&job));
    EXPECT_EQ(job.entry, 1u);
  });
  await_sleepers(1);
  EXPECT_FALSE(board.finish(first, {0, 0, ""}, 10));
  EXPECT_TRUE(board.finish(second, {0, 1, ""}, 10));
  await_sleepers(1);  // finished parts add to what is held: file 1 may not start yet
  std::vector<TestPart> parts;
  const int before = wakes.load();
  // Still over the budget, but file 1 is now the one the writer waits for.
  ASSERT_TRUE(board.collect(0, false, &parts));
  expect_woken(&board, before);
  worker.join();
  EXPECT_EQ(parts.size(), 2u);
}

// A cut file's digest is fed its pieces in order, however the pieces' reads come in, and the
// writer gets the pieces in order whichever finished first.
TEST(JobBoard, ACutFilesDigestGoesFromPieceToPieceInOrderWhenLaterPiecesComeFirst) {
  const std::string piece_text[] = {"the first piece, ", "then the second, ", "and the last."};
  Board board({{0, 0, 3}, {0, 1, 3}, {0, 2, 3}}, 1, 1000);
  const TestJob jobs[] = {taken(&board), taken(&board), taken(&board)};
  std::vector<size_t> fed;  // in the digest's turn, so under the board's hand-over
  auto feed = [&](const TestJob& job) {
    Md5 md5 = board.digest_turn(job);
    fed.push_back(job.piece);
    md5.update(bytes_of(piece_text[job.piece]));
    TestPart part{job.entry, job.piece, ""};
    if (job.piece + 1 == job.pieces) {
      Md5 whole = md5;
      part.md5 = hex_digest(whole.finish());
    }
    board.pass_digest(job, md5);
    EXPECT_FALSE(board.finish(job, part, 1)) << "piece 0 finishes last";
  };
  {
    Side third([&] { feed(jobs[2]); });
    await_sleepers(1);
    Side second([&] { feed(jobs[1]); });
    await_sleepers(2);
    Md5 md5 = board.digest_turn(jobs[0]);
    fed.push_back(0);
    md5.update(bytes_of(piece_text[0]));
    const int before = wakes.load();
    board.pass_digest(jobs[0], md5);
    expect_woken(&board, before);
  }
  EXPECT_EQ(fed, (std::vector<size_t>{0, 1, 2}));
  EXPECT_TRUE(board.finish(jobs[0], {0, 0, ""}, 1));
  std::vector<TestPart> parts;
  ASSERT_TRUE(board.collect(0, false, &parts));
  ASSERT_EQ(parts.size(), 3u);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(parts[k].piece, k);
  EXPECT_EQ(parts[2].md5, md5_hex(bytes_of(piece_text[0] + piece_text[1] + piece_text[2])));
}

// The jobs run largest first; the writer takes the files in entry order all the same, each once
// all its parts are in.
TEST(JobBoard, TheWriterCollectsInEntryOrder) {
  Board board({{2, 0, 1}, {1, 0, 1}, {0, 0, 1}}, 3, 1000);
  const TestJob jobs[] = {taken(&board), taken(&board), taken(&board)};
  std::atomic<size_t> collected{0};
  std::vector<size_t> order;
  Side writer([&] {
    for (size_t i = 0; i < 3; ++i) {
      std::vector<TestPart> parts;
      ASSERT_TRUE(board.collect(i, false, &parts));
      ASSERT_EQ(parts.size(), 1u);
      order.push_back(parts[0].entry);
      collected.fetch_add(1);
    }
  });
  await_sleepers(1);
  board.finish(jobs[0], {2, 0, ""}, 5);
  board.finish(jobs[1], {1, 0, ""}, 5);
  await_sleepers(1);
  EXPECT_EQ(collected.load(), 0u) << "file 0 is not in yet";
  const int before = wakes.load();
  board.finish(jobs[2], {0, 0, ""}, 5);
  expect_woken(&board, before);
  writer.join();
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

// Workers held back by the budget all give up at a stop, and nothing starts after it.
TEST(JobBoard, AStopReleasesEveryWaitingWorker) {
  Board board({{2, 0, 1}, {0, 0, 1}, {1, 0, 1}, {3, 0, 1}}, 4, 100);
  board.finish(taken(&board), {2, 0, ""}, 500);
  EXPECT_EQ(taken(&board).entry, 0u);
  std::atomic<int> released{0};
  {
    auto wait_in_vain = [&] {
      TestJob job;
      EXPECT_FALSE(board.take(&job));
      released.fetch_add(1);
    };
    Side a(wait_in_vain), b(wait_in_vain), c(wait_in_vain);
    await_sleepers(3);
    const int before = wakes.load();
    board.stop();
    expect_woken(&board, before);
  }
  EXPECT_EQ(released.load(), 3);
  TestJob job;
  EXPECT_FALSE(board.take(&job));
}

// The writer's brief collect, for the progress line: false when the time is up with the file
// not in, true when its last part comes in meanwhile.
TEST(JobBoard, ABriefCollectGivesUpWhenTheTimeIsUpAndTakesThePartsThatComeInMeanwhile) {
  Board board({{0, 0, 1}, {1, 0, 1}}, 2, 1000);
  const TestJob first = taken(&board), second = taken(&board);
  std::vector<TestPart> parts;
  test_sync::deadlines_passed = true;
  EXPECT_FALSE(board.collect(0, true, &parts));
  test_sync::deadlines_passed = false;

  Side writer([&] {
    EXPECT_TRUE(board.collect(0, true, &parts));
    EXPECT_EQ(parts.size(), 1u);
  });
  await_sleepers(1);
  board.finish(second, {1, 0, ""}, 1);
  await_sleepers(1);  // another file's part: the writer waits on
  const int before = wakes.load();
  board.finish(first, {0, 0, ""}, 1);
  expect_woken(&board, before);
  writer.join();
}

// A whole run with workers, files cut into pieces and a budget smaller than the large files:
// every file comes out once, in order, with the digest of its bytes. Under ThreadSanitizer this
// is where a race would show.
struct BoardRun {
  Board* board;
  std::vector<std::string> contents;
  size_t chunk;
};

void run_worker(void* context) {
  BoardRun* run = static_cast<BoardRun*>(context);
  TestJob job;
  while (run->board->take(&job)) {
    const std::string& content = run->contents[job.entry];
    TestPart part{job.entry, job.piece, ""};
    uint64_t size = content.size();
    if (job.pieces == 1) {
      part.md5 = md5_hex(bytes_of(content));
    } else {
      const size_t offset = job.piece * run->chunk;
      const size_t end = job.piece + 1 == job.pieces ? content.size() : offset + run->chunk;
      size = end - offset;
      Md5 md5 = run->board->digest_turn(job);
      md5.update(bytes_of(std::string_view(content).substr(offset, end - offset)));
      if (job.piece + 1 == job.pieces) {
        Md5 whole = md5;
        part.md5 = hex_digest(whole.finish());
      }
      run->board->pass_digest(job, md5);
    }
    run->board->finish(job, std::move(part), size);
  }
}

TEST(JobBoard, AWholeRunGivesEveryFileOnceInOrderWithItsDigest) {
  constexpr size_t kFiles = 120, kChunk = 40;
  BoardRun run{nullptr, {}, kChunk};
  std::vector<TestJob> jobs;
  for (size_t i = 0; i < kFiles; ++i) {
    std::string content((i * 53) % (i % 10 == 0 ? 400 : 90), '\0');
    for (size_t k = 0; k < content.size(); ++k) content[k] = char('a' + (i + k * 7) % 26);
    const size_t pieces = content.size() >= 2 * kChunk ? content.size() / kChunk : 1;
    for (size_t k = 0; k < pieces; ++k) jobs.push_back({i, k, pieces});
    run.contents.push_back(std::move(content));
  }
  std::stable_sort(jobs.begin(), jobs.end(), [&](const TestJob& a, const TestJob& b) {
    return run.contents[a.entry].size() / a.pieces > run.contents[b.entry].size() / b.pieces;
  });
  Board board(std::move(jobs), kFiles, 150);
  run.board = &board;
  ThreadOwner<TestSync> workers;
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(workers.start(run_worker, &run));
  auto write_all = [&] {
    for (size_t i = 0; i < kFiles; ++i) {
      std::vector<TestPart> parts;
      ASSERT_TRUE(board.collect(i, i % 3 == 0, &parts)) << i;
      ASSERT_FALSE(parts.empty());
      for (size_t k = 0; k < parts.size(); ++k) {
        EXPECT_EQ(parts[k].entry, i);
        EXPECT_EQ(parts[k].piece, k);
      }
      EXPECT_EQ(parts.back().md5, md5_hex(bytes_of(run.contents[i]))) << i;
    }
  };
  write_all();
  // Also after a failed check: a worker held back by the budget must not keep the join waiting.
  board.stop();
  workers.join();
}

}  // namespace
