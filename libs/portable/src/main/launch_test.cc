#include "main/launch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shared/split_command_line.h"

namespace {

using Args = std::vector<std::string>;

// EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns void.
// After a refusal the caller still compares whatever was written.
std::u16string quoted(std::u16string_view arg) {
  std::u16string out;
  EXPECT_TRUE(append_quoted_argument(arg, &out));
  return out;
}

// An independent reading of the rules by which the C runtime and CommandLineToArgvW split a
// command line: element 0 (quotes toggle, no escapes) is dropped, the elements after it returned.
std::vector<std::u16string> split_like_the_runtime(std::u16string_view line) {
  size_t i = 0;
  bool in_quotes = false;
  // A blank ends element 0 only outside quotes: in "C:\a b\x.exe" --install the one after a is
  // skipped and the one after the closing quote stops the loop.
  for (; i < line.size(); ++i) {
    if (line[i] == u'"') {
      in_quotes = !in_quotes;
    } else if (!in_quotes && (line[i] == u' ' || line[i] == u'\t')) {
      break;
    }
  }
  while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;

  std::vector<std::u16string> out;
  std::u16string cur;
  // An unclosed quote in element 0 runs to the end of the line; without this reset the check after
  // the loop would then add an empty element.
  in_quotes = false;
  while (i < line.size()) {
    char16_t c = line[i];
    // A whole run of blanks counts as one separator, so blanks at the end of the line add no empty
    // element.
    if (!in_quotes && (c == u' ' || c == u'\t')) {
      out.push_back(cur);
      cur.clear();
      while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
      continue;
    }
    if (c == u'\\') {
      size_t n = 0;
      while (i < line.size() && line[i] == u'\\') ++n, ++i;
      // Backslashes are special only in front of a quote. Three of them and a quote give one
      // backslash and a literal quote; two give one backslash and leave the quote for the next
      // turn, where it opens or closes quoting.
      if (i < line.size() && line[i] == u'"') {
        cur.append(n / 2, u'\\');
        if (n % 2 == 1) {
          cur.push_back(u'"');
          ++i;
        }
      } else {
        cur.append(n, u'\\');
      }
      continue;
    }
    if (c == u'"') {
      if (!in_quotes) {
        in_quotes = true;
      } else if (i + 1 == line.size()) {
        break;  // the state stays on, so a final "" still gives its element
      } else if (line[i + 1] == u'"') {
        // A doubled quote inside quotes is one literal quote and quoting goes on: "a""b" is the
        // single element a"b.
        cur.push_back(u'"');
        ++i;
      } else {
        in_quotes = false;
      }
      ++i;
      continue;
    }
    cur.push_back(c);
    ++i;
  }
  if (!cur.empty() || in_quotes) out.push_back(cur);
  return out;
}

// With both flags off the list must keep its order and content, including an empty string and a
// user's own "--install", which is plain text here.
TEST(ChildArguments, FlagsReplaceTheUserArgumentsOtherwiseTheyPassUnchanged) {
  struct Case {
    bool install, quick_support;
    Args user_args, expected;
  } cases[] = {
      {true, false, {}, {"--install"}},
      {false, true, {}, {"--quick_support"}},
      {false, false, {}, {}},
      {false, false, {""}, {""}},
      {false, false, {"b", "--silent-install", "a"}, {"b", "--silent-install", "a"}},
      {false, false, {"--install", "x y"}, {"--install", "x y"}},
  };
  for (const Case& c : cases) {
    LaunchFlags flags;
    flags.install = c.install;
    flags.quick_support = c.quick_support;
    // Set together with install, yet the first row expects a single "--install": silent_install
    // adds no argument of its own.
    flags.silent_install = c.install;
    EXPECT_EQ(child_arguments(flags, c.user_args), c.expected);
  }
}

TEST(AppendQuotedArgument, RuntimeQuotingEdgeCases) {
  struct Case {
    std::u16string_view arg, expected;
  } cases[] = {
      {u"plain", u"plain"},
      {u"two words", u"\"two words\""},
      {u"tab\there", u"\"tab\there\""},
      {u"", u"\"\""},
      {u"a\"b", u"a\\\"b"},
      {u"C:\\dir\\", u"C:\\dir\\"},
      {u"C:\\my dir\\", u"\"C:\\my dir\\\\\""},
      {u"a\\\\\"b", u"a\\\\\\\\\\\"b"},
      {u"\"", u"\\\""},
      {u"\\", u"\\"},
      {u"a\\b c\\\\", u"\"a\\b c\\\\\\\\\""},
      {u"\"quoted words\"", u"\"\\\"quoted words\\\"\""},
      {u"x\\\\y", u"x\\\\y"},
      {u"\xe9\xd800", u"\xe9\xd800"},  // anything else, unpaired surrogates too, as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.arg), c.expected);
    // What the runtime's parser makes of it is the argument again.
    std::u16string line = u"p ";
    // The p stands in for element 0, which the splitter drops; without it the argument itself
    // would be lost.
    line += quoted(c.arg);
    EXPECT_EQ(split_like_the_runtime(line), std::vector<std::u16string>{std::u16string(c.arg)});
  }
}

// The blank after x is the caller's: the function neither clears the string nor adds a separator.
TEST(AppendQuotedArgument, AppendsToWhatIsThere) {
  std::u16string out = u"x ";
  ASSERT_TRUE(append_quoted_argument(u"a b", &out));
  EXPECT_EQ(out, u"x \"a b\"");
}

TEST(AppendQuotedArgument, NulIsRejected) {
  std::u16string out;
  // The explicit length keeps the NUL inside the view; built from the pointer alone, the view
  // would end at "a" and be accepted.
  EXPECT_FALSE(append_quoted_argument(std::u16string_view(u"a\0b", 3), &out));
  EXPECT_FALSE(append_quoted_argument(std::u16string_view(u"\0", 1), &out));
}

TEST(BuildCommandLine, QuotedPathThenArgumentsThenOneNul) {
  struct Case {
    std::vector<std::u16string> args;
    std::u16string_view expected;
  } cases[] = {
      {{}, u"\"C:\\a b\\vantolex\\.\\vantolex.exe\""},
      {{u"--install"}, u"\"C:\\a b\\vantolex\\.\\vantolex.exe\" --install"},
      {{u"", u"x y", u"a\"b"}, u"\"C:\\a b\\vantolex\\.\\vantolex.exe\" \"\" \"x y\" a\\\"b"},
  };
  for (const Case& c : cases) {
    // Old content must be replaced here, unlike in append_quoted_argument.
    std::u16string out = u"stale";
    ASSERT_TRUE(build_command_line(u"C:\\a b\\vantolex\\.\\vantolex.exe", c.args, &out));
    std::u16string expected(c.expected);
    // The view made from a literal leaves out its terminator, so the one NUL that belongs to the
    // result is added by hand.
    expected.push_back(u'\0');
    EXPECT_EQ(out, expected);
  }
}

TEST(BuildCommandLine, NulInThePathOrAnArgumentIsRejected) {
  std::u16string out;
  // The bad argument comes second, so checking just the first would not pass.
  EXPECT_FALSE(build_command_line(u"C:\\x.exe", {u"ok", std::u16string(u"a\0b", 3)}, &out));
  EXPECT_FALSE(build_command_line(std::u16string_view(u"C:\\x\0.exe", 9), {}, &out));
}

// Arguments built from the units that the quoting treats specially come back unchanged through
// the runtime's rules, however they are combined: by an independent reading of those rules and
// by the Launcher's own splitter.
TEST(BuildCommandLine, RoundTripsThroughTheRuntimeRules) {
  // The backslash is listed twice to be picked twice as often, which makes runs of backslashes
  // before a quote more likely. The last unit is an unpaired surrogate.
  const char16_t alphabet[] = {u'a', u' ', u'\t', u'"', u'\\', u'\\', u'\xe9', u'\xdc00'};
  // The fixed seed makes a failing round repeatable with the same standard library; the
  // distributions may give other values in another one.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> count(0, 4), length(0, 7),
      pick(0, static_cast<int>(std::size(alphabet)) - 1);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::u16string> args(static_cast<size_t>(count(rng)));
    for (std::u16string& arg : args) {
      for (int n = length(rng); n > 0; --n) arg.push_back(alphabet[pick(rng)]);
    }
    std::u16string line;
    ASSERT_TRUE(build_command_line(u"C:\\dir with space\\app.exe", args, &line));
    ASSERT_EQ(line.back(), u'\0');
    // The local splitter takes a NUL for an ordinary unit and would attach it to the last element.
    line.pop_back();
    ASSERT_EQ(split_like_the_runtime(line), args) << "round " << round;
    // The Launcher's own splitter follows the same rules after element 0.
    std::vector<std::u16string> elements = split_command_line(line.c_str(), u"");
    // This splitter keeps element 0, so it is checked with its quotes gone and then removed before
    // the comparison.
    ASSERT_EQ(elements.front(), u"C:\\dir with space\\app.exe");
    elements.erase(elements.begin());
    ASSERT_EQ(elements, args) << "round " << round;
  }
}

