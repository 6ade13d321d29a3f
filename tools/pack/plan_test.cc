#include "pack/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

TEST(RecordOrder, UpperCasesAsciiLettersThenComparesBytes) {
  // Each list is in record order.
  const std::vector<std::vector<std::string>> orders = {
      {"ab", "a_b"},  // '_' (0x5F) sorts after every letter, upper-cased or not
      {"aB", "aC", "a_b"},
      {"alpha", "Beta", "gamma", "Zeta"},
      {"LIBS", "lib_x"},
      {"a", "a.txt", "ab"},  // a prefix first; '.' before letters
      {"file1", "File2", "file3"},
      {"zebra", "\xc3\xa9t\xc3\xa9"},  // non-ASCII bytes after ASCII, as raw bytes
      {"AB", "Ab", "aB", "ab"},        // equal when upper-cased: raw bytes decide
  };
  for (const auto& order : orders) {
    for (size_t i = 0; i + 1 < order.size(); ++i) {
      EXPECT_TRUE(record_order_less(order[i], order[i + 1])) << order[i] << " < " << order[i + 1];
      EXPECT_FALSE(record_order_less(order[i + 1], order[i])) << order[i + 1] << " !< " << order[i];
    }
    std::vector<std::string> sorted = order;
    std::reverse(sorted.begin(), sorted.end());
    std::sort(sorted.begin(), sorted.end(), record_order_less);
    EXPECT_EQ(sorted, order);
  }
  EXPECT_FALSE(record_order_less("same", "same"));
}

TEST(RecordNames, FromWhatTheUserWrites) {
  struct Case {
    std::string relative;
    std::string name;  // empty: refused
    std::string error;
  };
  const Case cases[] = {
      {"vantolex.exe", ".\\vantolex.exe", ""},
      {".\\vantolex.exe", ".\\vantolex.exe", ""},
      {"./vantolex.exe", ".\\vantolex.exe", ""},
      {"bin/app.exe", ".\\bin\\app.exe", ""},
      {"bin\\app.exe", ".\\bin\\app.exe", ""},
      {"bin//./app.exe", ".\\bin\\app.exe", ""},
      {"", "", "is empty"},
      {"/abs/app.exe", "", "is not a path relative to the input folder"},
      {"\\app.exe", "", "is not a path relative to the input folder"},
      {"C:app.exe", "", "is not a path relative to the input folder"},
      {"../app.exe", "", "is outside the input folder"},
      {"bin/../../app.exe", "", "is outside the input folder"},
      {"bin/../app.exe", ".\\app.exe", ""},
      {"bin/..", "", "names the input folder itself, not a file in it"},
      {".", "", "names the input folder itself, not a file in it"},
  };
  for (const Case& c : cases) {
    std::string name, error;
    EXPECT_EQ(record_name_of(c.relative, &name, &error), !c.name.empty()) << c.relative;
    if (c.name.empty()) {
      EXPECT_EQ(error, c.error) << c.relative;
    } else {
      EXPECT_EQ(name, c.name) << c.relative;
    }
  }
}
