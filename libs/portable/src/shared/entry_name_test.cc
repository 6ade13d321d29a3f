#include "shared/entry_name.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct SafeCase {
  std::string name;
  std::vector<std::string> components;
};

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

struct UnsafeCase {
  std::string name;
  std::string problem;
};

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
    EXPECT_TRUE(path.components.empty()) << c.name;
  }
}

TEST(RelativePathOf, IsWhereTheSystemPutsTheFile) {
  std::string relative;
  ASSERT_TRUE(relative_path_of(".\\data\\x.txt", &relative));
  EXPECT_EQ(relative, "data\\x.txt");
  ASSERT_TRUE(relative_path_of(".\\sub\\..\\.\\a.txt. .", &relative));
  EXPECT_EQ(relative, "a.txt");
  ASSERT_TRUE(relative_path_of("data/deep\\y", &relative));
  EXPECT_EQ(relative, "data\\deep\\y");
  ASSERT_TRUE(relative_path_of(".\\data. \\deep.\\y", &relative));
  EXPECT_EQ(relative, "data\\deep\\y");
  // Names that leave the folder are not its files.
  for (const char* name : {"..\\x", "C:\\x", "\\x", "\\\\server\\share\\x", ".\\data\\"}) {
    EXPECT_FALSE(relative_path_of(name, &relative)) << name;
  }
}

// The cases where a key tells more than letter case: trailing dots and spaces, both separators,
// full folding (U+0130 becomes two characters, the Kelvin sign a k) and a final sigma, which ends
// at a separator as it ends at the end of the name.
TEST(PathKey, IsOneForNamesThatAreOneFile) {
  struct Case {
    std::string path;
    std::string key;
  };
  const Case cases[] = {
      {"", ""},
      {"Data\\X.TXT", "data\\x.txt"},
      {"x.txt.", "x.txt"},
      {"x.txt ", "x.txt"},
      {"x.txt. .", "x.txt"},
      {"Data. \\deep.\\y..", "data\\deep\\y"},
      {"...x\\a.b", "...x\\a.b"},
      {"a/B\\c", "a\\b\\c"},
      {"\xc4\xb0I", "i\xcc\x87i"},
      {"\xe2\x84\xaa.dll", "k.dll"},
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3\\\xce\xa3\xce\x91",
       "\xce\xbf\xce\xb4\xce\xbf\xcf\x82\\\xcf\x83\xce\xb1"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_key(c.path), c.key) << c.path;

  // A path's key is its names' keys joined, so a caller may key a path one folder at a time.
  for (const auto& [folder, file] : std::vector<std::pair<std::string, std::string>>{
           {"\xce\x9f\xce\xa3", "\xce\xa3x"}, {"A. ", "b"}, {"\xc4\xb0", "\xe2\x84\xaa"}}) {
    EXPECT_EQ(path_key(folder + "\\" + file), path_key(folder) + "\\" + path_key(file)) << folder;
  }
}

// The install list's two names, as Windows compares names, and a folder so named with what it
// holds; names that only begin like them, or hold them deeper down, are the application's own.
TEST(ReservedInstallNames, AreTheListsNamesAndWhatLiesUnderThem) {
  const std::pair<const char*, bool> cases[] = {
      {".vantolex-install-list", true},
      {".vantolex-install-list.new", true},
      {".VANTOLEX-Install-List", true},
      {".vantolex-install-list.NEW. ", true},
      {".vantolex-install-list\\x.txt", true},
      {".vantolex-install-list.new\\deep\\x", true},
      {".vantolex-install-list.old", false},
      {".vantolex-install-lis", false},
      {".vantolex-install-list.new.vantolex-aside-1", false},
      {"x.vantolex-install-list", false},
      {"sub\\.vantolex-install-list", false},
      {"vantolex-install-list", false},
  };
  for (const auto& [relative, reserved] : cases) {
    EXPECT_EQ(is_reserved_install_name(relative), reserved) << relative;
  }
}

TEST(WindowsNames, RefusesWhatWindowsCannotHold) {
  struct Case {
    std::string name;
    std::string problem;  // empty: fine
  };
  const Case cases[] = {
      {"app.exe", ""},
      {"file with spaces.txt", ""},
      {".hidden", ""},
      {"CONSOLE", ""},
      {"COM10", ""},
      {"COM\xc2\xb9\xc2\xb9", ""},
      {"CONIN", ""},
      {"CON$", ""},
      {"LPT", ""},
      {"xcon", ""},
      {"con_", ""},
      {"\xc3\xbcnic\xc3\xb6"
       "de",
       ""},
      {"a<b", "the name holds '<', which Windows does not allow in names"},
      {"a>b", "the name holds '>', which Windows does not allow in names"},
      {"a:b", "the name holds ':', which Windows does not allow in names"},
      {"a\"b", "the name holds '\"', which Windows does not allow in names"},
      {"a\\b", "the name holds '\\', which Windows does not allow in names"},
      {"a|b", "the name holds '|', which Windows does not allow in names"},
      {"a?b", "the name holds '?', which Windows does not allow in names"},
      {"a*b", "the name holds '*', which Windows does not allow in names"},
      {"tab\there", "the name holds a control character, which Windows does not allow"},
      {"new\nline", "the name holds a control character, which Windows does not allow"},
      {"trailing.", "the name ends in a dot, which Windows drops"},
      {"trailing ", "the name ends in a space, which Windows drops"},
      {"CON", "the name is the device name CON, which Windows reserves"},
      {"con", "the name is the device name CON, which Windows reserves"},
      {"prn.txt", "the name is the device name PRN, which Windows reserves"},
      {"Aux.tar.gz", "the name is the device name AUX, which Windows reserves"},
      {"NUL.", "the name ends in a dot, which Windows drops"},
      {"nul.log", "the name is the device name NUL, which Windows reserves"},
      {"COM1", "the name is the device name COM1, which Windows reserves"},
      {"com9.dat", "the name is the device name COM9, which Windows reserves"},
      {"LPT1", "the name is the device name LPT1, which Windows reserves"},
      {"lpt9.x", "the name is the device name LPT9, which Windows reserves"},
      {"COM0", "the name is the device name COM0, which Windows reserves"},
      {"lpt0.txt", "the name is the device name LPT0, which Windows reserves"},
      {"COM\xc2\xb9", "the name is the device name COM\xc2\xb9, which Windows reserves"},
      {"LPT\xc2\xb2.txt", "the name is the device name LPT\xc2\xb2, which Windows reserves"},
      {"com\xc2\xb3.dat", "the name is the device name COM\xc2\xb3, which Windows reserves"},
      {"CONIN$", "the name is the device name CONIN$, which Windows reserves"},
      {"conout$.txt", "the name is the device name CONOUT$, which Windows reserves"},
      {"CON .txt", "the name is the device name CON, which Windows reserves"},
      {"nul  .a.b", "the name is the device name NUL, which Windows reserves"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_name_problem(c.name), c.problem) << c.name;
}

}  // namespace
