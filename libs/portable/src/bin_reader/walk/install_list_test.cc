#include "bin_reader/walk/install_list.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Failures show a list as its text.
void PrintTo(const InstallList& list, std::ostream* out) { *out << write_install_list(list); }
void PrintTo(const InstallListEntry& f, std::ostream* out) {
  *out << (f.writing ? "writing " : "file ") << std::string(f.digest.data(), f.digest.size()) << " "
       << f.name;
}

namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A digest of 32 hex digits made of one digit, so that a test reads which content is meant.
HexDigest digest(char digit) {
  HexDigest d;
  d.fill(digit);
  return d;
}

std::string digits(char digit) { return std::string(32, digit); }

// Entries whose digests live as long as the payload.
struct Payload {
  std::deque<std::string> digests;
  std::vector<BinEntry> entries;

  Payload(std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [name, digits] : files) add(name, digits);
  }
  Payload(const Payload&) = delete;
  void add(std::string name, std::string digits) {
    digests.push_back(std::move(digits));
    BinEntry e;
    e.name = std::move(name);
    e.md5 = bytes_of(digests.back());
    entries.push_back(e);
  }
};

TEST(InstallList, IsWrittenAsItsLinesAndReadBack) {
  const InstallList list = {"app.exe",
                            {{"app.exe", digest('1')},
                             {"plugins\\b c.dll", digest('a'), true},
                             {"\xc3\xa9t\xc3\xa9\\ x", digest('f')}},
                            {"", "old\\plugins"}};
  const std::string text = write_install_list(list);
  EXPECT_EQ(text,
            "vantolex install list 1\n"
            "exe app.exe\n"
            "file " +
                digits('1') +
                " app.exe\n"
                "writing " +
                digits('a') +
                " plugins\\b c.dll\n"
                "file " +
                digits('f') +
                " \xc3\xa9t\xc3\xa9\\ x\n"
                "aside .\n"
                "aside old\\plugins\n"
                "end\n");
  InstallList read;
  ASSERT_TRUE(parse_install_list(bytes_of(text), &read));
  EXPECT_EQ(read, list);

  const InstallList bare = {"bin\\tool.exe", {}, {}};
  ASSERT_TRUE(parse_install_list(bytes_of(write_install_list(bare)), &read));
  EXPECT_EQ(read, bare);
}

