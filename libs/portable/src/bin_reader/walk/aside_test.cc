#include "bin_reader/walk/aside.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<BinEntry> entries_named(std::initializer_list<const char*> names) {
  std::vector<BinEntry> out;
  for (const char* name : names) {
    BinEntry e;
    e.name = name;
    out.push_back(e);
  }
  return out;
}

TEST(Aside, TheNamesItGivesAreTheNamesItRecognises) {
  EXPECT_EQ(aside_name("app.exe", 1), "app.exe.vantolex-aside-1");
  EXPECT_EQ(aside_name("lib\\x.dll", 42), "lib\\x.dll.vantolex-aside-42");
  for (unsigned counter : {1u, 9u, 10u, 99u, 100u, MAX_ASIDE_COUNTER}) {
    EXPECT_TRUE(is_aside_name(aside_name("app.exe", counter))) << counter;
  }
  // An aside file of an aside file is one too: the counter comes last.
  EXPECT_TRUE(is_aside_name(aside_name(aside_name("a", 3), 1)));
}

TEST(Aside, NothingElseLooksLikeOne) {
  const char* others[] = {
      "app.exe",
      ".vantolex-aside-1",            // no name of its own before the marker
      "app.exe.vantolex-aside-",      // no counter
      "app.exe.vantolex-aside-0",     // counters start at 1
      "app.exe.vantolex-aside-01",    // leading zero
      "app.exe.vantolex-aside-1000",  // beyond the last counter
      "app.exe.vantolex-aside-1x",
      "app.exe.vantolex-aside-1.",
      "app.exe.vantolex-aside--1",
      "app.exe.vantolex-aside-+1",
      "app.exe.VANTOLEX-ASIDE-1",  // not in the letters the walk writes
      "app.exe.vantolex-aside-1 ",
      "app.exe-vantolex-aside-1",
  };
  for (const char* name : others) EXPECT_FALSE(is_aside_name(name)) << name;
}

TEST(Aside, ThePlanHoldsEveryFolderOnceAndTheEntriesThatLookLikeAsideFiles) {
  const AsidePlan plan = plan_aside(entries_named({
      ".\\app.exe",
      ".\\data\\a.txt",
      ".\\data\\b.txt",
      ".\\DATA\\c.txt",
      ".\\lib\\x.dll",
      ".\\data\\deep\\d.txt",
      ".\\data\\e.txt",
      ".\\..\\outside.txt",
      ".\\app.exe.vantolex-aside-1",
      ".\\lib\\X.DLL.VANTOLEX-ASIDE-2.",
  }));
  EXPECT_EQ(plan.folders, (std::vector<std::string>{"", "data", "lib", "data\\deep"}));
  EXPECT_EQ(plan.reserved, (std::unordered_set<std::string>{"app.exe.vantolex-aside-1",
                                                            "lib\\x.dll.vantolex-aside-2"}));
}

// The walk passes over a counter that an entry names, in any letters; the clean-up deletes only
// aside files that no entry names, and nothing else.
TEST(Aside, AnEntryThatLooksLikeAnAsideFileIsAnOrdinaryFile) {
  const AsidePlan plan = plan_aside(entries_named({
      ".\\app.exe",
      ".\\App.Exe.Vantolex-Aside-1",
      ".\\lib\\x.dll",
      ".\\lib\\x.dll.vantolex-aside-3",
  }));
  EXPECT_FALSE(aside_name_free(plan, aside_name("app.exe", 1)));
  EXPECT_TRUE(aside_name_free(plan, aside_name("app.exe", 2)));
  EXPECT_FALSE(aside_name_free(plan, aside_name("LIB\\x.dll", 3)));
  EXPECT_TRUE(aside_name_free(plan, aside_name("lib\\x.dll", 1)));

  EXPECT_FALSE(is_stale_aside(plan, "", "app.exe.vantolex-aside-1"));
  EXPECT_TRUE(is_stale_aside(plan, "", "app.exe.vantolex-aside-2"));
  EXPECT_TRUE(is_stale_aside(plan, "", "gone.dll.vantolex-aside-7"));
  EXPECT_FALSE(is_stale_aside(plan, "lib", "x.dll.vantolex-aside-3"));
  EXPECT_TRUE(is_stale_aside(plan, "lib", "x.dll.vantolex-aside-1"));
  EXPECT_FALSE(is_stale_aside(plan, "lib", "x.dll"));
  EXPECT_FALSE(is_stale_aside(plan, "lib", "x.dll.VANTOLEX-ASIDE-1"));

  // A folder spelt with a trailing dot is the same folder: its entry is still named.
  const AsidePlan dotted = plan_aside(entries_named({
      ".\\dir\\a.txt",
      ".\\dir.\\a.txt.vantolex-aside-1",
  }));
  EXPECT_EQ(dotted.folders, (std::vector<std::string>{"dir"}));
  EXPECT_FALSE(is_stale_aside(dotted, "dir", "a.txt.vantolex-aside-1"));
}

}  // namespace
