#include "pack/pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MiB = 1 << 20;

TEST(CutIntoPieces, DependsOnTheSizesAloneAndCoversTheFile) {
  struct Case {
    uint64_t file_size, chunk_size;
    size_t pieces;
  };
  const Case cases[] = {
      {0, 4 * MiB, 1},
      {5 * MiB, 0, 1},                    // 0: never cut
      {2 * 4 * MiB - 1, 4 * MiB, 1},      // below twice the chunk size
      {2 * 4 * MiB, 4 * MiB, 2},          // from twice it
      {27 * MiB + 12345, 4 * MiB, 6},     // a remainder is spread, not left as a small piece
      {1, 1, 1},                          //
      {7, 2, 3},                          // sizes 2, 2, 3
      {(4096 * MiB) - 1, 1 * MiB, 4095},  // the largest file: no overflow in the offsets
      {(4096 * MiB) - 1, 4095 * MiB, 1},  // the largest chunk size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_size) + " bytes in chunks of " +
                 std::to_string(c.chunk_size));
    const std::vector<Piece> pieces = cut_into_pieces(c.file_size, c.chunk_size);
    ASSERT_EQ(pieces.size(), c.pieces);
    uint64_t at = 0, smallest = UINT64_MAX, largest = 0;
    for (const Piece& p : pieces) {
      EXPECT_EQ(p.offset, at);
      at += p.size;
      smallest = std::min(smallest, p.size);
      largest = std::max(largest, p.size);
    }
    EXPECT_EQ(at, c.file_size);
    EXPECT_LE(largest - smallest, 1u);
    if (pieces.size() > 1) {
      EXPECT_GE(smallest, c.chunk_size);
    }
  }
}

}  // namespace