TEST(ParseEnvironmentBlock, NamesEndAtTheFirstEqualsAfterTheFirstUnit) {
  // The search for the equals sign starts at the second unit, so =C:=C:\x splits at its second one
  // and ==x has the name "=". The entries noequals and = have none there and are dropped. The
  // literal's own terminator, after the last \0, ends the block.
  const char16_t block[] =
      u"=C:=C:\\x\0"
      u"PATH=C:\\a;C:\\b\0"
      u"noequals\0"
      u"=\0"
      u"EMPTY=\0"
      u"A=b=c\0"
      u"==x\0"
      u"lower=v\0";
  std::vector<EnvVar> vars = parse_environment_block(block);
  struct Expected {
    std::u16string_view name, value;
  } expected[] = {
      {u"=C:", u"C:\\x"}, {u"PATH", u"C:\\a;C:\\b"}, {u"EMPTY", u""}, {u"A", u"b=c"},
      {u"=", u"x"},       {u"lower", u"v"},
  };
  // Fatal, because the loop runs to vars.size() and would read past expected if there were more
  // variables.
  ASSERT_EQ(vars.size(), std::size(expected));
  for (size_t i = 0; i < vars.size(); ++i) {
    EXPECT_EQ(vars[i].name, expected[i].name) << i;
    EXPECT_EQ(vars[i].value, expected[i].value) << i;
  }
}