// One case per check, each a good list with one thing wrong; the good list itself reads.
TEST(InstallList, ADamagedListIsNone) {
  const std::string head = "vantolex install list 1\nexe app.exe\n";
  const std::string file = "file " + digits('1') + " app.exe\n";
  const std::string good = head + file + "aside data\nend\n";
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"another version", "vantolex install list 2\nexe app.exe\nend\n"},
      {"header in other letters", "Vantolex install list 1\nexe app.exe\nend\n"},
      {"no exe", "vantolex install list 1\n" + file + "end\n"},
      {"an empty exe", "vantolex install list 1\nexe \nend\n"},
      {"an exe outside", "vantolex install list 1\nexe ..\\app.exe\nend\n"},
      {"cut after the header", "vantolex install list 1\n"},
      {"cut in a line", head + file.substr(0, 20)},
      {"cut before end", head + file},
      {"end without its line end", head + file + "end"},
      {"something after end", good + "file " + digits('2') + " x\n"},
      {"an empty line after end", good + "\n"},
      {"an empty line", head + "\n" + file + "end\n"},
      {"an unknown line", head + file + "link x\nend\n"},
      {"a writing line without its digest", head + "writing app.exe\nend\n"},
      {"a writing line after an aside", head + "aside data\nwriting " + digits('1') + " x\nend\n"},
      {"a file twice, once as writing", head + file + "writing " + digits('1') + " app.exe\nend\n"},
      {"a file after an aside", head + "aside data\n" + file + "end\n"},
      {"a second exe", head + "exe other.exe\n" + file + "end\n"},
      {"CRLF line ends", "vantolex install list 1\r\nexe app.exe\r\nend\r\n"},
      {"a CR in a name", head + "file " + digits('1') + " a\rb\nend\n"},
      {"not UTF-8", head + "file " + digits('1') + " caf\xe9\nend\n"},
      {"a digest too short", head + "file " + digits('1').substr(1) + " app.exe\nend\n"},
      {"a digest too long", head + "file " + digits('1') + "1 app.exe\nend\n"},
      {"a digest in capitals", head + "file " + digits('A') + " app.exe\nend\n"},
      {"a digest that is not hex", head + "file " + digits('g') + " app.exe\nend\n"},
      {"no name", head + "file " + digits('1') + "\nend\n"},
      {"an empty name", head + "file " + digits('1') + " \nend\n"},
      {"a name outside", head + "file " + digits('1') + " ..\\x\nend\n"},
      {"a name that climbs back", head + "file " + digits('1') + " a\\..\\x\nend\n"},
      {"a name with a slash", head + "file " + digits('1') + " a/x\nend\n"},
      {"a name with a trailing dot", head + "file " + digits('1') + " x.\nend\n"},
      {"an absolute name", head + "file " + digits('1') + " C:\\x\nend\n"},
      {"a device name", head + "file " + digits('1') + " sub\\nul.txt\nend\n"},
      {"the list's own name", head + "file " + digits('1') + " .vantolex-install-list\nend\n"},
      {"its temporary name", head + "file " + digits('1') + " .VANTOLEX-install-list.new\nend\n"},
      {"two files of one key", head + file + "file " + digits('2') + " APP.EXE\nend\n"},
      {"an aside folder outside", head + "aside ..\nend\n"},
      {"an empty aside folder", head + "aside \nend\n"},
      {"an aside folder of the list's name", head + "aside .vantolex-install-list\nend\n"},
      {"two aside folders of one key", head + "aside data\naside DATA\nend\n"},
      {"the install folder twice", head + "aside .\naside .\nend\n"},
  };
  InstallList read;
  ASSERT_TRUE(parse_install_list(bytes_of(good), &read));
  for (const auto& [what, text] : cases) {
    InstallList untouched = {"x.exe", {}, {}};
    EXPECT_FALSE(parse_install_list(bytes_of(text), &untouched)) << what;
    EXPECT_EQ(untouched.exe, "x.exe") << what;
  }
}

