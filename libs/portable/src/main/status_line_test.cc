#include "main/status_line.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusLine, ShowsTheShareAndTheSizes) {
  struct Case {
    uint64_t handled, total;
    std::u16string line;
  };
  const Case cases[] = {
      {61000000, 142000000, u"Unpacking Tool: 42 % (61 of 142 MB)"},
      {0, 142000000, u"Unpacking Tool: 0 % (0 of 142 MB)"},
      // Rounded to the nearest million, the share cut down: 99 % until the last byte.
      {141999999, 142000000, u"Unpacking Tool: 99 % (142 of 142 MB)"},
      {142000000, 142000000, u"Unpacking Tool: 100 % (142 of 142 MB)"},
      // Content counted twice (a file written after a worker's read) never shows more.
      {150000000, 142000000, u"Unpacking Tool: 100 % (142 of 142 MB)"},
      // Under 10 MB a tenth, so that a small payload's line moves.
      {450000, 1200000, u"Unpacking Tool: 37 % (0.5 of 1.2 MB)"},
      {9949999, 9999999, u"Unpacking Tool: 99 % (9.9 of 10.0 MB)"},
      {10000000, 10000000, u"Unpacking Tool: 100 % (10 of 10 MB)"},
      {0, 0, u"Unpacking Tool: 100 % (0.0 of 0.0 MB)"},
      // A payload near the section's limit: no overflow.
      {4000000000, 4294967295, u"Unpacking Tool: 93 % (4000 of 4295 MB)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unpacking_line(u"Tool", c.handled, c.total), c.line) << c.handled << " " << c.total;
  }
  EXPECT_EQ(waiting_line(u"Tool"), u"Waiting for another start of Tool");
}

TEST(StatusLine, NamesTheDisplayNameElseTheInstallFoldersLastName) {
  LauncherSettings s;
  s.install_folder = "Example Co\\Tool";
  EXPECT_EQ(status_line_name(s), u"Tool");
  s.install_folder = "Tool";
  EXPECT_EQ(status_line_name(s), u"Tool");
  s.display_name = "Example \xe2\x80\x94 Tool";
  EXPECT_EQ(status_line_name(s), u"Example \u2014 Tool");
}

}  // namespace
