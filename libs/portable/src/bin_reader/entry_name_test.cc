/*
 * Checks resolve_entry_name against two tables, one of names it must accept and one of names it
 * must refuse. An accepted name must give exactly the listed components and no problem, a refused
 * one exactly the listed message and no components. The device name rules are exercised only
 * through these paths, not by direct calls to reserved_device_name. Nothing here touches the file
 * system.
 */
#include "bin_reader/entry_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SafeCase {
  std::string name;
  std::vector<std::string> components;
};

// Many rows are near misses of a refusal. "COM10" has a digit too many and "LPT" has none, "x.con"
// has the device name only as its extension, and "...x" and "x.." hold more than dots. ".\a:b"
// passes because the drive test looks only at the first two characters of the whole name, here
// ".\".
TEST(ResolveEntryName, ResolvesNamesThatStayInside) {
  const SafeCase cases[] = {
      {".\\app.exe", {"app.exe"}},
      {".\\data\\notes.txt", {"data", "notes.txt"}},
      {"plain.txt", {"plain.txt"}},
      {"./a/b", {"a", "b"}},
      {".\\a/b\\c", {"a", "b", "c"}},
      {".\\\\a\\\\\\b", {"a", "b"}},
      {".\\a\\.\\b", {"a", "b"}},
      {".\\a\\..\\b", {"b"}},
      {".\\a\\b\\..\\..\\c", {"c"}},
      {".\\...x", {"...x"}},
      {".\\x..", {"x.."}},
      {".\\1:x", {"1:x"}},  // only an ASCII letter makes a drive
      {".\\a:b", {"a:b"}},
      {".\\console.txt", {"console.txt"}},
      {".\\COM10\\LPT", {"COM10", "LPT"}},
      {".\\x.con", {"x.con"}},
      {".\\\xc3\xbc\xef\xbf\xbd", {"\xc3\xbc\xef\xbf\xbd"}},
  };
  for (const SafeCase& c : cases) {
    const EntryPath path = resolve_entry_name(c.name);
    EXPECT_EQ(path.problem, "") << c.name;
    EXPECT_EQ(path.components, c.components) << c.name;
  }
}

// The message is compared whole, so a change to the wording in resolve_entry_name needs the same
// change here.
struct UnsafeCase {
  std::string name;
  std::string problem;
};

// Rows that could meet several refusals also fix the order of the tests: "\\?\UNC\server" must be
// reported as a device prefix, not as UNC. The NUL row passes its length explicitly, because a
// string built from the bare literal would stop at the NUL and become ".\a", an accepted name.
TEST(ResolveEntryName, RefusesNamesThatLeaveOrNameAFolder) {
  const std::string drive = ", which leaves the folder";
  const UnsafeCase cases[] = {
      {"", "the name is empty"},
      {std::string(".\\a\0..\\..\\x", 12),
       "the name holds a NUL character, where the system "
       "ends the path"},
      {"\\\\server\\share\\x", "the name starts with a UNC prefix, which leaves the folder"},
      {"//server/share/x", "the name starts with a UNC prefix, which leaves the folder"},
      {"\\\\?\\C:\\x", "the name starts with a device prefix, which leaves the folder"},
      {"\\\\.\\pipe\\x", "the name starts with a device prefix, which leaves the folder"},
      {"\\\\?\\UNC\\server\\share\\x",
       "the name starts with a device prefix, which leaves the "
       "folder"},
      {"C:\\Windows\\x.dll", "the name starts with the drive C:" + drive},
      {"d:x", "the name starts with the drive d:" + drive},
      {"\\Windows\\x.dll", "the name starts with a separator, so it is rooted outside the folder"},
      {"/etc/passwd", "the name starts with a separator, so it is rooted outside the folder"},
      {"..\\x", "'..' climbs above the folder"},
      {".\\..\\x", "'..' climbs above the folder"},
      {".\\a\\..\\..\\x", "'..' climbs above the folder"},
      {"./a/../../x", "'..' climbs above the folder"},
      {".\\... \\x",
       "the component '... ' is only dots and spaces, which the system may read "
       "as '.' or '..'"},
      {".\\a\\...",
       "the component '...' is only dots and spaces, which the system may read as "
       "'.' or '..'"},
      {".\\ ",
       "the component ' ' is only dots and spaces, which the system may read as '.' or "
       "'..'"},
      {".\\con",
       "the component 'con' is the device name CON, which Windows reserves: the system may open "
       "the device instead of a "
       "file"},
      {".\\data\\Com7.log",
       "the component 'Com7.log' is the device name COM7, which Windows reserves: the system may "
       "open the device "
       "instead of a file"},
      {".\\LPT1 .txt\\x",
       "the component 'LPT1 .txt' is the device name LPT1, which Windows reserves: the system may "
       "open the device "
       "instead of a file"},
      {".\\", "the name ends in a separator: it names a folder"},
      {".\\data\\", "the name ends in a separator: it names a folder"},
      {".\\data/", "the name ends in a separator: it names a folder"},
      {".", "the name names a folder, not a file"},
      {".\\data\\.", "the name names a folder, not a file"},
      {".\\data\\..", "the name names a folder, not a file"},
      {".\\a\\b\\..", "the name names a folder, not a file"},
  };
  for (const UnsafeCase& c : cases) {
    const EntryPath path = resolve_entry_name(c.name);
    EXPECT_EQ(path.problem, c.problem) << c.name;
    // Matters most for refusals in mid-walk: ".\data\Com7.log" has already stored "data" when the
    // device name is met, and that must not reach the caller.
    EXPECT_TRUE(path.components.empty()) << c.name;
  }
}

}  // namespace
