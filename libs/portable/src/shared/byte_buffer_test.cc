// ByteBuffer in both trees: the host's heap block and, under Wine, the Launcher's heap block for
// small content and reserved range beyond it.
#include "shared/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "shared/fatal_testing.h"

namespace {

uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 11)); }

void fill(ByteBuffer& b, size_t from) {
  for (size_t i = from; i < b.size; ++i) b.data[i] = pattern(i);
}

// The first index where the buffer differs from the pattern, or `n` when the first n bytes match.
size_t first_mismatch(const ByteBuffer& b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b.data[i] != pattern(i)) return i;
  }
  return n;
}

// Past the heap's share, where the Launcher's buffers live in a reservation of their own.
constexpr size_t kPastTheHeap = 300'000;

// In the Launcher a buffer past the heap's share grows where it is, with at most one commit step
// of slack.
void expect_grown_in_place([[maybe_unused]] const ByteBuffer& b,
                           [[maybe_unused]] const uint8_t* before) {
#ifdef _WIN32
  EXPECT_EQ(b.data, before);
  EXPECT_LT(b.committed - b.size, size_t{64} << 10);
#endif
}

TEST(ByteBuffer, StartsEmpty) {
  ByteBuffer b;
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(b.bytes().empty());
  b.resize(0);
  EXPECT_TRUE(b.empty());
}

TEST(ByteBuffer, GrowingKeepsTheContent) {
  ByteBuffer b;
  b.resize(100);
  fill(b, 0);
  b.resize(kPastTheHeap);
  EXPECT_EQ(first_mismatch(b, 100), 100u);
  fill(b, 100);
  const uint8_t* before = b.data;
  b.resize((size_t{1} << 20) + 3);
  EXPECT_EQ(first_mismatch(b, kPastTheHeap), kPastTheHeap);
  expect_grown_in_place(b, before);
  fill(b, kPastTheHeap);
  EXPECT_EQ(b.bytes().size(), (size_t{1} << 20) + 3);
  EXPECT_EQ(first_mismatch(b, b.size), b.size);
}

TEST(ByteBuffer, ManySmallGrowths) {
  ByteBuffer b;
  b.resize(1);
  // Byte by byte across several commit steps and out of the heap, then in uneven steps as
  // meta-blocks come.
  const uint8_t* first = nullptr;
  for (size_t n = 2; n <= 400'000; ++n) {
    b.resize(n);
    b.data[n - 1] = pattern(n - 1);
    if (n == kPastTheHeap) first = b.data;
  }
  b.data[0] = pattern(0);
  for (size_t step = 1; b.size < (size_t{3} << 20); step = step * 3 + 7) {
    const size_t old = b.size;
    b.resize(old + step);
    fill(b, old);
  }
  EXPECT_EQ(first_mismatch(b, b.size), b.size);
  expect_grown_in_place(b, first);
}

TEST(ByteBuffer, OneLargeGrowth) {
  ByteBuffer b;
  b.resize(kPastTheHeap);
  fill(b, 0);
  const uint8_t* before = b.data;
  const size_t large = size_t{96} << 20;
  b.resize(large);
  expect_grown_in_place(b, before);
  EXPECT_EQ(first_mismatch(b, kPastTheHeap), kPastTheHeap);
  b.data[large - 1] = 0xa5;
  b.data[large / 2] = 0x5a;
  EXPECT_EQ(b.bytes().back(), 0xa5);
  EXPECT_EQ(b.bytes()[large / 2], 0x5a);
}

