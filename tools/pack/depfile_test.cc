#include "pack/depfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each name as the make-rule readers (CMake's DEPFILE reader, Ninja, GNU make) must get it back.
TEST(DepfileText, EscapesWhatTheReadersUnescape) {
  struct Case {
    std::string name, written;
  };
  const Case cases[] = {
      {"/a/plain-name_1.txt", "/a/plain-name_1.txt"},
      {"/a/with space.txt", "/a/with\\ space.txt"},
      {"/a/two  spaces", "/a/two\\ \\ spaces"},
      {"/a/#hash", "/a/\\#hash"},
      {"/a/$dollar$", "/a/$$dollar$$"},
      {"/a/colon: space", "/a/colon:\\ space"},
      // Backslashes stay as they are, but those right before a space are doubled first.
      {"C:\\Program Files\\app.exe", "C:\\Program\\ Files\\app.exe"},
      {"/a/back\\ slash", "/a/back\\\\\\ slash"},
      {"/a/two\\\\ before", "/a/two\\\\\\\\\\ before"},
      {"/a/\\#", "/a/\\\\#"},
      {"/a/%percent%", "/a/%percent%"},
      {"/a/\xc3\xbcml\xc3\xa4ut", "/a/\xc3\xbcml\xc3\xa4ut"},
  };
  for (const Case& c : cases) {
    std::string text, error;
    ASSERT_TRUE(depfile_text("/out/my app.exe", {c.name}, &text, &error)) << error;
    EXPECT_EQ(text, "/out/my\\ app.exe: \\\n  " + c.written + "\n") << c.name;
  }
}

TEST(DepfileText, OneNamePerLineInTheGivenOrder) {
  std::string text, error;
  ASSERT_TRUE(depfile_text("out.exe", {"b", "a", "c"}, &text, &error)) << error;
  EXPECT_EQ(text, "out.exe: \\\n  b \\\n  a \\\n  c\n");
}

TEST(DepfileText, RefusesNamesNoReaderGetsBack) {
  const std::string cases[] = {"/a/line\nend", "/a/tab\there", "/a/cr\r", "/a/trailing\\", ""};
  for (const std::string& name : cases) {
    for (bool as_target : {false, true}) {
      std::string text = "untouched", error;
      EXPECT_FALSE(as_target ? depfile_text(name, {"/a/b"}, &text, &error)
                             : depfile_text("/out.exe", {"/a/b", name}, &text, &error))
          << name;
      EXPECT_TRUE(error.starts_with(name + ": ")) << error;
      EXPECT_EQ(text, "untouched");
    }
  }
}

}  // namespace
