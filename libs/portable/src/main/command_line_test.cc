#include "main/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/fatal.h"
#include "shared/fatal_testing.h"

namespace {

// The empty third element must survive conversion, because the name tests depend on whether there
// are any arguments, not on what they contain.
TEST(ConvertCommandLine, SplitsIntoInvokedNameAndArguments) {
  CommandLine c =
      convert_command_line({u"C:\\d\\\u00e9.exe", u"--silent-install", u"", u"\U0001F600"});
  EXPECT_EQ(c.invoked_name, "C:\\d\\\xC3\xA9.exe");
  // The emoji is a surrogate pair in UTF-16 and must come out as one four-byte sequence. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(c.user_args, (std::vector<std::string>{"--silent-install", "", "\xF0\x9F\x98\x80"}));

  CommandLine only = convert_command_line({u"a.exe"});
  EXPECT_EQ(only.invoked_name, "a.exe");
  EXPECT_TRUE(only.user_args.empty());
}

TEST(ConvertCommandLineDeathTest, UnpairedSurrogateIsAFatalStop) {
  // This style re-executes the test binary for the child instead of continuing from a plain fork,
  // so the child does not depend on threads the parent may have running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string sentence(FAILED_OPERATION_SENTENCE);
  // The literal is broken after the surrogate because a hex escape swallows all hex digits that
  // follow, and the next character, b, is one. The expected line shows the quote and the surrogate
  // both escaped.
  EXPECT_EXIT(convert_command_line({u"p", u"ok",
                                    u"say \"a\xD800"
                                    u"b\""}),
              ended_by_fatal_stop, only_line(sentence + ": \"say \\\"a\\u{d800}b\\\"\""));
  // The first bad element is the one named; element 0 is checked like the others.
  EXPECT_EXIT(convert_command_line({u"C:\\\xDC01.exe", u"\xD800"}), ended_by_fatal_stop,
              only_line(sentence + ": \"C:\\\\\\u{dc01}.exe\""));
}

// One row of the flag table, with the name already in UTF-8. No row expects both `install` and
// `quick_support`, since no name can end with both suffixes.
struct FlagsCase {
  std::string invoked_name;
  std::vector<std::string> args;
  bool install;
  bool quick_support;
  // Expected from derive_silent_install, not from the name tests: true through `install` or
  // through an exactly matching argument.
  bool silent_install;
};

TEST(LaunchFlags, FromInvokedNameAndArguments) {
  const std::vector<FlagsCase> cases = {
      {"C:\\Users\\me\\Downloads\\Setup-Install.EXE", {}, true, false, true},
      {"myinstall.exe", {}, true, false, true},
      {"install.exe", {}, true, false, true},
      {"INSTALL.EXE", {}, true, false, true},
      {"..\\x y\\Install.Exe", {}, true, false, true},
      {"C:\\dl\\Client-QS.exe", {}, false, true, false},
      {"qs.exe", {}, false, true, false},
      {"QS.EXE", {}, false, true, false},
      {"app.exe", {}, false, false, false},
      {"", {}, false, false, false},
      {"s.exe", {}, false, false, false},
      {"stall.exe", {}, false, false, false},
      // Typed without its extension: neither suffix.
      {"C:\\dl\\Setup-Install", {}, false, false, false},
      {"Client-QS", {}, false, false, false},
      {"install.exe.lnk", {}, false, false, false},
      // Any argument at all turns the name tests off, even an empty one.
      {"Setup-Install.EXE", {""}, false, false, false},
      {"Setup-Install.EXE", {"x"}, false, false, false},
      {"Client-QS.exe", {"x"}, false, false, false},
      {"Setup-Install.EXE", {"--silent-install"}, false, false, true},
      {"Client-QS.exe", {"--silent-install"}, false, false, true},
      {"app.exe", {"--silent-install"}, false, false, true},
      {"app.exe", {"a", "--silent-install", "b"}, false, false, true},
      // The argument must match whole, in case, with nothing attached.
      {"app.exe", {"--Silent-Install"}, false, false, false},
      {"app.exe", {"--SILENT-INSTALL"}, false, false, false},
      {"app.exe", {"--silent-install=yes"}, false, false, false},
      {"app.exe", {"--silent-installer"}, false, false, false},
      {"app.exe", {"--silent-instal"}, false, false, false},
      {"app.exe", {" --silent-install"}, false, false, false},
      {"app.exe", {"--silent-install "}, false, false, false},
      {"app.exe", {"-silent-install"}, false, false, false},
      {"app.exe", {"/silent-install"}, false, false, false},
      {"--silent-install", {}, false, false, false},  // the invoked name is not looked at
      // Characters whose lower-case form is longer than themselves. U+0130 becomes i and a
      // combining dot, so "...\u0130NSTALL.EXE" ends in "i\u0307nstall.exe", not the suffix;
      // a simple one-to-one mapping would wrongly set install here.
      {"SETUP\xC4\xB0NSTALL.EXE", {}, false, false, false},
      {"\xC4\xB0\xC4\xB0-install.exe", {}, true, false, true},
      {"\xC4\xB0QS.EXE", {}, false, true, false},
      // Non-ASCII capitals before the suffix are lowered too without disturbing it.
      {"\xC3\x89T\xC3\x89-\xCE\xA3-QS.EXE", {}, false, true, false},
      // KELVIN SIGN (3 bytes) lowers to a 1-byte k: the result is shorter than the name.
      {"\xE2\x84\xAA"
       "install.exe",
       {},
       true,
       false,
       true},
  };
  for (const FlagsCase& c : cases) {
    LaunchFlags flags = derive_launch_flags(c.invoked_name, c.args);
    // Must follow the name tests, because `flags.install` alone is enough to make this true. The
    // caller stores the result itself.
    flags.silent_install = derive_silent_install(flags, c.args);
    std::string what = "name '" + c.invoked_name + "', " + std::to_string(c.args.size()) + " args";
    EXPECT_EQ(flags.install, c.install) << what;
    EXPECT_EQ(flags.quick_support, c.quick_support) << what;
    EXPECT_EQ(flags.silent_install, c.silent_install) << what;
  }
}

// The first name does set `install`, yet the silent flag stays false until the caller fills it in.
// In the second call the argument only causes the early return with default flags; its text is not
// examined there.
TEST(LaunchFlags, DeriveLeavesSilentInstallToPhaseC) {
  EXPECT_FALSE(derive_launch_flags("Setup-Install.exe", {}).silent_install);
  EXPECT_FALSE(derive_launch_flags("a.exe", {"--silent-install"}).silent_install);
}

}  // namespace
