// extract, diff and the name checks of list and verify, as users run them: the built
// vantolex-pack on Launchers packed here or made by hand from blocks that the packer would never
// write.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bin_reader/payload/payload_format.h"
#include "bin_reader/payload/solid_format.h"
#include "pack/cli_testing.h"
#include "pack/pe.h"
#include "pack/test_images.h"
#include "shared/md5.h"

namespace fs = std::filesystem;

namespace {

using namespace cli_testing;

// One payload entry as a test wants it stored, sound or deliberately wrong. Both block builders
// take a list of these: make_block compresses each item into a stream of its own, make_solid_block
// joins the contents and compresses them block by block. launcher() then has the tool embed the
// resulting block in the stub, and the tests run commands on the outcome. An empty `digest` or
// `stream` stands for the matching value worked out from `content`, so neither field can ask for a
// stored empty string.
struct Item {
  std::string name;
  std::string content;
  std::string digest = "";  // empty: the content's MD5
  std::string stream = "";  // empty: the content compressed
};

std::string md5_of(const std::string& text) {
  return md5_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The digest an item's record stores.
std::string item_digest(const Item& item) {
  // A digest given by the test goes in unchanged, even when it is not the content's or not
  // lowercase hex. That is how mismatching and malformed records come about.
  return item.digest.empty() ? md5_of(item.content) : item.digest;
}

std::string brotli(const std::string& content) {
  std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 16, '\0');
  // In and out: the encoder reads the room in `out` from `size` and leaves the length it wrote
  // there, which the resize below cuts the buffer to.
  size_t size = out.size();
  // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and so do not
  // compile in a function that returns one. The arguments are quality 5 and a window of 2^18
  // bytes.
  EXPECT_TRUE(BrotliEncoderCompress(5, 18, BROTLI_MODE_GENERIC, content.size(),
                                    reinterpret_cast<const uint8_t*>(content.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A payload block with any names at all, through the packer's own writer.
std::string make_block(const std::vector<Item>& items, const std::string& exe) {
  std::vector<std::string> streams, digests;
  for (const Item& item : items) {
    streams.push_back(item.stream.empty() ? brotli(item.content) : item.stream);
    digests.push_back(item_digest(item));
  }
  // A second pass, after `streams` has stopped growing, since each record points at the bytes of a
  // string in it. Filling both in one loop would leave pointers dangling whenever the vector
  // reallocated, as short strings keep their bytes inside the object that moves.
  std::vector<PayloadRecord> records;
  for (size_t i = 0; i < items.size(); ++i) {
    records.push_back({items[i].name,
                       {reinterpret_cast<const uint8_t*>(streams[i].data()), streams[i].size()},
                       digests[i]});
  }
  const std::vector<uint8_t> block = write_payload(records, exe);
  return {block.begin(), block.end()};
}

// The same as a solid payload block in blocks of the least size, whose streams are the blocks'
// bytes compressed unless `streams` gives the stream of a block. Items' own streams do not count.
std::string make_solid_block(const std::vector<Item>& items, const std::string& exe,
                             const std::map<uint64_t, std::string>& streams = {}) {
  std::string joined;
  std::vector<std::string> digests;
  for (const Item& item : items) {
    // Entries lie end to end with nothing between them, so an entry's place follows from the sizes
    // of those before it. An empty item adds no bytes but still gets its record below.
    joined += item.content;
    digests.push_back(item_digest(item));
  }
  std::vector<SolidEntryRecord> records;
  for (size_t i = 0; i < items.size(); ++i) {
    records.push_back({items[i].name, digests[i], items[i].content.size()});
  }
  std::vector<std::string> compressed;
  // Block b covers the joined bytes from b * SOLID_MIN_BLOCK_SIZE on, and substr shortens the last
  // one to what is left. With 64 KiB blocks, 131,178 joined bytes give two full blocks and a third
  // of 106 bytes. A stream from `streams` replaces only the compressed form; the table still holds
  // the sizes and digests of the real contents, so the damage shows up when decoding and not when
  // parsing.
  for (uint64_t b = 0; b < solid_block_count(joined.size(), SOLID_MIN_BLOCK_SIZE); ++b) {
    const auto given = streams.find(b);
    compressed.push_back(given != streams.end() ? given->second
                                                : brotli(joined.substr(b * SOLID_MIN_BLOCK_SIZE,
                                                                       SOLID_MIN_BLOCK_SIZE)));
  }
  // Views into `compressed`, taken once it is complete; it has to live until write_solid_payload
  // has copied the bytes into the returned block.
  std::vector<std::span<const uint8_t>> spans;
  for (const std::string& c : compressed) {
    spans.push_back({reinterpret_cast<const uint8_t*>(c.data()), c.size()});
  }
  const std::vector<uint8_t> block = write_solid_payload(SOLID_MIN_BLOCK_SIZE, records, spans, exe);
  return {block.begin(), block.end()};
}

// Each line of `text` before its "executable: " line without the first column, the compressed
// size, which only the per-file kind has.
std::string rows_without_compressed(const std::string& text) {
  std::string rows;
  // The number 12 does two jobs here: it is the length of "executable: " and also the width of the
  // first column, ten characters and two spaces. The text must have its lines ended by newlines,
  // because `end` is the position after the next one. The heading loses its first column just as
  // the rows do.
  for (size_t at = 0; at < text.size() && text.compare(at, 12, "executable: ") != 0;) {
    const size_t end = text.find('\n', at) + 1;
    rows += text.substr(at + 12, end - at - 12);
    at = end;
  }
  return rows;
}

// Every file under `root` with its content, by path relative to it; folders as "path/".
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(e.path(), root).string();
    // The slash keeps an empty folder apart from an empty file, both of which map to "". Comparing
    // two trees therefore also catches folders that are missing or left over.
    tree[e.is_directory() ? relative + "/" : relative] =
        e.is_directory() ? "" : read_text(e.path());
  }
  return tree;
}

// Two ways to a Launcher: pack() runs the packer on a real folder, while launcher() and embedded()
// wrap a block built here, which may hold names, digests or streams that the packer would not
// produce. The commands under test then read the result through run().
class InspectTest : public ToolTest {
 protected:
  // A Launcher carrying exactly `items`, in a payload of the per-file kind or the solid one.
  fs::path launcher(const std::vector<Item>& items, const std::string& exe = ".\\app.exe",
                    bool solid = false) {
    return embedded(solid ? make_solid_block(items, exe) : make_block(items, exe));
  }

  // Each call writes the same block.bin and made.exe, so a path returned earlier names the newest
  // Launcher after the next call. A test has to finish with one Launcher before it makes another.
  fs::path embedded(const std::string& block) {
    write_file(dir / "block.bin", block);
    const fs::path out = dir / "made.exe";
    const ToolRun r = run({"embed", "--block", dir / "block.bin", "--stub", stub, "--output", out});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  ToolRun pack(const fs::path& input, const fs::path& output,
               const std::vector<std::string>& options = {}) {
    // `--exe` is always app.exe, so the input folder needs a file of that name at its top. Quality
    // 5 is also what brotli() above uses.
    std::vector<std::string> args = {"pack",  "--input-dir", input,       "--output",
                                     output,  "--stub",      stub,        "--quiet",
                                     "--exe", "app.exe",     "--quality", "5"};
    // The per-file kind unless `options` chooses one: most cases read its records.
    if (std::find(options.begin(), options.end(), "--payload") == options.end()) {
      // Added only when the caller names no kind, so that the option never appears twice on the
      // command line.
      args.insert(args.end(), {"--payload", "per-file"});
    }
    args.insert(args.end(), options.begin(), options.end());
    return run(args);
  }
};

// Nested folders, non-ASCII names, empty files and a file of several meta-blocks.
void make_app(const fs::path& app) {
  write_file(app / "app.exe", "MZ the application");
  write_file(app / "empty.dat", "");
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, the d and e of "de.txt" would become part of the \xb8 escape.
  write_file(app /
                 "\xc3\xbcn\xc3\xaf c\xc3\xb8"
                 "de.txt",
             "unicode name");
  // Grows line by line until it holds at least 3 MiB, so it ends up a few bytes over. The loop
  // stops with i below 200,000, which keeps i * 7919 under 1.6 billion and inside an int; a much
  // larger target would need a wider type.
  std::string big;
  for (int i = 0; big.size() < (3 << 20); ++i) big += std::to_string(i * 7919) + " bytes\n";
  write_file(app / "data" / "big.bin", big);
  // With `data` and `lib` this makes five folders in all (data, deep, er, est, lib) beside seven
  // files. Several tests expect these counts literally, so a file or folder added here changes
  // their expected output too.
  write_file(app / "data" / "deep" / "er" / "est" / "file.txt", "deep");
  write_file(app / "data" / "deep" / "nothing", "");
  write_file(app / "lib" / "\xe6\x97\xa5\xe6\x9c\xac.dll", "CJK");
}

// The round trip from folder to Launcher and back, then the rule about the output folder: missing
// or empty is accepted, anything else is refused before a byte changes.
TEST_P(InspectTest, ExtractGivesBackThePackedFolderByteForByte) {
  make_app(dir / "app");
  ASSERT_EQ(pack(dir / "app", dir / "app-portable.exe").status, 0);

  const ToolRun r = run({"extract", dir / "app-portable.exe", "--output-dir", dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree_of(dir / "out"), tree_of(dir / "app"));
  uint64_t bytes = 0;
  for (const auto& [path, content] : tree_of(dir / "app")) bytes += content.size();
  // Only the start of the line is compared; what follows the byte count is left open. The byte
  // total is added up from the source tree, so it does not depend on the exact size of big.bin.
  EXPECT_TRUE(r.out.starts_with((dir / "out").string() + ": 7 files, 5 folders, " +
                                std::to_string(bytes) + " bytes written, "))
      << r.out;
  EXPECT_EQ(r.err, "");  // no terminal, no progress line

  // An existing empty folder will do; one that holds anything will not, and is left alone.
  fs::create_directory(dir / "empty");
  EXPECT_EQ(
      run({"extract", dir / "app-portable.exe", "--output-dir", dir / "empty", "--quiet"}).status,
      0);
  EXPECT_EQ(tree_of(dir / "empty"), tree_of(dir / "app"));
  // `out` still holds the first extraction, which makes it the folder that is not empty. The tree
  // comparison at the end shows that the refusal neither removed nor rewrote those files.
  const ToolRun again = run({"extract", dir / "app-portable.exe", "--output-dir", dir / "out"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "vantolex-pack: error: " + (dir / "out").string() +
                           ": the folder is not empty (extract writes only into a missing or "
                           "empty folder)\nvantolex-pack: nothing written to " +
                           (dir / "out").string() + "\n");
  EXPECT_EQ(tree_of(dir / "out"), tree_of(dir / "app"));
}

TEST_P(InspectTest, ExtractLaysNamesOutAsTheLauncherJoinsThem) {
  const fs::path exe = launcher({{".\\app.exe", "a"},
                                 {"plain.txt", "no dot prefix"},
                                 {"./data/slash.txt", "slashes"},
                                 {".\\x\\..\\data\\.\\up.txt", "resolved"}});
  ASSERT_EQ(run({"extract", exe, "--output-dir", dir / "out", "--quiet"}).status, 0);
  // The last name goes into x, back out by .. and then into data, so it lands at data/up.txt. No
  // "x/" is expected: a folder that the name only passes through is not created.
  const std::map<std::string, std::string> expected = {{"app.exe", "a"},
                                                       {"plain.txt", "no dot prefix"},
                                                       {"data/", ""},
                                                       {"data/slash.txt", "slashes"},
                                                       {"data/up.txt", "resolved"}};
  EXPECT_EQ(tree_of(dir / "out"), expected);
}

// Each name form that would leave the folder or name a folder: extract writes nothing, verify
// fails the entry, list marks it.
TEST_P(InspectTest, UnsafeNamesAreRefusedFailedAndMarked) {
  struct Case {
    std::string name;
    std::string problem;
  };
  const std::string leaves = ", which leaves the folder";
  // A .. is judged by the depth reached so far and not by its mere presence: in
  // .\a\..\..\escaped.txt the first one only undoes a, and the second one climbs out. The two
  // names that end in a separator or in .. stay inside the folder but leave no file name to write
  // to.
  const Case cases[] = {
      {"..\\escaped.txt", "'..' climbs above the folder"},
      {".\\a\\..\\..\\escaped.txt", "'..' climbs above the folder"},
      {"C:\\Windows\\escaped.dll", "the name starts with the drive C:" + leaves},
      {"\\\\server\\share\\escaped.txt", "the name starts with a UNC prefix" + leaves},
      {"\\\\?\\C:\\escaped.txt", "the name starts with a device prefix" + leaves},
      {"\\escaped.txt", "the name starts with a separator, so it is rooted outside the folder"},
      {"/tmp/escaped.txt", "the name starts with a separator, so it is rooted outside the folder"},
      {"", "the name is empty"},
      {".\\data\\", "the name ends in a separator: it names a folder"},
      {".\\data\\..", "the name names a folder, not a file"},
  };
  for (const bool solid : {false, true}) {
    for (const Case& c : cases) {
      if (solid && c.name.empty()) continue;  // the solid kind's reader refuses an empty name
      SCOPED_TRACE(c.name + (solid ? " (solid)" : ""));
      // A good entry stands before the bad one, so these cases also show that one refused name
      // stops the whole extraction and not just its own file.
      const fs::path exe = launcher({{".\\app.exe", "a"}, {c.name, "bad"}}, ".\\app.exe", solid);
      // The parent folder `out` does not exist either, which would be an error of its own. Getting
      // only the name's problem shows that names are checked before any folder is made.
      const ToolRun extract = run({"extract", exe, "--output-dir", dir / "out" / "inner"});
      EXPECT_EQ(extract.status, 1);
      EXPECT_EQ(extract.err, "vantolex-pack: error: " + c.name + ": " + c.problem +
                                 "\nvantolex-pack: nothing written to " +
                                 (dir / "out" / "inner").string() + "\n");
      EXPECT_FALSE(fs::exists(dir / "out"));
      EXPECT_FALSE(fs::exists(dir / "escaped.txt"));

      // The content matches its stored digest, so the entry fails because of its name alone.
      const ToolRun verify = run({"verify", exe});
      EXPECT_EQ(verify.status, 1);
      EXPECT_NE(verify.out.find("FAILED  " + c.name + ": unsafe name: " + c.problem + "\n"),
                std::string::npos)
          << verify.out;
      EXPECT_NE(verify.err.find("1 of 2 entries failed: " + c.name + "\n"), std::string::npos)
          << verify.err;

      // list reports and does not judge: it marks the entry but still exits with 0, where verify
      // and extract exit with 1.
      const ToolRun list = run({"list", exe});
      EXPECT_EQ(list.status, 0);
      EXPECT_NE(list.out.find("  " + c.name + "  UNSAFE: " + c.problem + "\n"), std::string::npos)
          << list.out;
      EXPECT_NE(list.out.find("  .\\app.exe\n"), std::string::npos) << list.out;
    }
  }
}

TEST_P(InspectTest, ExtractListsEveryNameItRefuses) {
  for (const bool solid : {false, true}) {
    const fs::path exe = launcher({{"..\\up", "1"},
                                   {".\\app.exe", "ok"},
                                   {".\\Lib\\x.dll", "2"},
                                   {".\\lib\\X.DLL", "3"},
                                   {".\\data", "4"},
                                   {".\\data\\in.txt", "5"},
                                   {".\\app.exe\\y", "6"},
                                   {"C:x", "7"}},
                                  ".\\app.exe", solid);
    const ToolRun r = run({"extract", exe, "--output-dir", dir / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vantolex-pack: error: ..\\up: '..' climbs above the folder\n"
              "vantolex-pack: error: .\\lib\\X.DLL: the same file as .\\Lib\\x.dll (letter case "
              "aside, as Windows compares names)\n"
              "vantolex-pack: error: .\\data\\in.txt: its folder data is the file .\\data\n"
              "vantolex-pack: error: .\\app.exe\\y: its folder app.exe is the file .\\app.exe\n"
              "vantolex-pack: error: C:x: the name starts with the drive C:, which leaves the "
              "folder\n"
              "vantolex-pack: nothing written to " +
                  (dir / "out").string() + "\n")
        << solid;
    EXPECT_FALSE(fs::exists(dir / "out"));
  }

  // A file named after an earlier entry's folder.
  const fs::path later = launcher({{".\\a\\b", "1"}, {".\\A", "2"}});
  // The reverse of .\data\in.txt above: here the folder a is implied first and the file .\A comes
  // second. It still clashes, because the comparison ignores letter case for folders as well.
  const ToolRun r2 = run({"extract", later, "--output-dir", dir / "out"});
  EXPECT_EQ(r2.status, 1);
  EXPECT_NE(r2.err.find(".\\A: is also a folder, of .\\a\\b\n"), std::string::npos) << r2.err;
}

// Windows drops the trailing dots and spaces of every name on the way to the file, so names that
// differ only there are one file, or a file and a folder, and extract refuses them as such.
TEST_P(InspectTest, ExtractTakesNamesThatDifferInTrailingDotsForOneFile) {
  struct Case {
    std::string first, second;
    std::string problem;  // the second's
  };
  const std::string dots = " (Windows drops the trailing dots and spaces of names)";
  // Each pair is listed in payload order, and the message is about the second name. Dots and
  // spaces are dropped from every part of a path, so .\data.\a and .\data\a meet in a folder and
  // not only in a last name. When a pair also differs in letter case, as X.txt. and x.txt do, the
  // message gives the letter case as the reason. Names are quoted as stored, with their dots and
  // spaces.
  const Case cases[] = {
      {".\\x.txt", ".\\x.txt.", ".\\x.txt.: the same file as .\\x.txt" + dots},
      {".\\x.txt. .", ".\\x.txt", ".\\x.txt: the same file as .\\x.txt. ." + dots},
      {".\\data\\a", ".\\data.\\a", ".\\data.\\a: the same file as .\\data\\a" + dots},
      {".\\X.txt.", ".\\x.txt",
       ".\\x.txt: the same file as .\\X.txt. (letter case aside, as Windows compares names)"},
      {".\\dir", ".\\dir.\\x", ".\\dir.\\x: its folder dir. is the file .\\dir"},
      {".\\lib\\x\\y", ".\\lib.\\x ", ".\\lib.\\x : is also a folder, of .\\lib\\x\\y"},
  };
  for (const Case& c : cases) {
    const fs::path exe = launcher({{".\\app.exe", "ok"}, {c.first, "1"}, {c.second, "2"}});
    const ToolRun r = run({"extract", exe, "--output-dir", dir / "out"});
    EXPECT_EQ(r.status, 1) << c.second;
    EXPECT_EQ(r.err, "vantolex-pack: error: " + c.problem + "\nvantolex-pack: nothing written to " +
                         (dir / "out").string() + "\n");
    EXPECT_FALSE(fs::exists(dir / "out")) << c.second;
    fs::remove_all(dir / "out");  // so that each case stands alone
  }
}

// A digest that does not match, or a stream that does not decode, late in the payload: what was
// already written goes again, and an existing empty folder stays, empty.
TEST_P(InspectTest, AFailedExtractRemovesWhatItWrote) {
  for (const bool solid : {false, true}) {
    // The content "y" decodes without trouble, so only the comparison with 32 zeros fails. The
    // entry comes last, behind one in a nested folder, so there are files and folders to clear
    // away again.
    const fs::path exe = launcher({{".\\app.exe", "a"},
                                   {".\\data\\deep\\x.txt", "x"},
                                   {".\\data\\y.txt", "y", std::string(32, '0')}},
                                  ".\\app.exe", solid);
    const ToolRun r = run({"extract", exe, "--output-dir", dir / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantolex-pack: error: .\\data\\y.txt: stored digest " + std::string(32, '0') +
                         ", content's digest 415290769594460e2e485922904f345d\n"
                         "vantolex-pack: nothing written to " +
                         (dir / "out").string() + "\n")
        << solid;
    // Extract made this folder itself, so it goes as well. The folder `empty` below existed
    // beforehand and has to remain.
    EXPECT_FALSE(fs::exists(dir / "out")) << solid;
  }

  fs::create_directory(dir / "empty");
  // Every byte 0xff: a 24-bit window, then a last empty meta-block with non-zero fill bits.
  const fs::path bad_exe =
      launcher({{".\\app.exe", "a"}, {".\\data\\z", "zzzz", "", std::string(8, '\xff')}});
  // This Launcher is of the per-file kind, where the entry has a stream of its own that cannot be
  // decoded. The digest stored for it is the right one for "zzzz", so decoding is the only thing
  // that can fail.
  const ToolRun bad = run({"extract", bad_exe, "--output-dir", dir / "empty"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find(".\\data\\z: the stream does not decode\n"), std::string::npos) << bad.err;
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
}

// An interrupted run has to clean up as a failed one does, and still end by the signal instead of
// by an ordinary exit code.
TEST_P(InspectTest, AnInterruptedExtractRemovesWhatItWrote) {
  if (windows()) {
    GTEST_SKIP() << "signals the native process; a Windows program gets Ctrl-C as a console event, "
                    "which this test does not send";
  }
  std::string content;
  for (int i = 0; content.size() < (1 << 20); ++i) content += std::to_string(i) + " of many\n";
  // Compressed once and shared by all 300 entries, which keeps the set-up quick while extract
  // still has some 300 MiB to write. That volume is what leaves time for the signal to arrive
  // mid-run; with much less, the process could finish first and the check on its status would
  // fail.
  const std::string stream = brotli(content);
  std::vector<Item> items;
  for (int i = 0; i < 300; ++i) {
    // Fifty files to a folder, from part0 to part5, so several folders are involved in the
    // clean-up.
    items.push_back(
        {".\\part" + std::to_string(i / 50) + "\\file" + std::to_string(i), content, "", stream});
  }
  const fs::path exe = launcher(items);
  // Named strings, because argv holds bare pointers into them and they must stay alive until the
  // process has been spawned.
  const std::string exe_text = exe.string(), out_text = (dir / "out").string();
  const char* argv[] = {VANTOLEX_PACK,  "extract",        exe_text.c_str(),
                        "--output-dir", out_text.c_str(), nullptr};
  pid_t pid;
  // Spawned directly, since run() hands back a finished result and this test needs the process id
  // while the program is still at work.
  ASSERT_EQ(posix_spawn(&pid, VANTOLEX_PACK, nullptr, nullptr, const_cast<char**>(argv), environ),
            0);
  // Interrupt once the first file is there, i.e. while the others are being written.
  std::error_code ec;
  // Polls every 100 microseconds, at most 60,000 times, so it waits for at least six seconds
  // before giving up. The error_code overload keeps a failed look-up from throwing while the
  // folder is still being made.
  for (int i = 0; i < 60000 && !fs::exists(dir / "out" / "part0" / "file0", ec); ++i) usleep(100);
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WIFSIGNALED is true only when the signal itself ended the process. A handler that cleaned up
  // and then called exit would fail here, even with the folder gone.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_P(InspectTest, ExtractRefusesAnOutputThatIsNoFolder) {
  const fs::path exe = launcher({{".\\app.exe", "a"}});
  write_file(dir / "file", "x");
  const ToolRun file = run({"extract", exe, "--output-dir", dir / "file"});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "vantolex-pack: error: " + (dir / "file").string() +
                          ": is not a folder\nvantolex-pack: nothing written to " +
                          (dir / "file").string() + "\n");
  // Extract creates the output folder but not its parents: `no` does not exist, so `no/such` is an
  // error, and `no` must not appear as a side effect.
  const ToolRun parent = run({"extract", exe, "--output-dir", dir / "no" / "such"});
  EXPECT_EQ(parent.status, 1);
  EXPECT_TRUE(parent.err.starts_with("vantolex-pack: error: " + (dir / "no" / "such").string() +
                                     ": cannot create the folder: No such file or directory\n"))
      << parent.err;
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// Compares first with an exact copy, then with one changed in each way that diff tells apart, then
// with one that merely has a file too many.
TEST_P(InspectTest, DiffNamesEveryEntryAndEveryExtraFile) {
  make_app(dir / "app");
  ASSERT_EQ(pack(dir / "app", dir / "app-portable.exe").status, 0);
  fs::copy(dir / "app", dir / "copy", fs::copy_options::recursive);

  const ToolRun same = run({"diff", dir / "app-portable.exe", dir / "copy"});
  EXPECT_EQ(same.status, 0) << same.err;
  // The whole output is compared, so the order counts too: the files of a folder come before those
  // of its subfolders, which puts data\deep\nothing ahead of data\deep\er\est\file.txt.
  EXPECT_EQ(same.out,
            "ok         .\\app.exe\n"
            "ok         .\\empty.dat\n"
            "ok         .\\\xc3\xbcn\xc3\xaf c\xc3\xb8"
            "de.txt\n"
            "ok         .\\data\\big.bin\n"
            "ok         .\\data\\deep\\nothing\n"
            "ok         .\\data\\deep\\er\\est\\file.txt\n"
            "ok         .\\lib\\\xe6\x97\xa5\xe6\x9c\xac.dll\n"
            "total: 7 entries: 7 ok, 0 missing, 0 different, 0 unsafe, 0 unreadable; 0 extra "
            "files\n");
  EXPECT_EQ(same.err, "");

  // This file was empty, so its stored digest in the output below is the MD5 of no bytes,
  // d41d8cd98f00b204e9800998ecf8427e.
  write_file(dir / "copy" / "data" / "deep" / "nothing", "now something");
  fs::remove(dir / "copy" / "app.exe");
  write_file(dir / "copy" / "data" / "deep" / "new.log", "extra");
  write_file(dir / "copy" / "zz.txt", "extra");
  // An extra folder without files must go unreported: only files count as extra, so the total
  // below stays at 2.
  fs::create_directory(dir / "copy" / "emptied");
  const ToolRun changed = run({"diff", dir / "app-portable.exe", dir / "copy"});
  EXPECT_EQ(changed.status, 1);
  // Extra files follow after all the entries. One missing and one different entry make the exit
  // status 1, and the seven entries still add up: 5 ok, 1 missing, 1 different.
  EXPECT_EQ(changed.out,
            "missing    .\\app.exe\n"
            "ok         .\\empty.dat\n"
            "ok         .\\\xc3\xbcn\xc3\xaf c\xc3\xb8"
            "de.txt\n"
            "ok         .\\data\\big.bin\n"
            "different  .\\data\\deep\\nothing: stored d41d8cd98f00b204e9800998ecf8427e, found "
            "a6cebeb232c66a09ed9f7de415b3f8cc\n"
            "ok         .\\data\\deep\\er\\est\\file.txt\n"
            "ok         .\\lib\\\xe6\x97\xa5\xe6\x9c\xac.dll\n"
            "extra      .\\zz.txt\n"
            "extra      .\\data\\deep\\new.log\n"
            "total: 7 entries: 5 ok, 1 missing, 1 different, 0 unsafe, 0 unreadable; 2 extra "
            "files\n");

  // Extra files alone are no failure.
  fs::copy(dir / "app", dir / "more", fs::copy_options::recursive);
  write_file(dir / "more" / "settings.ini", "user's own");
  const ToolRun more = run({"diff", dir / "app-portable.exe", dir / "more"});
  EXPECT_EQ(more.status, 0);
  EXPECT_NE(more.out.find("\nextra      .\\settings.ini\n"), std::string::npos) << more.out;
}

// The same folder packed in each kind: every command shows the same entries, sizes, digests and
// results, but for the compressed sizes that only the per-file kind has and the solid kind's
// blocks; a byte changed inside a block costs the entry that block holds and no other.
TEST_P(InspectTest, TheSolidKindReadsAsThePerFileOne) {
  make_app(dir / "app");
  ASSERT_EQ(pack(dir / "app", dir / "per-file.exe").status, 0);
  ASSERT_EQ(
      pack(dir / "app", dir / "solid.exe", {"--payload", "solid", "--block-size", "1"}).status, 0);
  const fs::path per_file_exe = dir / "per-file.exe", solid_exe = dir / "solid.exe";

  // From the executable's line on, with the compressed total as N.
  auto lines_after_rows = [](const std::string& out) {
    // The search includes the newline before "executable: " so that only the start of a line
    // matches, and the 1 added steps over it. From " bytes compressed" the loop then walks back
    // over the digits, turning for instance "812 bytes compressed" into "N bytes compressed". The
    // two kinds compress to different totals, and this makes the lines comparable.
    std::string lines = out.substr(out.find("\nexecutable: ") + 1);
    const size_t end = lines.find(" bytes compressed");
    size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(lines[start - 1]))) --start;
    return lines.replace(start, end - start, "N");
  };
  for (const char* command : {"list", "verify"}) {
    SCOPED_TRACE(command);
    const ToolRun per_file = run({command, per_file_exe});
    const ToolRun solid = run({command, solid_exe});
    EXPECT_EQ(solid.status, 0);
    EXPECT_EQ(solid.err, "");
    EXPECT_EQ(rows_without_compressed(solid.out), rows_without_compressed(per_file.out));
    size_t dashes = 0;
    // Starting at the newline ties the dash to the first column, so a dash in the unpacked column
    // would not be counted. There must be one for each of the seven entries.
    for (size_t at = solid.out.find("\n         -  "); at != std::string::npos;
         at = solid.out.find("\n         -  ", at + 1)) {
      dashes += 1;
    }
    EXPECT_EQ(dashes, 7u) << solid.out;
    std::string expected = lines_after_rows(per_file.out);
    // 18 is the length of "N bytes compressed", so the text goes in right behind it. There are
    // four blocks because big.bin alone is at least 3 MiB and the other files add a few bytes
    // more, which spill into a fourth block of 1 MiB.
    expected.insert(expected.find("N bytes compressed") + 18, " in 4 blocks of 1 MiB");
    EXPECT_EQ(lines_after_rows(solid.out), expected);
  }

  const ToolRun extract = run({"extract", solid_exe, "--output-dir", dir / "out"});
  ASSERT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(tree_of(dir / "out"), tree_of(dir / "app"));
  uint64_t bytes = 0;
  for (const auto& [path, content] : tree_of(dir / "app")) bytes += content.size();
  EXPECT_TRUE(extract.out.starts_with((dir / "out").string() + ": 7 files, 5 folders, " +
                                      std::to_string(bytes) + " bytes written, "))
      << extract.out;

  // The same lines from either kind, for the same folder and for one changed since.
  fs::copy(dir / "app", dir / "copy", fs::copy_options::recursive);
  for (const bool changed : {false, true}) {
    if (changed) {
      std::string big = read_text(dir / "copy" / "data" / "big.bin");
      // One flipped bit leaves the size as it was, so only the digest can reveal the change. The
      // copy is altered in the second round only, after both kinds have reported it as identical.
      big[big.size() / 2] ^= 1;
      write_file(dir / "copy" / "data" / "big.bin", big);
      fs::remove(dir / "copy" / "empty.dat");
    }
    const ToolRun per_file = run({"diff", per_file_exe, dir / "copy"});
    const ToolRun solid = run({"diff", solid_exe, dir / "copy"});
    EXPECT_EQ(solid.status, changed ? 1 : 0) << solid.err;
    EXPECT_EQ(solid.out, per_file.out);
    EXPECT_EQ(solid.out.find("different  .\\data\\big.bin: stored ") != std::string::npos, changed)
        << solid.out;
    EXPECT_EQ(solid.out.find("missing    .\\empty.dat\n") != std::string::npos, changed)
        << solid.out;
  }

  const ToolRun per_file_info = run({"info", per_file_exe});
  const ToolRun solid_info = run({"info", solid_exe});
  EXPECT_NE(per_file_info.out.find("\npayload kind: per-file\npayload entries: 7\n"),
            std::string::npos)
      << per_file_info.out;
  EXPECT_NE(solid_info.out.find("\npayload kind: solid, 4 blocks of 1 MiB\npayload entries: 7\n"),
            std::string::npos)
      << solid_info.out;

  // A byte changed in the middle of block 1, which big.bin alone holds, whatever the decoder
  // then makes of the stream.
  std::vector<uint8_t> broken = read_file(solid_exe);
  PeImage image;
  SolidPayload payload;
  std::string error;
  ASSERT_TRUE(read_pe_image(broken, &image, &error)) << error;
  // The payload is expected in the image's last section. virtual_size and not the raw size bounds
  // it, since the raw data of a PE section is padded to the file alignment.
  const PeSection& section = image.sections.back();
  ASSERT_TRUE(parse_solid_payload(
      std::span<const uint8_t>(broken).subspan(section.raw_offset, section.virtual_size), &payload,
      &error))
      << error;
  const SolidBlock& block = payload.blocks.at(1);
  // The block's stream is a view into `broken`, so subtracting the two pointers gives its offset
  // in the file; `broken` must not be resized between parsing and this line. XOR with a non-zero
  // value is certain to change the byte. big.bin starts 30 bytes into block 0 and runs on into
  // block 3, so block 1 holds nothing else.
  broken[size_t(block.stream.data() - broken.data()) + block.stream.size() / 2] ^= 0x55;
  write_file(dir / "broken.exe", broken);
  const ToolRun verify = run({"verify", dir / "broken.exe"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("  FAILED  .\\data\\big.bin: "), std::string::npos) << verify.out;
  // Searches again from just past the first match, so a second failed row would be found. The two
  // spaces on either side keep the closing "verification FAILED" from counting as one.
  EXPECT_EQ(verify.out.find("  FAILED  ", verify.out.find("  FAILED  ") + 1), std::string::npos)
      << verify.out;
  EXPECT_TRUE(verify.err.ends_with(": 1 of 7 entries failed: .\\data\\big.bin\n")) << verify.err;
  const ToolRun extract_broken = run({"extract", dir / "broken.exe", "--output-dir", dir / "none"});
  EXPECT_EQ(extract_broken.status, 1);
  // The message is compared only up to the entry's name, because a changed byte may either stop
  // the stream from decoding or let it decode to other content, and the reasons differ.
  EXPECT_TRUE(extract_broken.err.starts_with("vantolex-pack: error: .\\data\\big.bin: "))
      << extract_broken.err;
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// A payload of the solid kind made by hand in blocks of 64 KiB: a block whose stream does not
// decode costs the entry it holds bytes of, named with the block, and the others still verify;
// an entry's wrong digest is named, also beside another of the same name; a malformed table is
// refused by every command with the reader's words.
TEST_P(InspectTest, SolidDamageIsNamedByBlockAndEntry) {
  const uint64_t S = SOLID_MIN_BLOCK_SIZE;
  std::string across;
  for (int i = 0; across.size() < 2 * S + 100; ++i) across += std::to_string(i) + " across\n";
  // Cut to exactly 131,172 bytes. Behind the 2 bytes of app.exe it covers the rest of block 0, all
  // of block 1 and the first 102 bytes of block 2, where last.txt follows.
  across.resize(2 * S + 100);
  const std::vector<Item> items = {
      {".\\app.exe", "MZ"},
      {".\\data\\across.bin", across},  // blocks 0 to 2
      {".\\empty.txt", ""},
      {".\\last.txt", "last"},  // block 2
  };
  // Every byte 0xff: a 24-bit window, then a last empty meta-block with non-zero fill bits.
  const std::string block = make_solid_block(items, ".\\app.exe", {{1, std::string(8, '\xff')}});
  // Parsed here only to add up the stream sizes for the expected total line. The parsed streams
  // point into `block`, which therefore has to outlive `payload`.
  SolidPayload payload;
  std::string error;
  ASSERT_TRUE(parse_solid_payload({reinterpret_cast<const uint8_t*>(block.data()), block.size()},
                                  &payload, &error))
      << error;
  uint64_t compressed = 0;
  for (const SolidBlock& b : payload.blocks) compressed += b.stream.size();
  const fs::path exe = embedded(block);
  const ToolRun verify = run({"verify", exe});
  EXPECT_EQ(verify.status, 1);
  // last.txt still verifies although it comes after the damage, because block 2 decodes without
  // block 1. The size of across.bin is unknown to verify, hence the dash, and the total of 6
  // unpacked bytes is made up of 2, 0 and 4 from the other three entries.
  EXPECT_EQ(verify.out,
            "compressed    unpacked  digest                            result  name\n"
            "         -           2  " +
                md5_of("MZ") +
                "  ok      .\\app.exe\n"
                "         -           -  " +
                md5_of(across) +
                "  FAILED  .\\data\\across.bin: solid block 1 does not decode\n"
                "         -           0  d41d8cd98f00b204e9800998ecf8427e  ok      .\\empty.txt\n"
                "         -           4  " +
                md5_of("last") +
                "  ok      .\\last.txt\n"
                "executable: .\\app.exe\n"
                "install folder: %LOCALAPPDATA%\\vantolex (no setting stored)\n"
                "total: 4 entries, " +
                std::to_string(compressed) +
                " bytes compressed in 3 blocks of 64 KiB, 6 bytes unpacked: verification "
                "FAILED\n");
  // The damaged block is reported first and on its own, then the entries it cost. Several entries
  // in one bad block would share that single block message.
  EXPECT_EQ(verify.err, "vantolex-pack: error: " + exe.string() +
                            ": solid block 1 does not decode\n"
                            "vantolex-pack: error: " +
                            exe.string() + ": 1 of 4 entries failed: .\\data\\across.bin\n");
  const ToolRun extract = run({"extract", exe, "--output-dir", dir / "out"});
  EXPECT_EQ(extract.status, 1);
  EXPECT_EQ(extract.err,
            "vantolex-pack: error: .\\data\\across.bin: solid block 1 does not decode\n"
            "vantolex-pack: nothing written to " +
                (dir / "out").string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "out"));

  // Two entries of the same name and content, of which only the second has a wrong digest. Results
  // must be kept per entry and not per name, or one of the two would hide the other.
  const fs::path twice = launcher(
      {{".\\app.exe", "MZ"}, {".\\twice", "one"}, {".\\twice", "one", std::string(32, '0')}},
      ".\\app.exe", true);
  const ToolRun named = run({"verify", twice});
  EXPECT_EQ(named.status, 1);
  EXPECT_NE(named.out.find("  ok      .\\twice\n"), std::string::npos) << named.out;
  EXPECT_NE(named.out.find("  FAILED  .\\twice: stored digest " + std::string(32, '0') +
                           ", content's digest " + md5_of("one") + "\n"),
            std::string::npos)
      << named.out;
  EXPECT_TRUE(named.err.ends_with(": 1 of 3 entries failed: .\\twice\n")) << named.err;

  // Uppercase digits are enough to make the table malformed. The writer lets them through and the
  // reader refuses them, so no command gets as far as comparing this digest with the content.
  const fs::path malformed =
      launcher({{".\\app.exe", "MZ", "D41D8CD98F00B204E9800998ECF8427E"}}, ".\\app.exe", true);
  const std::string refusal = malformed.string() +
                              ": the payload is not valid: solid payload entry 0 (.\\app.exe): its "
                              "digest is not 32 lowercase hex digits";
  const std::vector<std::vector<std::string>> commands = {
      {"list", malformed},
      {"verify", malformed},
      {"extract", malformed, "--output-dir", dir / "out"},
      {"diff", malformed, dir},
  };
  for (const std::vector<std::string>& args : commands) {
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "vantolex-pack: error: " + refusal + "\n") << args[0];
  }
  // info also describes the image itself, so a payload it cannot read becomes the value of one
  // line and the exit status stays 0.
  const ToolRun info = run({"info", malformed});
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("\npayload: none (" + refusal + ")\n"), std::string::npos) << info.out;
}

// outside.txt exists and its content matches the entry, so a diff that followed the name would
// print "ok". Only "unsafe" shows that the name was rejected without a look at the file.
TEST_P(InspectTest, DiffNeverLooksOutsideTheFolder) {
  write_file(dir / "outside.txt", "o");
  write_file(dir / "inst" / "app.exe", "a");
  // The entry .\data expects a file where this folder stands. That counts as unreadable and not as
  // missing, since something does exist under the name.
  fs::create_directory(dir / "inst" / "data");
  const fs::path exe =
      launcher({{".\\app.exe", "a"}, {"..\\outside.txt", "o"}, {".\\data", "not a folder"}});
  const ToolRun r = run({"diff", exe, dir / "inst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ok         .\\app.exe\n"
            "unsafe     ..\\outside.txt: '..' climbs above the folder\n"
            "unreadable .\\data: a folder stands there, not a file\n"
            "total: 3 entries: 1 ok, 0 missing, 0 different, 1 unsafe, 1 unreadable; 0 extra "
            "files\n");

  const ToolRun none = run({"diff", exe, dir / "none"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "vantolex-pack: error: " + (dir / "none").string() + ": No such file or directory\n");
}

// Where the file system ignores letter case (Windows), an entry finds its file spelt otherwise,
// and that file is then no extra one; another name for it (a hard link) still is.
TEST_P(InspectTest, DiffCountsAFileOnceWhateverItsLetterCase) {
  write_file(dir / "inst" / "data" / "README.TXT", "r");
  // Both names lead to the same file on disk. Recognising a matched file by its identity alone
  // would hide copy.txt as well, so the name has to count too.
  fs::create_hard_link(dir / "inst" / "data" / "README.TXT", dir / "inst" / "data" / "copy.txt");
  const fs::path exe = launcher({{".\\data\\readme.txt", "r"}});
  const ToolRun r = run({"diff", exe, dir / "inst"});
  if (windows()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "ok         .\\data\\readme.txt\n"
              "extra      .\\data\\copy.txt\n"
              "total: 1 entries: 1 ok, 0 missing, 0 different, 0 unsafe, 0 unreadable; 1 extra "
              "file\n");
  } else {
    // Where letter case matters, readme.txt is not found at all, so the entry is missing and both
    // names in the folder are extra.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out,
              "missing    .\\data\\readme.txt\n"
              "extra      .\\data\\copy.txt\n"
              "extra      .\\data\\README.TXT\n"
              "total: 1 entries: 0 ok, 1 missing, 0 different, 0 unsafe, 0 unreadable; 2 extra "
              "files\n");
  }
}

// Reading a FIFO would wait for a writer for ever, and a device such as /dev/zero never ends.
TEST_P(InspectTest, DiffRefusesWhatIsNotARegularFileUnread) {
  if (windows()) {
    GTEST_SKIP() << "no Windows counterpart: a folder holds no named pipe or device, and Wine "
                    "shows a Linux FIFO as neither";
  }
  write_file(dir / "inst" / "app.exe", "a");
  // Nothing ever opens this pipe for writing, so a diff that opened it for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(mkfifo((dir / "inst" / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "inst" / "zero");
  const fs::path exe = launcher({{".\\app.exe", "a"}, {".\\pipe", "p"}, {".\\zero", "z"}});
  const ToolRun r = run({"diff", exe, dir / "inst"});
  EXPECT_EQ(r.status, 1);
  // The link is judged by what it points to, so `zero` is reported as a device. Both names belong
  // to entries of the payload, which is why neither is counted as an extra file too.
  EXPECT_EQ(r.out,
            "ok         .\\app.exe\n"
            "unreadable .\\pipe: is a FIFO, not a regular file\n"
            "unreadable .\\zero: is a character device, not a regular file\n"
            "total: 3 entries: 1 ok, 0 missing, 0 different, 0 unsafe, 2 unreadable; 0 extra "
            "files\n");
}

// Wrong usage exits with 2, apart from the 1 of a command that ran and failed. x.exe is never
// created, so each message also shows that the arguments are checked before the Launcher is
// opened.
TEST_P(InspectTest, UsageAndHelp) {
  const std::string exe = (dir / "x.exe").string();
  // In the second case "d" is taken as the option's value, which leaves no Launcher named. The
  // third uses the = form, the plain way to pass an empty value that is still present.
  const std::vector<std::pair<std::vector<std::string>, std::string>> usage = {
      {{"extract", exe}, "--output-dir DIR is required"},
      {{"extract", "--output-dir", "d"}, "give exactly one OUT.exe"},
      {{"extract", exe, "--output-dir="}, "--output-dir is empty"},
      {{"extract", exe, "--output-dir", "d", "--jobs", "2"}, "unknown option --jobs"},
      {{"diff", exe}, "give OUT.exe and DIR"},
      {{"diff", exe, "a", "b"}, "give OUT.exe and DIR"},
  };
  for (const auto& [args, message] : usage) {
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_TRUE(r.err.starts_with("vantolex-pack: " + message + "\nTry 'vantolex-pack ")) << r.err;
  }
  for (const char* command : {"extract", "diff"}) {
    const ToolRun r = run({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(std::string("Usage: vantolex-pack ") + command)) << r.out;
  }
  const ToolRun tool = run({"--help"});
  EXPECT_NE(tool.out.find("  vantolex-pack extract OUT.exe --output-dir DIR"), std::string::npos);
  EXPECT_NE(tool.out.find("  vantolex-pack diff OUT.exe DIR"), std::string::npos);
}

// Cases written with TEST_P run only for the parameters that their suite is instantiated with, so
// this line belongs with the suite and names its fixture.
VANTOLEX_PACKERS(InspectTest);

}  // namespace