// A list of exactly MAX_INSTALL_LIST_SIZE bytes reads; one byte more does not.
TEST(InstallList, ReadsUpToItsBound) {
  const std::string head = "vantolex install list 1\nexe app.exe\nfile " + digits('1') + " ";
  const std::string tail = "\nend\n";
  std::string text =
      head + std::string(MAX_INSTALL_LIST_SIZE - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(text.size(), MAX_INSTALL_LIST_SIZE);
  InstallList read;
  EXPECT_TRUE(parse_install_list(bytes_of(text), &read));
  text.insert(head.size(), "x");
  EXPECT_FALSE(parse_install_list(bytes_of(text), &read));
}

TEST(InstallList, IsKeptOnlyWhereItCanDescribeThePayload) {
  struct Case {
    const char* what;
    Payload payload;
    std::string exe = ".\\app.exe";
    bool record = true, keep_old_files = false;
    bool kept;
  };
  const std::string d = digits('1');
  const Case cases[] = {
      {.what = "a pack", .payload = {{".\\app.exe", d}, {".\\lib\\x.dll", d}}, .kept = true},
      {.what = "no settings record",
       .payload = {{".\\app.exe", d}},
       .record = false,
       .kept = false},
      {.what = "old files kept",
       .payload = {{".\\app.exe", d}},
       .keep_old_files = true,
       .kept = false},
      {.what = "the list's name",
       .payload = {{".\\app.exe", d}, {".\\.vantolex-install-list", d}},
       .kept = false},
      {.what = "its temporary name, as Windows compares names",
       .payload = {{".\\app.exe", d}, {".\\.Vantolex-Install-List.new.", d}},
       .kept = false},
      {.what = "a folder of the list's name",
       .payload = {{".\\app.exe", d}, {".\\.vantolex-install-list\\x", d}},
       .kept = false},
      {.what = "a name outside the folder",
       .payload = {{".\\app.exe", d}, {".\\..\\x.dll", d}},
       .kept = false},
      {.what = "a name with a line end",
       .payload = {{".\\app.exe", d}, {".\\a\nb", d}},
       .kept = false},
      {.what = "a name with a carriage return",
       .payload = {{".\\app.exe", d}, {".\\a\rb", d}},
       .kept = false},
      {.what = "a digest in capitals", .payload = {{".\\app.exe", digits('A')}}, .kept = false},
      {.what = "a digest too short", .payload = {{".\\app.exe", d.substr(1)}}, .kept = false},
      {.what = "an exe outside the folder",
       .payload = {{".\\app.exe", d}},
       .exe = "..\\app.exe",
       .kept = false},
      {.what = "an exe of the list's name",
       .payload = {{".\\app.exe", d}},
       .exe = ".\\.vantolex-install-list",
       .kept = false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(install_list_kept(c.payload.entries, c.exe, c.record, c.keep_old_files), c.kept)
        << c.what;
  }
}

// A payload whose list would take more than half the bound keeps none, so that its first write,
// with an old list's names beside its own, has room.
TEST(InstallList, IsNotKeptForAPayloadOfMoreThanHalfTheBound) {
  const std::string d = digits('1');
  Payload small({{".\\app.exe", d}}), large({{".\\app.exe", d}});
  const std::string name(MAX_INSTALL_LIST_SIZE / 2, 'x');
  small.add(".\\" + name.substr(0, name.size() - 200), d);
  large.add(".\\" + name, d);
  EXPECT_TRUE(install_list_kept(small.entries, ".\\app.exe", true, false));
  EXPECT_FALSE(install_list_kept(large.entries, ".\\app.exe", true, false));
}

InstallList list_of(std::string exe, std::vector<InstallListEntry> files,
                    std::vector<std::string> aside = {}) {
  return {std::move(exe), std::move(files), std::move(aside)};
}

// A payload file as the first write lists it before the walk has written it.
InstallListEntry writing(std::string name, char digit) {
  return {std::move(name), digest(digit), true};
}

TEST(InstallListPlan, OfAStart) {
  const std::string d1 = digits('1'), d2 = digits('2'), d3 = digits('3');
  struct Case {
    const char* what;
    std::optional<InstallList> old;
    Payload payload;
    std::optional<InstallList> first_write;
    std::vector<InstallListEntry> stale;
    std::vector<std::string> stale_folders;
    std::vector<InstallListEntry> in_the_way;
    std::vector<std::string> in_the_way_folders;
    bool final_write;
  };
  const Case cases[] = {
      {"no list: the payload's files listed as being written, then as written",
       std::nullopt,
       {{".\\app.exe", d1}, {".\\plugins\\a.txt", d2}},
       list_of("app.exe", {writing("app.exe", '1'), writing("plugins\\a.txt", '2')}),
       {},
       {},
       {},
       {},
       true},
      {"unchanged: nothing written",
       list_of("app.exe", {{"app.exe", digest('1')}, {"plugins\\a.txt", digest('2')}}),
       {{".\\app.exe", d1}, {".\\plugins\\a.txt", d2}},
       std::nullopt,
       {},
       {},
       {},
       {},
       false},
      {"a changed file: being written with its new digest",
       list_of("app.exe", {{"app.exe", digest('1')}, {"plugins\\a.txt", digest('2')}}),
       {{".\\app.exe", d1}, {".\\plugins\\a.txt", d3}},
       list_of("app.exe", {{"app.exe", digest('1')}, writing("plugins\\a.txt", '3')}),
       {},
       {},
       {},
       {},
       true},
      {"a start killed before its final write: its files are still being written",
       list_of("app.exe", {{"app.exe", digest('1')}, writing("plugins\\a.txt", '2')}),
       {{".\\app.exe", d1}, {".\\plugins\\a.txt", d2}},
       std::nullopt,
       {},
       {},
       {},
       {},
       true},
      {"a removed file: the old list names it already, its folder stays",
       list_of("app.exe", {{"app.exe", digest('1')},
                           {"plugins\\a.txt", digest('2')},
                           {"plugins\\b.dll", digest('3')}}),
       {{".\\app.exe", d1}, {".\\plugins\\a.txt", d2}},
       std::nullopt,
       {{"plugins\\b.dll", digest('3')}},
       {},
       {},
       {},
       true},
      {"a removed folder tree: its folders deepest first",
       list_of("app.exe", {{"app.exe", digest('1')},
                           {"old\\a.txt", digest('2')},
                           {"old\\deep\\er\\b.txt", digest('3')},
                           writing("old\\deep\\c.txt", '3'),
                           {"keep\\sub\\d.txt", digest('3')}}),
       {{".\\app.exe", d1}, {".\\keep\\e.txt", d2}},
       list_of("app.exe", {{"app.exe", digest('1')},
                           writing("keep\\e.txt", '2'),
                           {"old\\a.txt", digest('2')},
                           {"old\\deep\\er\\b.txt", digest('3')},
                           writing("old\\deep\\c.txt", '3'),
                           {"keep\\sub\\d.txt", digest('3')}}),
       {{"old\\a.txt", digest('2')},
        {"old\\deep\\er\\b.txt", digest('3')},
        writing("old\\deep\\c.txt", '3'),
        {"keep\\sub\\d.txt", digest('3')}},
       {"old\\deep\\er", "old\\deep", "keep\\sub", "old"},
       {},
       {},
       true},
      {"a rename in letter case alone removes nothing",
       list_of("app.exe", {{"app.exe", digest('1')}, {"Plugins\\B.dll", digest('2')}}),
       {{".\\app.exe", d1}, {".\\plugins\\b.dll.", d2}},
       list_of("app.exe", {{"app.exe", digest('1')}, {"plugins\\b.dll", digest('2')}}),
       {},
       {},
       {},
       {},
       false},
      {"two names of one file: listed once, first name, last digest",
       std::nullopt,
       {{".\\app.exe", d1}, {".\\Data\\x.txt", d2}, {".\\data\\X.TXT ", d3}},
       list_of("app.exe", {writing("app.exe", '1'), writing("Data\\x.txt", '3')}),
       {},
       {},
       {},
       {},
       true},
      {"another main executable: the payload's list, nothing removed",
       list_of("other.exe", {{"other.exe", digest('1')}, {"plugins\\b.dll", digest('3')}}),
       {{".\\app.exe", d1}},
       list_of("app.exe", {writing("app.exe", '1')}),
       {},
       {},
       {},
       {},
       true},
      {"the main executable in other letters is the same",
       list_of("App.exe", {{"App.exe", digest('1')}, {"b.dll", digest('3')}}),
       {{".\\app.exe", d1}},
       list_of("app.exe", {{"app.exe", digest('1')}, {"b.dll", digest('3')}}),
       {{"b.dll", digest('3')}},
       {},
       {},
       {},
       true},
      {"a name the payload has again: its file is the payload's",
       list_of("app.exe", {{"app.exe", digest('1')}, {"plugins\\b.dll", digest('3')}}, {"x"}),
       {{".\\app.exe", d1}, {".\\plugins\\b.dll", d2}},
       list_of("app.exe", {{"app.exe", digest('1')}, writing("plugins\\b.dll", '2')}, {"x"}),
       {},
       {"x"},
       {},
       {},
       true},
      {"an aside folder stays listed until the final write; a payload folder is not one",
       list_of("app.exe", {{"app.exe", digest('1')}}, {"gone\\sub", "lib"}),
       {{".\\app.exe", d1}, {".\\LIB\\x.dll", d2}},
       list_of("app.exe", {{"app.exe", digest('1')}, writing("LIB\\x.dll", '2')}, {"gone\\sub"}),
       {},
       {"gone\\sub", "gone"},
       {},
       {},
       true},
      {"an unchanged payload with an aside folder left: nothing written before the walk",
       list_of("app.exe", {{"app.exe", digest('1')}}, {"gone"}),
       {{".\\app.exe", d1}},
       std::nullopt,
       {},
       {"gone"},
       {},
       {},
       true},
      {"a file that became a folder: the file is in the way",
       list_of("app.exe", {{"app.exe", digest('1')}, {"plugins", digest('2')}}),
       {{".\\app.exe", d1}, {".\\plugins\\a.txt", d2}},
       list_of(
           "app.exe",
           {{"app.exe", digest('1')}, writing("plugins\\a.txt", '2'), {"plugins", digest('2')}}),
       {},
       {},
       {{"plugins", digest('2')}},
       {},
       true},
      {"a folder that became a file: its files and folders are in the way",
       list_of("app.exe",
               {{"app.exe", digest('1')},
                {"lib\\a.dll", digest('2')},
                {"LIB\\x\\b.dll", digest('3')},
                {"other\\c.dll", digest('3')}},
               {"lib\\y"}),
       {{".\\app.exe", d1}, {".\\Lib", d2}},
       list_of("app.exe",
               {{"app.exe", digest('1')},
                writing("Lib", '2'),
                {"lib\\a.dll", digest('2')},
                {"LIB\\x\\b.dll", digest('3')},
                {"other\\c.dll", digest('3')}},
               {"lib\\y"}),
       {{"other\\c.dll", digest('3')}},
       {"other"},
       {{"lib\\a.dll", digest('2')}, {"LIB\\x\\b.dll", digest('3')}},
       {"LIB\\x", "lib"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const InstallListPlan plan = plan_install_list(c.old, c.payload.entries, ".\\app.exe");
    EXPECT_EQ(plan.first_write, c.first_write);
    EXPECT_EQ(plan.stale, c.stale);
    EXPECT_EQ(plan.stale_folders, c.stale_folders);
    EXPECT_EQ(plan.in_the_way, c.in_the_way);
    EXPECT_EQ(plan.in_the_way_folders, c.in_the_way_folders);
    EXPECT_EQ(plan.final_write, c.final_write);
    // Without a final write, what stands is the payload's list.
    if (!c.final_write) {
      EXPECT_EQ(standing_install_list(c.old, plan), plan.payload_list);
    }
    // What is written reads back as it is.
    const InstallList& standing = standing_install_list(c.old, plan);
    InstallList read;
    ASSERT_TRUE(parse_install_list(bytes_of(write_install_list(standing)), &read));
    EXPECT_EQ(read, standing);
  }
}

// The unchanged payload's text is the list a start that ran through leaves; with two names of
// one file it is not (that payload's list names the file once), so such a start plans.
TEST(InstallListPlan, TheTextOfAnUnchangedPayloadsList) {
  const Payload payload({{".\\app.exe", digits('1')}, {".\\plugins\\a b.txt.", digits('2')}});
  const InstallListPlan plan = plan_install_list(std::nullopt, payload.entries, ".\\app.exe");
  EXPECT_EQ(payload_install_list_text(payload.entries, ".\\app.exe"),
            write_install_list(final_install_list(plan, {}, {})));
  const Payload twice(
      {{".\\app.exe", digits('1')}, {".\\a.txt", digits('2')}, {".\\A.TXT", digits('2')}});
  const InstallListPlan twice_plan = plan_install_list(std::nullopt, twice.entries, ".\\app.exe");
  EXPECT_NE(payload_install_list_text(twice.entries, ".\\app.exe"),
            write_install_list(final_install_list(twice_plan, {}, {})));
}

// A start killed after the first write finishes the removal at the next: the first write, read
// as the old list, plans the same removals, and the final list after them plans none.
TEST(InstallListPlan, AStartKilledAfterTheFirstWriteIsFinishedByTheNext) {
  const std::string d1 = digits('1'), d2 = digits('2');
  const InstallList v1 = list_of("app.exe", {{"app.exe", digest('1')},
                                             {"plugins\\a.txt", digest('2')},
                                             {"plugins\\b.dll", digest('3')},
                                             {"extra\\c.txt", digest('4')}});
  const Payload v2({{".\\app.exe", d1}, {".\\plugins\\a.txt", d2}, {".\\new.txt", d2}});
  const InstallListPlan first = plan_install_list(v1, v2.entries, ".\\app.exe");
  ASSERT_TRUE(first.first_write.has_value());
  const InstallListPlan again = plan_install_list(*first.first_write, v2.entries, ".\\app.exe");
  EXPECT_FALSE(again.first_write.has_value());
  EXPECT_EQ(again.stale, first.stale);
  EXPECT_EQ(again.stale_folders, first.stale_folders);
  EXPECT_TRUE(again.final_write);

  const InstallList done = final_install_list(again, {}, {});
  EXPECT_EQ(done, again.payload_list);
  const InstallListPlan after = plan_install_list(done, v2.entries, ".\\app.exe");
  EXPECT_FALSE(after.first_write.has_value());
  EXPECT_TRUE(after.stale.empty());
  EXPECT_FALSE(after.final_write);
}

// The final list keeps what the caller says is still the Launcher's, each once and none of the
// payload's, and the aside folders outside the payload's folders.
TEST(InstallListPlan, TheFinalListKeepsWhatCouldNotBeRemoved) {
  const Payload payload({{".\\app.exe", digits('1')}, {".\\lib\\x.dll", digits('2')}});
  const InstallListPlan plan = plan_install_list(
      list_of("app.exe",
              {{"app.exe", digest('1')}, {"a.dll", digest('3')}, {"b.dll", digest('4')}}),
      payload.entries, ".\\app.exe");
  const InstallList final = final_install_list(
      plan, {{"b.dll", digest('4')}, {"B.DLL", digest('4')}, {"LIB\\X.dll", digest('2')}},
      {"", "gone", "GONE", "Lib"});
  EXPECT_EQ(final,
            list_of("app.exe",
                    {{"app.exe", digest('1')}, {"lib\\x.dll", digest('2')}, {"b.dll", digest('4')}},
                    {"gone"}));
  // The install folder is an aside folder only when no payload file lies at its top.
  const Payload deep({{".\\bin\\app.exe", digits('1')}});
  const InstallListPlan deep_plan =
      plan_install_list(std::nullopt, deep.entries, ".\\bin\\app.exe");
  EXPECT_EQ(final_install_list(deep_plan, {}, {""}).aside_folders, std::vector<std::string>{""});
}

// The old names beyond the bound are left out of a list, never the payload's own: their files
// stay, as unlisted files do.
TEST(InstallListPlan, AListNeverGrowsPastItsBound) {
  const std::string d = digits('1');
  const Payload payload(
      {{".\\app.exe", d}, {".\\" + std::string(MAX_INSTALL_LIST_SIZE / 2 - 200, 'p'), d}});
  const std::string big(MAX_INSTALL_LIST_SIZE / 2, 'o');
  const InstallList old = list_of(
      "app.exe", {{"app.exe", digest('1')}, {"small.txt", digest('2')}, {big, digest('3')}});
  const InstallListPlan plan = plan_install_list(old, payload.entries, ".\\app.exe");
  ASSERT_TRUE(plan.first_write.has_value());
  ASSERT_EQ(plan.first_write->files.size(), 3u);
  EXPECT_EQ(plan.first_write->files[2].name, "small.txt");
  EXPECT_LE(write_install_list(*plan.first_write).size(), MAX_INSTALL_LIST_SIZE);
  // Both are still the old list's, and so removed if unchanged.
  EXPECT_EQ(plan.stale.size(), 2u);
}

}  // namespace
