#include "shared/unique_handle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A kind whose values are small numbers and whose closes are written down. As with a Win32
// handle, two values hold nothing: 0, what an empty owner holds, and -1.
std::vector<int> closed;

struct CountedTraits {
  using Value = int;
  static int invalid() { return 0; }
  static bool valid(int v) { return v != 0 && v != -1; }
  static void close(int v) { closed.push_back(v); }
};
using Counted = Unique<CountedTraits>;

// Every way an owner gives up what it holds closes it exactly once, and only once its last owner
// lets go; a moved-from owner, a self-move and a value that holds nothing close nothing.
TEST(Unique, ClosesWhatItHoldsExactlyOnce) {
  closed.clear();
  {
    Counted a(1), b(2);
    a = std::move(b);  // into a live owner: the old value is closed
    EXPECT_EQ(closed, std::vector<int>{1});
    EXPECT_EQ(a.get(), 2);
    EXPECT_FALSE(b.valid());
    EXPECT_EQ(b.get(), 0);
    Counted& self = a;
    a = std::move(self);
    EXPECT_EQ(a.get(), 2);
    Counted c(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(c.get(), 2);
    EXPECT_EQ(closed, std::vector<int>{1});
  }
  EXPECT_EQ(closed, (std::vector<int>{1, 2}));  // the destructor of its last owner

  closed.clear();
  {
    Counted d(3);
    int* slot = d.put();  // refilling through put() closes the old value first
    EXPECT_EQ(closed, std::vector<int>{3});
    EXPECT_EQ(*slot, 0);
    *slot = 4;
    EXPECT_TRUE(d.valid());
    d.reset(5);
    EXPECT_EQ(closed, (std::vector<int>{3, 4}));
    EXPECT_EQ(d.release(), 5);  // given up unclosed
    EXPECT_FALSE(d.valid());
    Counted nothing(-1);  // the other value that holds nothing
    EXPECT_FALSE(nothing.valid());
    nothing.reset(6);
    Counted empty;
    EXPECT_FALSE(empty.valid());
    nothing = std::move(empty);
    EXPECT_EQ(closed, (std::vector<int>{3, 4, 6}));
  }
  EXPECT_EQ(closed, (std::vector<int>{3, 4, 6}));
}

}  // namespace