TEST(ParseEnvironmentBlock, EmptyOrMissingBlockHasNoVariables) {
  EXPECT_TRUE(parse_environment_block(u"\0").empty());
  EXPECT_TRUE(parse_environment_block(nullptr).empty());
}

TEST(SerializeEnvironment, EachVariableNulTerminatedThenOneMoreNul) {
  std::u16string out = u"stale";
  ASSERT_TRUE(serialize_environment({{u"=C:", u"C:\\x"}, {u"b", u""}, {u"Z", u"1=2"}}, &out));
  // 19 units: 9 for the first entry with its NUL, 3 for b=, 6 for Z=1=2, and the closing NUL.
  EXPECT_EQ(out, std::u16string(u"=C:=C:\\x\0b=\0Z=1=2\0\0", 19));
  ASSERT_TRUE(serialize_environment({}, &out));
  // An empty environment is still two NULs, not one.
  EXPECT_EQ(out, std::u16string(u"\0\0", 2));
}

TEST(SerializeEnvironment, RoundTripsThroughTheParser) {
  std::vector<EnvVar> vars = {{u"=D:", u"D:\\"}, {u"Path", u"x;y"}, {u"\xd800", u"\xdfff"}};
  std::u16string block;
  ASSERT_TRUE(serialize_environment(vars, &block));
  std::vector<EnvVar> back = parse_environment_block(block.c_str());
  ASSERT_EQ(back.size(), vars.size());
  for (size_t i = 0; i < vars.size(); ++i) {
    EXPECT_EQ(back[i].name, vars[i].name);
    EXPECT_EQ(back[i].value, vars[i].value);
  }
}

TEST(SerializeEnvironment, NulInANameOrValueIsRejected) {
  std::u16string out;
  EXPECT_FALSE(serialize_environment({{u"A", u"1"}, {std::u16string(u"B\0C", 3), u"2"}}, &out));
  // A NUL at the end of a value would put two in a row and end the block early, hiding the
  // variables after it.
  EXPECT_FALSE(serialize_environment({{u"A", std::u16string(u"1\0", 2)}}, &out));
}

}  // namespace