TEST(ByteBuffer, ShrinkingKeepsThePrefixAndTheMemory) {
  ByteBuffer b;
  b.resize(300'000);
  fill(b, 0);
  const uint8_t* before = b.data;
  const size_t committed = b.committed;
  b.resize(1000);
  EXPECT_EQ(b.committed, committed);
  b.resize(200'000);
  EXPECT_EQ(b.data, before);
  EXPECT_EQ(first_mismatch(b, 1000), 1000u);
}

// The one move of a buffer: a stream longer than its reservation gets a new one, content copied.
// A full reservation is shown by claiming that what is committed is all there is.
TEST(ByteBuffer, OutgrowingTheReservationKeepsTheContent) {
  ByteBuffer b;
  b.resize(kPastTheHeap);
  fill(b, 0);
  b.reserved = b.committed;
  b.resize(b.committed + 1);
  EXPECT_GE(b.reserved, b.committed);
  EXPECT_GE(b.committed, kPastTheHeap + 1);
  EXPECT_EQ(first_mismatch(b, kPastTheHeap), kPastTheHeap);
  fill(b, kPastTheHeap);
  b.resize(size_t{2} << 20);
  EXPECT_EQ(first_mismatch(b, kPastTheHeap + 1), kPastTheHeap + 1);
}

// A first growth that is the last holds no more than it needs; growing again after all still
// keeps the content.
TEST(ByteBuffer, ALastGrowthReservesOnlyItsSize) {
  ByteBuffer b;
  b.resize_last(kPastTheHeap);
  EXPECT_EQ(b.size, kPastTheHeap);
  EXPECT_GE(b.committed, kPastTheHeap);
  EXPECT_LE(b.reserved, kPastTheHeap + (size_t{64} << 10));
  fill(b, 0);
  b.resize(size_t{3} << 20);
  EXPECT_EQ(first_mismatch(b, kPastTheHeap), kPastTheHeap);
}

#ifdef _WIN32
// Small content lives in the heap, and leaves it for a reservation of its own once it grows past
// the heap's share, keeping its bytes; the heap holds at most 8 MiB of buffers, and a buffer
// beyond that gets a reservation however small.
TEST(ByteBuffer, SmallContentLivesInTheHeap) {
  ByteBuffer b;
  b.resize(1000);
  fill(b, 0);
  EXPECT_EQ(b.reserved, 0u);
  b.resize(200'000);
  EXPECT_EQ(b.reserved, 0u);
  EXPECT_EQ(first_mismatch(b, 1000), 1000u);
  fill(b, 1000);
  b.resize(kPastTheHeap);
  EXPECT_GT(b.reserved, 0u);
  EXPECT_EQ(first_mismatch(b, 200'000), 200'000u);

  std::vector<ByteBuffer> many(40);
  for (ByteBuffer& small : many) small.resize(250'000);
  EXPECT_EQ(many.front().reserved, 0u);
  EXPECT_GT(many.back().reserved, 0u) << "40 x 250 KB is past the heap's 8 MiB";
  many.clear();
  ByteBuffer again;
  again.resize(250'000);
  EXPECT_EQ(again.reserved, 0u) << "what the buffers held came back";
}
#endif

TEST(ByteBuffer, MovesHandOverTheMemory) {
  ByteBuffer a;
  a.resize(5000);
  fill(a, 0);
  const uint8_t* data = a.data;

  ByteBuffer b(std::move(a));
  EXPECT_EQ(b.data, data);
  EXPECT_EQ(b.size, 5000u);
  EXPECT_EQ(a.data, nullptr);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.committed, 0u);
  EXPECT_EQ(a.reserved, 0u);

  ByteBuffer c;
  c.resize(10);
  c = std::move(b);  // c's own memory is released
  EXPECT_EQ(c.data, data);
  EXPECT_EQ(first_mismatch(c, 5000), 5000u);
  EXPECT_TRUE(b.empty());

  ByteBuffer& same = c;
  c = std::move(same);
  EXPECT_EQ(c.data, data);
  EXPECT_EQ(c.size, 5000u);

  // A moved-from buffer is an empty one, fit for use.
  a.resize(3);
  a.data[2] = 7;
  EXPECT_EQ(a.bytes()[2], 7);
}

// Under AddressSanitizer an impossible allocation is the sanitizer's own report, not ours.
#ifndef __SANITIZE_ADDRESS__
TEST(ByteBufferDeathTest, ExhaustedMemoryIsTheAllocationStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t huge = size_t{1} << 62;
  const std::string message = "memory allocation of 4611686018427387904 bytes failed";
  EXPECT_EXIT(
      {
        ByteBuffer b;
        b.resize(huge);
      },
      ended_by_fatal_stop, only_line(message));
  EXPECT_EXIT(
      {
        ByteBuffer b;
        b.resize(100);
        b.resize(huge);
      },
      ended_by_fatal_stop, only_line(message));
}
#endif

}  // namespace
