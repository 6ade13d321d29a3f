/*
 * Checks the text rules that decide how a folder's files are named and ordered in a payload block.
 * Each test runs a table of literal inputs against one function from pack.h: the name comparison,
 * the Windows name check or the conversion of a user's path. The functions are called with strings
 * alone, so no folder or executable is needed. Messages are compared as whole strings, so
 * rewording one in the packer means changing it here too.
 */
#include "pack/pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Tests neighbours in both directions first, then a real sort, since std::sort needs a strict weak
// ordering and misbehaves without one.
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
    // Starts from the exact reverse, so the sort has to move names to reach the expected list.
    std::vector<std::string> sorted = order;
    std::reverse(sorted.begin(), sorted.end());
    std::sort(sorted.begin(), sorted.end(), record_order_less);
    EXPECT_EQ(sorted, order);
  }
  // A name must not sort before itself; a comparison that answered true for equal names would
  // break std::sort.
  EXPECT_FALSE(record_order_less("same", "same"));
}

// Covers near misses as well as refusals: COM10 has one digit too many and CONIN lacks its dollar
// sign, so both pass.
TEST(WindowsNames, RefusesWhatWindowsCannotHold) {
  struct Case {
    std::string name;
    std::string problem;  // empty: fine
  };
  // Names are UTF-8: \xc2\xb9 is a superscript 1, reserved once after COM but fine when doubled.
  // One literal is split before "de" because a hex escape would otherwise swallow those letters as
  // further digits. "NUL." shows the order of the checks, as the trailing dot is reported before
  // the device name. Device names come back in upper case whatever the input's case.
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

// Both separators are accepted and come out as backslashes behind a single ".\" prefix.
TEST(RecordNames, FromWhatTheUserWrites) {
  struct Case {
    std::string relative;
    std::string name;  // empty: refused
    std::string error;
  };
  // Dot segments are resolved before the result is judged: "bin/../app.exe" stays inside and
  // becomes ".\app.exe", while "bin/../../app.exe" climbs one level too far. "C:app.exe" has no
  // slash after the drive, yet it is refused like an absolute path.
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
    // Fresh strings for each case, so text left by an earlier case cannot satisfy a later one.
    std::string name, error;
    EXPECT_EQ(record_name_of(c.relative, &name, &error), !c.name.empty()) << c.relative;
    // The error is compared only for refusals and the name only for successes; the other string is
    // left unchecked.
    if (c.name.empty()) {
      EXPECT_EQ(error, c.error) << c.relative;
    } else {
      EXPECT_EQ(name, c.name) << c.relative;
    }
  }
}
