#include "shared/path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct JoinCase {
  std::u16string left;
  std::u16string right;
  std::u16string joined;
};

TEST(JoinPath, FollowsTheOneAppendRule) {
  const JoinCase cases[] = {
      // Relative right sides: one backslash in between, the right text unchanged.
      {u"C:\\Data\\Local", u"vantolex", u"C:\\Data\\Local\\vantolex"},
      {u"C:\\Data\\Local\\vantolex", u".\\data\\x", u"C:\\Data\\Local\\vantolex\\.\\data\\x"},
      {u"C:\\Data\\Local\\vantolex", u"..\\up.txt", u"C:\\Data\\Local\\vantolex\\..\\up.txt"},
      {u"C:\\", u"vantolex", u"C:\\vantolex"},
      {u"C:/dir/", u"a", u"C:/dir/a"},
      {u"C:", u"vantolex", u"C:vantolex"},
      {u"z:", u"a", u"z:a"},
      {u"", u"a\\b", u"a\\b"},
      {u"rel", u"a", u"rel\\a"},
      {u"\\\\server\\share", u"a", u"\\\\server\\share\\a"},
      {u"\\\\?\\C:\\x", u"a", u"\\\\?\\C:\\x\\a"},
      // Only an ASCII letter makes a drive; anything else before ':' is a plain name.
      {u"1:", u"a", u"1:\\a"},
      {u"C:\\x", u"", u"C:\\x\\"},
      // Absolute, drive-relative and prefixed right sides replace the left.
      {u"C:\\x", u"D:\\y", u"D:\\y"},
      {u"C:\\x", u"D:y", u"D:y"},
      {u"C:\\x", u"d:", u"d:"},
      {u"C:\\x", u"\\\\server\\share\\y", u"\\\\server\\share\\y"},
      {u"C:\\x", u"//server/share", u"//server/share"},
      {u"C:\\x", u"\\\\?\\E:\\y", u"\\\\?\\E:\\y"},
      {u"C:\\x", u"\\\\.\\pipe\\p", u"\\\\.\\pipe\\p"},
      // Rooted right sides keep only the left's drive or prefix.
      {u"C:\\Data\\Local", u"\\y", u"C:\\y"},
      {u"C:\\Data\\Local", u"/y", u"C:/y"},
      {u"C:", u"\\y", u"C:\\y"},
      {u"\\\\server\\share\\a\\b", u"\\y", u"\\\\server\\share\\y"},
      {u"\\\\?\\UNC\\server\\share\\a", u"\\y", u"\\\\?\\UNC\\server\\share\\y"},
      {u"\\\\?\\C:\\a", u"\\y", u"\\\\?\\C:\\y"},
      {u"\\\\.\\dev\\a", u"\\y", u"\\\\.\\dev\\y"},
      {u"rel\\a", u"\\y", u"\\y"},
      {u"\\rooted\\a", u"\\y", u"\\y"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(join_path(c.left, c.right), c.joined)
        << std::string(c.left.begin(), c.left.end()) << " + "
        << std::string(c.right.begin(), c.right.end());
  }
}

TEST(JoinPath, KeepsUnpairedSurrogates) {
  const std::u16string left = u"C:\\L\xD800";
  const std::u16string right = u".\\\xDC00x";
  EXPECT_EQ(join_path(left, right), left + u"\\" + right);
}

struct PartsCase {
  std::u16string path;
  std::u16string parent;
  std::u16string name;
};

TEST(PathParts, ParentAndFileName) {
  const PartsCase cases[] = {
      // A top-level entry's parent is the install folder itself.
      {u"C:\\L\\vantolex\\.\\a.txt", u"C:\\L\\vantolex", u"a.txt"},
      {u"C:\\L\\vantolex\\.\\data\\x\\n.txt", u"C:\\L\\vantolex\\.\\data\\x", u"n.txt"},
      {u"C:\\L\\vantolex\\.\\.\\a", u"C:\\L\\vantolex", u"a"},
      {u"C:\\a\\b\\\\", u"C:\\a", u"b"},
      {u"C:\\a\\b\\.", u"C:\\a", u"b"},
      {u"C:\\a/b", u"C:\\a", u"b"},
      {u"C:\\a\\..", u"C:\\a", u""},
      {u"C:\\a", u"C:\\", u"a"},
      {u"C:a", u"C:", u"a"},
      {u"C:\\", u"", u""},
      {u"C:", u"", u""},
      {u"\\\\server\\share\\a", u"\\\\server\\share\\", u"a"},
      {u"\\\\server\\share", u"", u""},
      {u"\\\\?\\C:\\a\\b.exe", u"\\\\?\\C:\\a", u"b.exe"},
      {u"vantolex.exe", u"", u"vantolex.exe"},
      {u".\\a.txt", u"", u"a.txt"},
      {u".", u"", u""},
      {u"", u"", u""},
      // A dot that begins a longer name is a name.
      {u"C:\\a\\.hidden", u"C:\\a", u".hidden"},
      {u"C:\\a.\\b", u"C:\\a.", u"b"},
  };
  for (const PartsCase& c : cases) {
    std::string shown(c.path.begin(), c.path.end());
    EXPECT_EQ(parent_folder(c.path), c.parent) << shown;
    EXPECT_EQ(file_name_of(c.path), c.name) << shown;
  }
}

TEST(ExtendedLengthPath, PrefixFitsTheKindOfPath) {
  struct Case {
    std::u16string_view in, expected;
  } cases[] = {
      {u"C:\\Users\\a\\vantolex\\vantolex.exe", u"\\\\?\\C:\\Users\\a\\vantolex\\vantolex.exe"},
      {u"\\\\server\\share\\x.exe", u"\\\\?\\UNC\\server\\share\\x.exe"},
      {u"\\\\?\\C:\\x.exe", u"\\\\?\\C:\\x.exe"},
      {u"\\\\.\\C:\\x.exe", u"\\\\.\\C:\\x.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(extended_length_path(c.in), c.expected);
}

TEST(PlainPath, DropsOnlyTheExtendedLengthPrefix) {
  struct Case {
    std::u16string in, expected;
  };
  const Case cases[] = {
      {u"\\\\?\\C:\\apps\\tool.exe", u"C:\\apps\\tool.exe"},
      {u"\\\\?\\UNC\\server\\share\\tool.exe", u"\\\\server\\share\\tool.exe"},
      {u"C:\\apps\\tool.exe", u"C:\\apps\\tool.exe"},
      {u"\\\\server\\share\\tool.exe", u"\\\\server\\share\\tool.exe"},
      // A device path is not a prefixed file path: it stays as it is.
      {u"\\\\.\\C:\\tool.exe", u"\\\\.\\C:\\tool.exe"},
      // "UNC" only as the whole component after the prefix.
      {u"\\\\?\\UNCX\\tool.exe", u"UNCX\\tool.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_path(c.in), c.expected);
  EXPECT_EQ(extended_length_path(plain_path(u"\\\\?\\UNC\\s\\x")), u"\\\\?\\UNC\\s\\x");
}

}  // namespace
