#include "shared/split_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Elements = std::vector<std::u16string>;

struct SplitCase {
  const char* what;
  std::u16string line;
  Elements want;
};

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  const std::vector<SplitCase> cases = {
      {"bare name", u"prog", {u"prog"}},
      {"quoted path with spaces",
       u"\"C:\\Program Files\\app.exe\" a b",
       {u"C:\\Program Files\\app.exe", u"a", u"b"}},
      {"element 0: backslashes are literal, quotes only toggle",
       u"C:\\dir\\\"x y\"\\z.exe q",
       {u"C:\\dir\\x y\\z.exe", u"q"}},
      {"element 0: backslash before a quote is no escape", u"a\\\"b c", {u"a\\b c"}},
      {"element 0: unclosed quote runs to the end", u"\"prog a b", {u"prog a b"}},
      {"element 0: quoted stretch joins the next text", u"\"p q\"r s", {u"p qr", u"s"}},
      {"leading space gives an empty element 0", u" leading", {u"", u"leading"}},
      {"leading tab gives an empty element 0", u"\tx", {u"", u"x"}},
      {"tabs separate", u"p\ta\t\tb", {u"p", u"a", u"b"}},
      {"trailing blanks add nothing", u"p a  \t ", {u"p", u"a"}},
      {"trailing blank after element 0 adds nothing", u"p  ", {u"p"}},
      {"three backslashes and a quote", u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {"one backslash and a quote", u"p \\\"", {u"p", u"\""}},
      {"two backslashes and a quote switch quotes on",
       u"p a\\\\\"b c\" d",
       {u"p", u"a\\b c", u"d"}},
      {"four backslashes and a quote", u"p a\\\\\\\\\"b\"", {u"p", u"a\\\\b"}},
      {"backslashes before other text are kept", u"p a\\\\b \\x\\", {u"p", u"a\\\\b", u"\\x\\"}},
      {"lone trailing backslash", u"p \\", {u"p", u"\\"}},
      {"doubled quote inside quotes", u"p \"a\"\"b\" c", {u"p", u"a\"b", u"c"}},
      {"doubled quote inside quotes at the end", u"p \"a\"\"b", {u"p", u"a\"b"}},
      {"doubled quote keeps the stretch going", u"p a\"b\"\" c d\"", {u"p", u"ab\" c d"}},
      {"quadruple quote", u"p \"\"\"\"", {u"p", u"\""}},
      {"triple quote then text", u"p \"\"\" x", {u"p", u"\" x"}},
      {"closing quote then text", u"p \"a b\"c d", {u"p", u"a bc", u"d"}},
      {"empty quoted pair between spaces", u"p \"\" x", {u"p", u"", u"x"}},
      {"two empty quoted pairs", u"p \"\" \"\"", {u"p", u"", u""}},
      {"empty quoted pair at the end", u"p a \"\"", {u"p", u"a", u""}},
      {"lone quote at the end", u"p a \"", {u"p", u"a", u""}},
      {"empty pair then trailing blanks", u"p \"\"  ", {u"p", u""}},
      {"unclosed quote keeps blanks", u"p \"a b  ", {u"p", u"a b  "}},
      {"quotes join adjacent text", u"p a\"\"b", {u"p", u"ab"}},
      {"unpaired surrogate passes through", u"p \xD800x", {u"p", u"\xD800x"}},
  };
  for (const SplitCase& c : cases)
    EXPECT_EQ(split_command_line(c.line.c_str(), u"C:\\module.exe"), c.want) << c.what;
}

TEST(SplitCommandLine, AbsentOrEmptyGivesTheModulePath) {
  EXPECT_EQ(split_command_line(nullptr, u"C:\\x\\Setup-Install.exe"),
            Elements{u"C:\\x\\Setup-Install.exe"});
  EXPECT_EQ(split_command_line(u"", u"C:\\x\\a.exe"), Elements{u"C:\\x\\a.exe"});
  EXPECT_EQ(split_command_line(u"", u""), Elements{u""});
  // Only an empty line: a blank line is an empty element 0, not the module path.
  EXPECT_EQ(split_command_line(u" ", u"C:\\x\\a.exe"), Elements{u""});
}

}  // namespace
