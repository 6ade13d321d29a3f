// The packer as its users run it: the built vantolex-pack on folders made here, its output read
// back independently (a hand-written walk over the block, libbrotlidec, the PE reader).
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bin_reader/decoder/brotli_decoder.h"
#include "bin_reader/payload/launcher_settings.h"
#include "bin_reader/payload/payload_format.h"
#include "bin_reader/payload/solid_format.h"
#include "pack/cli_testing.h"
#include "pack/icon.h"
#include "pack/pack.h"
#include "pack/pe.h"
#include "pack/plan.h"
#include "pack/resources.h"
#include "pack/test_images.h"
#include "pack/version.h"
#include "shared/md5.h"

namespace fs = std::filesystem;

namespace {

using namespace cli_testing;

// Text that compresses, but not to nothing: numbered lines.
std::string text_data(size_t size, int seed) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i * seed) + " of the file\n";
  s.resize(size);
  return s;
}

// One file of a per-file payload as it is stored: the name in record form, such as
// ".\bin\app.exe", the Brotli stream as it stands in the block, and the digest as 32 hexadecimal
// characters, not as 16 raw bytes.
struct Record {
  std::string name;
  std::vector<uint8_t> data;
  std::string digest;
};

// The block parsed by hand, independently of the Launcher's reader.
struct Block {
  // The records in the order in which the block holds them; the tests compare them with their
  // expected lists by index.
  std::vector<Record> records;
  // What follows the end marker up to the end of the block: the main executable's name in record
  // form. It has no length of its own, so the block's length must be exact.
  std::string tail;
};

// Reads a big-endian length, the byte order of the per-file block: 00 00 01 02 gives 258. Each
// byte is widened before its shift, since an int could not hold a byte of 0x80 or more moved up by
// 24 bits. The caller makes sure that the four bytes from at on lie inside b.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Gets the payload by way of the project's PE reader: the payload must be the last section and be
// named .payload. The function returns a value, so it can only use EXPECT and ADD_FAILURE; when
// they fail the test goes on with what is returned here.
std::vector<uint8_t> payload_of(const fs::path& exe) {
  const std::vector<uint8_t> file = read_file(exe);
  PeImage image;
  std::string error;
  EXPECT_TRUE(read_pe_image(file, &image, &error)) << error;
  // The test for no sections comes first, because back() on an empty vector is undefined.
  if (image.sections.empty() || image.sections.back().name != ".payload") {
    ADD_FAILURE() << "no .payload last section in " << exe;
    return {};
  }
  const PeSection& s = image.sections.back();
  // The section's virtual size is the payload's exact length, while its raw size may include
  // padding up to the file alignment. With the raw size, parse_block would take that padding for
  // part of the tail.
  return {file.begin() + s.raw_offset, file.begin() + s.raw_offset + s.virtual_size};
}

// Walks the per-file layout: the 8 bytes "vantolex", the records, "vantolex" again, then the tail.
// A record is a 4-byte name length, the name, a 4-byte stream length, the stream and a
// 32-character digest. Lengths are used as they are read, so this is for blocks that the packer
// itself has just written, not for damaged ones.
Block parse_block(const std::vector<uint8_t>& b) {
  Block block;
  EXPECT_GE(b.size(), 16u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), "vantolex");
  size_t p = 8;
  // The next 8 bytes decide between another record and the end marker. The two cannot be mixed up
  // in these tests: a record starts with its name's length, and "vant" read as a length would mean
  // a name of nearly 2 GB.
  while (p + 8 <= b.size() && std::string(b.data() + p, b.data() + p + 8) != "vantolex") {
    Record r;
    const uint32_t n = be32(b, p);
    // The offsets follow from the layout: the name starts 4 bytes into the record, the stream's
    // length follows the name, the stream starts at 8 + n and the digest at 8 + n + d.
    r.name.assign(b.data() + p + 4, b.data() + p + 4 + n);
    const uint32_t d = be32(b, p + 4 + n);
    r.data.assign(b.data() + p + 8 + n, b.data() + p + 8 + n + d);
    r.digest.assign(b.data() + p + 8 + n + d, b.data() + p + 40 + n + d);
    block.records.push_back(r);
    // 4 + n + 4 + d + 32 bytes make a record. One named ".\ab" (n = 4) with a stream of 6 bytes
    // takes 50.
    p += 40 + n + d;
  }
  // Fails when the walk ran out of bytes before it met the end marker.
  EXPECT_LE(p + 8, b.size());
  block.tail.assign(b.data() + p + 8, b.data() + b.size());
  return block;
}

// Decodes with libbrotlidec, so that the streams are judged by a decoder other than the project's
// own. The result is good only when the decoder reports success and has used the whole input: a
// stream that is cut short ends the loop asking for more input, and one with bytes after its end
// leaves some available; ok is false for both.
std::vector<uint8_t> brotli_decompress(const std::vector<uint8_t>& stream, bool* ok) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::vector<uint8_t> out;
  size_t available = stream.size();
  const uint8_t* next = stream.data();
  BrotliDecoderResult result;
  do {
    // No output buffer is offered, so the decoder keeps what it decodes and asks for room with
    // NEEDS_MORE_OUTPUT. Each round then takes that output away, which lets the next round go on.
    // The decoded size need not be known beforehand.
    size_t no_output = 0;
    result = BrotliDecoderDecompressStream(s, &available, &next, &no_output, nullptr, nullptr);
    // A size of 0 asks for as much output as is ready; the call sets it to what it returns. The
    // bytes belong to the decoder and last only until its next call, so they are copied at once.
    size_t size = 0;
    const uint8_t* bytes = BrotliDecoderTakeOutput(s, &size);
    out.insert(out.end(), bytes, bytes + size);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  *ok = result == BROTLI_DECODER_RESULT_SUCCESS && available == 0;
  BrotliDecoderDestroyInstance(s);
  return out;
}

// The window size that a stream's header declares (the WBITS field).
int declared_window(const std::vector<uint8_t>& stream) {
  // The field may need more than one byte's worth of bits to read on, so the first two bytes are
  // joined with the first as the lower one; a stream of a single byte counts as followed by zeros.
  // An empty stream makes at() throw, which fails the test.
  const unsigned bits =
      unsigned{stream.at(0)} | (stream.size() > 1 ? unsigned{stream[1]} << 8 : 0u);
  // The field has one, four or seven bits, read from the lowest up. A low bit of 0 means 16.
  // Otherwise the next three bits, when not 0, are added to 17: a first byte ending in the bits
  // 1011 has 5 there and gives 22, one ending in 0011 has 1 and gives 18.
  if ((bits & 1) == 0) return 16;
  if (((bits >> 1) & 7) != 0) return 17 + int((bits >> 1) & 7);
  // With those three bits 0, the next three decide: 0 means 17, and the short windows are counted
  // from 8, so that a first byte of 0x21 has 2 there and gives 10.
  const unsigned m = (bits >> 4) & 7;
  return m == 0 ? 17 : 8 + int(m);
}

// The base class gives each test its folder dir, a usable stub and run(), which starts the packer;
// windows() tells the runs of the Windows packer from those of the native one, for cases that only
// one of them can have. This class adds the pack command with its usual options and the check for
// temporary files.
class PackerTest : public ToolTest {
 protected:
  // The per-file kind unless `extra` chooses one: most cases read the records back.
  ToolRun pack(const fs::path& input, const fs::path& output, std::vector<std::string> extra = {}) {
    // These options are in each command already, so extra must not repeat them: the packer refuses
    // --quiet or --input-dir given twice as a usage error. A test that needs the summary line or
    // another stub calls run() itself.
    std::vector<std::string> args = {"pack", "--input-dir", input, "--output",
                                     output, "--stub",      stub,  "--quiet"};
    // Only the two-argument form is looked for. A caller that chooses the kind has to pass
    // "--payload" and its value as separate elements; written as --payload=solid the choice would
    // not be seen here and the default would be added next to it.
    if (std::find(extra.begin(), extra.end(), "--payload") == extra.end()) {
      args.insert(args.end(), {"--payload", "per-file"});
    }
    // Extra comes last, behind the default kind, in the order in which the test gave it.
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // Files that no longer exist after a run other than those the test made.
  std::vector<std::string> leftovers(const fs::path& folder) {
    // Names in this folder itself that contain ".tmp", the mark of the packer's temporary output;
    // subfolders are not searched. The list is empty after a finished or refused run, and a test's
    // own files must not have ".tmp" in their names. One test also uses it to see that a running
    // packer has begun to write.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) {
      const std::string n = e.path().filename().string();
      if (n.find(".tmp") != std::string::npos) names.push_back(n);
    }
    return names;
  }
};

// The fixture of the packer's tests: nested folders, names that need the ordering rule, an
// empty file, non-ASCII names, a file larger than the read chunk and the window.
struct Fixture {
  // The names are in record form, with a leading ".\" and backslashes, and the pairs stand in the
  // order that the payload must have, so a test can compare them with the parsed records index by
  // index.
  std::vector<std::pair<std::string, std::string>> files;  // record name, content
};

// Writes the fixture below root and returns what its payload must hold. With reverse_creation the
// same files are made in the opposite order, which on many file systems changes the order in which
// a folder lists them; the returned list stays the same.
Fixture make_fixture(const fs::path& root, bool reverse_creation = false) {
  // The list shows the ordering rule: letters compare as capitals, so '_' (0x5f) comes after 'B'
  // (0x42) and .\a_b stands behind .\ab and .\alpha.txt, as lib_x stands behind libs. A folder's
  // own files come before those of its subfolders: Data\zz.txt precedes Data\deep.
  Fixture f;
  // In record order.
  f.files = {
      {".\\ab", "ab"},
      {".\\alpha.txt", text_data(3000, 3)},
      {".\\a_b", "a_b"},
      {".\\big.bin", text_data(5 << 20, 7)},
      {".\\empty.dat", ""},
      {".\\vantolex.exe", "MZ not really"},
      {".\\Zeta.dll", text_data(70000, 11)},
      {".\\\xc3\xbcn\xc3\xaf.txt", "unicode"},
      {".\\bin\\app.exe", text_of(test_images::synthetic_stub({}))},
      {".\\Data\\aB", "aB"},
      {".\\Data\\aC", "aC"},
      {".\\Data\\a_b", "Data a_b"},
      {".\\Data\\zz.txt", "files before subfolders"},
      {".\\Data\\deep\\er\\est\\file.txt", "deep"},
      {".\\libs\\one.dll", "one"},
      {".\\lib_x\\two.dll", "two"},
  };
  // A copy is reversed, never f.files, which has to stay in record order for the caller.
  std::vector<std::pair<std::string, std::string>> order = f.files;
  if (reverse_creation) std::reverse(order.begin(), order.end());
  for (const auto& [name, content] : order) {
    // Turns a record name into a path below root: ".\Data\aB" loses its first two characters and
    // becomes "Data/aB".
    std::string relative = name.substr(2);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    write_file(root / relative, content);
  }
  // Two folders, one in the other, without a file: the payload has no place for them. The packer
  // warns once, about the outer one.
  fs::create_directories(root / "empty_dir" / "inner");
  return f;
}

// At the default chunk size big.bin is one piece; at 1 MiB it is cut into five, whose joined
// stream libbrotlidec and the Launcher's decoder (verify) must read as one.
TEST_P(PackerTest, PacksTheFixtureFieldByField) {
  // The fixture also has vantolex.exe as the only .exe at its top level, which would be taken as
  // the main executable by default. The --exe option below therefore has to win for the tail to be
  // .\bin\app.exe.
  const Fixture f = make_fixture(dir / "app");
  for (const char* chunk_size : {"", "1"}) {
    SCOPED_TRACE(std::string("--chunk-size ") + chunk_size);
    std::vector<std::string> options = {"--exe", "bin/app.exe"};
    // The first round passes no option and so tests the default size; the second cuts at 1 MiB.
    if (*chunk_size != 0) options.insert(options.end(), {"--chunk-size", chunk_size});
    const ToolRun r = pack(dir / "app", dir / "out.exe", options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");  // --quiet
    // The whole of stderr is compared, so a second warning, such as one for empty_dir/inner, would
    // fail here.
    EXPECT_EQ(r.err, "vantolex-pack: warning: " + (dir / "app" / "empty_dir").string() +
                         ": empty folder left out (the payload holds folders only as the parents "
                         "of files)\n");

    const Block block = parse_block(payload_of(dir / "out.exe"));
    EXPECT_EQ(block.tail, ".\\bin\\app.exe");
    // An ASSERT, because the loop below indexes both lists with the same i.
    ASSERT_EQ(block.records.size(), f.files.size());
    for (size_t i = 0; i < f.files.size(); ++i) {
      const Record& rec = block.records[i];
      const std::string& content = f.files[i].second;
      EXPECT_EQ(rec.name, f.files[i].first) << "record " << i;
      bool ok = false;
      // Each stream is decoded by libbrotlidec on its own: the records share no state, and a cut
      // file must still come out as one stream with nothing left over.
      const std::vector<uint8_t> decoded = brotli_decompress(rec.data, &ok);
      EXPECT_TRUE(ok) << rec.name;
      EXPECT_EQ(text_of(decoded), content) << rec.name;
      // The digest is that of the file's content, not of the compressed stream.
      EXPECT_EQ(rec.digest,
                md5_hex({reinterpret_cast<const uint8_t*>(content.data()), content.size()}))
          << rec.name;
      // 22 is the window declared when --window is not given. Even the two bytes of .\ab declare
      // it, so the window is not fitted to the file's size.
      EXPECT_EQ(declared_window(rec.data), 22) << rec.name;
    }
    // Two digests from md5sum, so the stored text is checked against more than the same code.
    EXPECT_EQ(block.records[0].digest, "187ef4436122d1cc2f40dc2b92f0eba0");  // "ab"
    EXPECT_EQ(block.records[4].digest, "d41d8cd98f00b204e9800998ecf8427e");  // empty
    const ToolRun verified = run({"verify", (dir / "out.exe").string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }
}

// Packs one fixture with several thread counts and from two folders and compares whole output
// files. Quality 4 keeps the runs short; the options have to be the same throughout, since quality
// and window both change the streams.
TEST_P(PackerTest, OutputIsTheSameForAnyJobsAndListingOrder) {
  make_fixture(dir / "app");
  make_fixture(dir / "other", /*reverse_creation=*/true);
  const std::vector<std::string> fast = {"--quality", "4", "--window", "18"};
  ASSERT_EQ(
      pack(dir / "app", dir / "j1.exe", {"--jobs", "1", "--quality", "4", "--window", "18"}).status,
      0);
  // The output of a single thread is the reference for the others.
  const std::vector<uint8_t> one = read_file(dir / "j1.exe");
  for (const char* jobs : {"2", "7", "32"}) {
    ASSERT_EQ(
        pack(dir / "app", dir / "jn.exe", {"--jobs", jobs, "--quality", "4", "--window", "18"})
            .status,
        0);
    EXPECT_EQ(read_file(dir / "jn.exe"), one) << "--jobs " << jobs;
  }
  // The input folder has another name here and its files were made in another order, so equal
  // bytes also show that neither the folder's path nor its listing order gets into the output. No
  // --jobs is given, which brings in the default number of threads.
  ASSERT_EQ(pack(dir / "other", dir / "other.exe", {"--quality", "4", "--window", "18"}).status, 0);
  EXPECT_EQ(read_file(dir / "other.exe"), one);
  // The options reach the encoder.
  for (const Record& rec : parse_block(payload_of(dir / "j1.exe")).records) {
    // The fixture's test sees 22 without the option, so 18 in each record shows that --window was
    // passed on.
    EXPECT_EQ(declared_window(rec.data), 18) << rec.name;
  }
}

// Files cut into pieces of several sizes, next to whole ones: the pieces' boundaries, the
// order they finish in and the digest taken over them must not depend on the threads.
TEST_P(PackerTest, CutFilesAreTheSameForAnyJobs) {
  // The added files are a few bytes longer than 3 and 11 MiB, so 1 MiB pieces do not divide them
  // evenly, and they differ in how many pieces they give, so that threads finish them at different
  // times.
  make_fixture(dir / "app");
  write_file(dir / "app" / "cut" / "three.bin", text_data((3 << 20) + 17, 5));
  write_file(dir / "app" / "cut" / "eleven.bin", text_data((11 << 20) + 3, 13));
  const std::vector<std::string> fast = {"--quality", "4", "--window", "18", "--chunk-size", "1"};
  // Copies the common options and adds the thread count, so that the runs below differ in --jobs
  // alone.
  auto with = [&](const char* jobs) {
    std::vector<std::string> options = fast;
    options.insert(options.end(), {"--jobs", jobs});
    return options;
  };
  ASSERT_EQ(pack(dir / "app", dir / "j1.exe", with("1")).status, 0);
  const std::vector<uint8_t> one = read_file(dir / "j1.exe");
  // hardware_concurrency() may return 0 when the number is not known, and --jobs 0 is a usage
  // error; 1 would only repeat the reference run. The maximum with 2 avoids both.
  const std::string all = std::to_string(std::max(2u, std::thread::hardware_concurrency()));
  // Fewer threads than pieces, as many as there are cores, and far more than there are pieces to
  // work on.
  for (const std::string& jobs : {std::string("3"), all, std::string("64")}) {
    const ToolRun r = pack(dir / "app", dir / "jn.exe", with(jobs.c_str()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "jn.exe"), one) << "--jobs " << jobs;
  }
  // Cut, the streams differ from whole ones and still hold the files.
  ASSERT_EQ(pack(dir / "app", dir / "whole.exe",
                 {"--quality", "4", "--window", "18", "--chunk-size", "0"})
                .status,
            0);
  // A chunk size of 0 leaves files whole. Both payloads hold the same files in the same order, so
  // they are compared record by record.
  const Block cut = parse_block(payload_of(dir / "j1.exe"));
  const Block whole = parse_block(payload_of(dir / "whole.exe"));
  ASSERT_EQ(cut.records.size(), whole.records.size());
  // Counts the records whose stored streams differ between the two ways of packing, while the loop
  // demands that the decoded bytes and the digests agree.
  size_t differ = 0;
  for (size_t i = 0; i < cut.records.size(); ++i) {
    bool ok_cut = false, ok_whole = false;
    EXPECT_EQ(brotli_decompress(cut.records[i].data, &ok_cut),
              brotli_decompress(whole.records[i].data, &ok_whole))
        << cut.records[i].name;
    EXPECT_TRUE(ok_cut && ok_whole) << cut.records[i].name;
    EXPECT_EQ(cut.records[i].digest, whole.records[i].digest) << cut.records[i].name;
    differ += cut.records[i].data != whole.records[i].data;
  }
  // Just the files longer than 1 MiB are cut; the fixture's other ones, up to the 70000 bytes of
  // Zeta.dll, fit in one piece and must give the same stream either way.
  EXPECT_EQ(differ, 3u);  // big.bin, three.bin, eleven.bin
  const ToolRun verified = run({"verify", (dir / "j1.exe").string()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// A solid payload read back with the format's reader and the project's decoder: every block
// decodes to its size with the window `window`, and each of `files` (name and bytes, in payload
// order) is found at its offset with its digest.
void expect_solid(const std::vector<uint8_t>& block, uint64_t block_size, int window,
                  const std::vector<std::pair<std::string, std::string>>& files) {
  // The ASSERTs in here end this function only: the calling test goes on after a failure, with the
  // failure recorded.
  SolidPayload payload;
  std::string error;
  ASSERT_TRUE(parse_solid_payload(block, &payload, &error)) << error;
  EXPECT_EQ(payload.block_size, block_size);
  // The main executable is fixed, so a caller's files must include vantolex.exe as the one that
  // the packer picks.
  EXPECT_EQ(payload.exe_name, ".\\vantolex.exe");
  std::vector<uint8_t> joined;
  for (size_t b = 0; b < payload.blocks.size(); ++b) {
    const SolidBlock& s = payload.blocks[b];
    const std::vector<uint8_t> stream(s.stream.begin(), s.stream.end());
    // Each block is a Brotli stream of its own with its own header, so the window is checked block
    // by block.
    EXPECT_EQ(declared_window(stream), window) << "block " << b;
    std::vector<uint8_t> out;
    ASSERT_EQ(brotli_decode(s.stream, &out), BrotliResult::kSuccess) << "block " << b;
    EXPECT_EQ(out.size(), s.size) << "block " << b;
    // Entry offsets count from the start of the first block's content through the joined content
    // of the blocks, not from the start of a block; a file may begin in one block and end in
    // another. The blocks are therefore joined before any file is looked up.
    joined.insert(joined.end(), out.begin(), out.end());
  }
  EXPECT_EQ(joined.size(), payload.total_size);
  ASSERT_EQ(payload.entries.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const SolidEntry& e = payload.entries[i];
    const auto& [name, content] = files[i];
    // Callers list plain names; the payload stores them with ".\" in front.
    EXPECT_EQ(e.name, ".\\" + name);
    ASSERT_EQ(e.size, content.size()) << name;
    // The comparison below reads content.size() bytes from this offset without a bound of its own,
    // so the range is asserted first. An empty file may lie at the very end, where its offset
    // equals the joined size.
    ASSERT_LE(e.offset + e.size, joined.size()) << name;
    EXPECT_TRUE(std::equal(content.begin(), content.end(), joined.begin() + long(e.offset)))
        << name;
    // As in the per-file kind, the digest is stored as the 32 characters of its hexadecimal text.
    EXPECT_EQ(std::string(e.digest.begin(), e.digest.end()),
              md5_hex({reinterpret_cast<const uint8_t*>(content.data()), content.size()}))
        << name;
  }
}

// The solid kind through the built tool: blocks of the least size its option takes, a file
// across three of them, empty files before, between and at the end of blocks, and the same bytes
// for any number of threads.
TEST_P(PackerTest, PacksSolidBlocks) {
  // The names are in payload order already. The contents add up to 2621447 + 1000 + 22 = 2622469
  // bytes: two full blocks of 1 MiB and a third of 525317. big.bin starts at offset 0 and ends in
  // the third block, and the last empty file has the total as its offset.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a-empty.txt", ""},
      {"big.bin", text_data((5 << 19) + 7, 3)},  // 2.5 MiB and 7 bytes
      {"m-empty.txt", ""},
      {"small.txt", text_data(1000, 7)},
      {"vantolex.exe", "MZ the main executable"},
      {"z-empty.txt", ""},
  };
  for (const auto& [name, content] : files) write_file(dir / "app" / name, content);
  // The options for a solid pack with blocks of 1 MiB; pack() sees "--payload" among them and does
  // not add the per-file kind.
  auto with = [](const char* jobs) {
    return std::vector<std::string>{"--quality", "4",  "--payload",    "solid",
                                    "--jobs",    jobs, "--block-size", "1"};
  };
  const ToolRun r = pack(dir / "app", dir / "j1.exe", with("1"));
  ASSERT_EQ(r.status, 0) << r.err;
  // Brotli can refer back at most 16 bytes less than the window's power of two, so a window of 20
  // bits falls 16 bytes short of a 1 MiB block. 21 is the least that reaches over the whole block.
  expect_solid(payload_of(dir / "j1.exe"), 1 << 20, 21, files);
  // With three threads the three blocks can be compressed side by side; the file must not show it.
  ASSERT_EQ(pack(dir / "app", dir / "j3.exe", with("3")).status, 0);
  EXPECT_EQ(read_file(dir / "j3.exe"), read_file(dir / "j1.exe"));
  // The inspecting commands read the kind (inspect_cli_test has each one's lines): verify decodes
  // every block and checks every file's digest.
  const ToolRun verify = run({"verify", dir / "j1.exe"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_NE(verify.out.find(" bytes compressed in 3 blocks of 1 MiB, "), std::string::npos)
      << verify.out;
  const ToolRun info = run({"info", dir / "j1.exe"});
  EXPECT_EQ(info.status, 0);
  // The count of 6 includes the three empty files, which take no room in a block but still have
  // entries.
  EXPECT_NE(info.out.find("\npayload kind: solid, 3 blocks of 1 MiB\npayload entries: 6\n"),
            std::string::npos)
      << info.out;
  // Blocks larger than a meta-block's most are flushed into meta-blocks of at most 1 MiB, so
  // that the Launcher can decode a block only as far as a file it needs.
  ASSERT_EQ(pack(dir / "app", dir / "two.exe",
                 {"--quality", "4", "--payload", "solid", "--block-size", "2"})
                .status,
            0);
  // The same files in blocks of 2 MiB: 2622469 bytes give one full block and one of 525317, and
  // the window that spans a block grows to 22.
  const std::vector<uint8_t> two_block = payload_of(dir / "two.exe");
  expect_solid(two_block, 2 << 20, 22, files);
  // expect_solid keeps its parsed payload to itself, so the block is parsed again here. The
  // streams are views into two_block, which must live as long as two is used.
  SolidPayload two;
  std::string error;
  ASSERT_TRUE(parse_solid_payload(two_block, &two, &error)) << error;
  ASSERT_EQ(two.blocks.size(), 2u);
  // The first block is the full one, so it must come out in more than one piece.
  BrotliStream stream(two.blocks[0].stream);
  std::span<const uint8_t> piece;
  size_t pieces = 0;
  // Drives the project's decoder step by step. The loop ends with the first step that gives no
  // output, whether the stream is at its end or in error; that the stream decodes as a whole was
  // checked by expect_solid above.
  while (brotli_stream_next(&stream, &piece) == BrotliStep::kOutput) {
    EXPECT_LE(piece.size(), size_t{1} << 20);
    // A step may report output and yet hand over an empty piece, which does not count.
    if (!piece.empty()) ++pieces;
  }
  // 2 MiB in pieces of at most 1 MiB are at least two.
  EXPECT_GE(pieces, 2u);
  // The per-file kind of the same folder (the fixture's own pack gives it without the option).
  ASSERT_EQ(pack(dir / "app", dir / "per-file.exe", {"--quality", "4"}).status, 0);
  EXPECT_EQ(parse_block(payload_of(dir / "per-file.exe")).records.size(), files.size());
}

// The least block size, which the option's MiB cannot give, through the library: a file across
// several blocks, one ending on a block boundary, blocks on four threads, and the window that
// just holds a 64 KiB block.
TEST(SolidPacking, PacksBlocksOfTheLeastSize) {
  // This test has no fixture, so it makes a folder of its own. The process id keeps test programs
  // that run at the same time apart, and the removal clears what an earlier process with the same
  // id may have left.
  const fs::path root =
      fs::temp_directory_path() / ("vantolex-solid-packing-" + std::to_string(getpid()));
  fs::remove_all(root);
  // The sizes are chosen to meet a block's end: across.bin has 3 * 65536 + 300 bytes and edge.txt
  // 65536 - 300, together exactly 4 * 65536. The 22 bytes of vantolex.exe then start a fifth
  // block.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"across.bin", text_data((3 << 16) + 300, 11)},
      {"edge.txt", text_data((1 << 16) - 300, 5)},  // ends on the fourth block's end
      {"empty.txt", ""},
      {"vantolex.exe", "MZ the main executable"},
  };
  for (const auto& [name, content] : files) write_file(root / "app" / name, content);
  write_file(root / "stub.exe", test_images::synthetic_stub({}));
  // The library works on the stub's bytes in memory, where the tool is given a path.
  const std::vector<uint8_t> stub = read_file(root / "stub.exe");
  PayloadPlacement placement;
  std::string error;
  // The steps depend on each other: place_payload works out from the stub where the payload goes,
  // plan_pack collects the files and the main executable, and write_packed needs the results of
  // both.
  ASSERT_TRUE(place_payload(stub, &placement, &error)) << error;
  PackPlan plan;
  std::vector<std::string> errors;
  ASSERT_TRUE(plan_pack(root / "app", "", root / "out.exe", &plan, &errors));
  PackSettings settings;
  settings.quality = 5;
  settings.jobs = 4;
  settings.solid = true;
  // In bytes here, whereas --block-size counts MiB and takes no fraction; a block this small
  // cannot be asked for on the command line.
  settings.block_size = SOLID_MIN_BLOCK_SIZE;
  PackTotals totals;
  // The stub that is passed on must be the one that the placement was computed from, since the
  // placement holds offsets into it.
  ASSERT_TRUE(write_packed(plan, stub, placement, root / "out.exe", settings, &totals, &error))
      << error;
  EXPECT_TRUE(totals.warnings.empty());
  const std::vector<uint8_t> block = payload_of(root / "out.exe");
  // The reported size is the payload section's exact length, without padding.
  EXPECT_EQ(totals.block_size, block.size());
  // A window of 16 bits would reach back 65536 - 16 bytes, just short of a 64 KiB block, so 17 is
  // expected.
  expect_solid(block, SOLID_MIN_BLOCK_SIZE, 17, files);
  SolidPayload payload;
  ASSERT_TRUE(parse_solid_payload(block, &payload, &error)) << error;
  // Four full blocks and one for the 22 bytes of the executable; the empty file adds none.
  EXPECT_EQ(payload.blocks.size(), 5u);
  // The output's checksum covers the head as rewritten with the digests.
  const std::vector<uint8_t> out = read_file(root / "out.exe");
  const size_t at = placement.checksum_offset;
  // The checksum is stored with its lowest byte first. at() on the first byte fails the test when
  // the offset lies outside the file.
  const uint32_t stored = uint32_t(out.at(at)) | uint32_t(out[at + 1]) << 8 |
                          uint32_t(out[at + 2]) << 16 | uint32_t(out[at + 3]) << 24;
  // pe_checksum is given the field's offset because the field does not count in its own sum;
  // otherwise storing the result would change it.
  EXPECT_EQ(stored, pe_checksum(out, at));
  fs::remove_all(root);
}

// Compares the packed file with its stub through the PE reader, then ties pack to embed: pack with
// the default folder must give the same bytes as embed of the same payload with that folder named.
TEST_P(PackerTest, KeepsTheStubsProperties) {
  // The main executable's name gives the install folder "vantolex", which the embed command below
  // has to spell out to get the same settings record.
  write_file(dir / "app" / "vantolex.exe", "x");
  ASSERT_EQ(pack(dir / "app", dir / "out.exe").status, 0);
  const std::vector<uint8_t> stub_bytes = read_file(stub), out = read_file(dir / "out.exe");
  PeImage before, after;
  std::string error;
  ASSERT_TRUE(read_pe_image(stub_bytes, &before, &error));
  ASSERT_TRUE(read_pe_image(out, &after, &error)) << error;
  // The main executable is no program, so the subsystem falls back to windows; it equals the
  // stub's because the usual stub is a windows one.
  EXPECT_EQ(after.machine, before.machine);
  EXPECT_EQ(after.subsystem, before.subsystem);
  EXPECT_EQ(after.dll_characteristics, before.dll_characteristics);
  EXPECT_EQ(after.imported_dlls, before.imported_dlls);
  EXPECT_FALSE(after.has_delay_imports);
  // The stub has no icon, version or manifest to keep (its empty directories and its named type
  // go with the rewritten tree); the output gains the settings record.
  EXPECT_EQ(after.resource_type_ids, std::vector<uint32_t>{LAUNCHER_SETTINGS_TYPE});
  EXPECT_EQ(after.resource_type_names, std::vector<std::string>{});
  // The one new section is .payload. The settings record needs none of its own, as it goes into
  // the resource section that the stub has.
  EXPECT_EQ(after.sections.size(), before.sections.size() + 1);
  EXPECT_EQ(after.bytes_after_last_section, 0u);
  // The code and the imports stay byte for byte.
  EXPECT_TRUE(
      std::equal(stub_bytes.begin() + 0x400, stub_bytes.begin() + 0x800, out.begin() + 0x400));
  // embed with the same setting writes the same bytes, and embed without one keeps every stub
  // byte outside the patched header fields.
  write_file(dir / "block.bin", payload_of(dir / "out.exe"));
  // The payload of the first output is embedded again into the same stub; equal files show that
  // both commands write the image in the same way.
  const ToolRun embedded = run({"embed", "--block", dir / "block.bin", "--stub", stub, "--output",
                                dir / "embedded.exe", "--install-folder", "vantolex"});
  ASSERT_EQ(embedded.status, 0) << embedded.err;
  EXPECT_EQ(read_file(dir / "embedded.exe"), out);
  // The library's embed_payload alone gives the expected bytes for an embed without settings, so
  // the command must add nothing to them.
  std::vector<uint8_t> bare;
  ASSERT_TRUE(embed_payload(stub_bytes, payload_of(dir / "out.exe"), &bare, &error)) << error;
  ASSERT_EQ(
      run({"embed", "--block", dir / "block.bin", "--stub", stub, "--output", dir / "bare.exe"})
          .status,
      0);
  EXPECT_EQ(read_file(dir / "bare.exe"), bare);
}

// Shows the choice of the main executable without --exe: the extension counts in any letter case,
// a name keeps its own letters in the payload, and an .exe in a subfolder is no candidate. With
// --exe such a file can be named, here in the form with ".\" and backslashes that list prints.
TEST_P(PackerTest, PicksTheOnlyTopLevelExeAndAcceptsRecordForm) {
  write_file(dir / "app" / "Main.EXE", "main");
  write_file(dir / "app" / "bin" / "helper.exe", "not top level");
  ASSERT_EQ(pack(dir / "app", dir / "auto.exe").status, 0);
  EXPECT_EQ(parse_block(payload_of(dir / "auto.exe")).tail, ".\\Main.EXE");
  ASSERT_EQ(pack(dir / "app", dir / "rec.exe", {"--exe", ".\\bin\\helper.exe"}).status, 0);
  EXPECT_EQ(parse_block(payload_of(dir / "rec.exe")).tail, ".\\bin\\helper.exe");
}

// Links to a file and to a folder outside the input are packed as what they lead to, under the
// link's own name. The tool reads the target, so the payload never holds a link.
TEST_P(PackerTest, FollowsSymbolicLinks) {
  write_file(dir / "outside" / "real.dll", "real content");
  write_file(dir / "outside" / "folder" / "inner.txt", "inner");
  write_file(dir / "app" / "vantolex.exe", "x");
  fs::create_symlink(dir / "outside" / "real.dll", dir / "app" / "linked.dll");
  fs::create_directory_symlink(dir / "outside" / "folder", dir / "app" / "linked_folder");
  ASSERT_EQ(pack(dir / "app", dir / "out.exe").status, 0);
  const Block block = parse_block(payload_of(dir / "out.exe"));
  // The records are linked.dll and vantolex.exe at the top level, then linked_folder's file; index
  // 1 is the executable, which is of no interest here.
  ASSERT_EQ(block.records.size(), 3u);
  EXPECT_EQ(block.records[0].name, ".\\linked.dll");
  EXPECT_EQ(block.records[2].name, ".\\linked_folder\\inner.txt");
  bool ok;
  EXPECT_EQ(text_of(brotli_decompress(block.records[0].data, &ok)), "real content");
  // Wine shows the links made here from Linux as reparse points; Windows itself would have
  // symbolic links and junctions made through its own calls.
  if (windows()) {
    // Records that this part of the test was left out, with the reason, so that the gap shows in
    // the results.
    not_run("the same links as junctions and Windows symbolic links",
            "Wine 8 cannot make junctions, and its CreateSymbolicLinkW makes nothing");
  }
}

// Goes through run() because pack() adds --quiet. The size and the time in the summary vary, so
// only its fixed parts are compared: the start with the counts, the middle, the end, and that it
// is one line.
TEST_P(PackerTest, PrintsASummaryUnlessQuiet) {
  const std::vector<uint8_t> exe = test_images::synthetic_stub({});
  write_file(dir / "app" / "vantolex.exe", exe);
  const ToolRun r =
      run({"pack", "--input-dir", dir / "app", "--output", dir / "out.exe", "--stub", stub});
  ASSERT_EQ(r.status, 0) << r.err;
  // Not a terminal: no progress line.
  EXPECT_EQ(r.err, "");
  // A single file is "1 entry", not "1 entries".
  EXPECT_TRUE(r.out.starts_with((dir / "out.exe").string() + ": 1 entry, " +
                                std::to_string(exe.size()) + " bytes in, "))
      << r.out;
  EXPECT_NE(r.out.find("bytes out ("), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" s, installs into %LOCALAPPDATA%\\vantolex, windows Launcher\n"))
      << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

// Takes the expected rows from the hand parser, so what list prints is checked against the block's
// bytes, and the verdicts of verify against contents that are known.
TEST_P(PackerTest, ListAndVerifyAGoodLauncher) {
  write_file(dir / "app" / "vantolex.exe", "exe");
  write_file(dir / "app" / "data" / "x.txt", "");
  ASSERT_EQ(pack(dir / "app", dir / "out.exe").status, 0);
  const Block block = parse_block(payload_of(dir / "out.exe"));

  const ToolRun list = run({"list", dir / "out.exe"});
  ASSERT_EQ(list.status, 0) << list.err;
  char row[200];
  std::string expected = "compressed  digest                            name\n";
  // The sizes are right-aligned in 10 columns, under the heading "compressed". The names here are
  // short, so a row fits its buffer.
  for (const Record& rec : block.records) {
    std::snprintf(row, sizeof row, "%10zu  %s  %s\n", rec.data.size(), rec.digest.c_str(),
                  rec.name.c_str());
    expected += row;
  }
  expected += "executable: .\\vantolex.exe\n";
  expected += "install folder: %LOCALAPPDATA%\\vantolex\n";
  // The total adds up the compressed streams alone, without the names, lengths and digests around
  // them.
  expected += "total: 2 entries, " +
              std::to_string(block.records[0].data.size() + block.records[1].data.size()) +
              " bytes compressed\n";
  EXPECT_EQ(list.out, expected);

  const ToolRun verify = run({"verify", dir / "out.exe"});
  ASSERT_EQ(verify.status, 0) << verify.err;
  // verify shows the unpacked size, 0 for the empty file, where list shows the compressed one.
  // Even an empty file has a stream to decode and a digest to compare.
  EXPECT_NE(
      verify.out.find("          0  d41d8cd98f00b204e9800998ecf8427e  ok      .\\data\\x.txt\n"),
      std::string::npos)
      << verify.out;
  // "exe" has 3 bytes and x.txt none.
  EXPECT_NE(verify.out.find("3 bytes unpacked: all verified\n"), std::string::npos) << verify.out;
}

// Damage one copy of a good Launcher and check the verdicts of list and verify.
TEST_P(PackerTest, ListAndVerifyDamagedCopies) {
  // The names decide which record a case hits: b.dll comes first and vantolex.exe second. Both are
  // long enough for a stream whose middle byte lies well inside the data.
  write_file(dir / "app" / "vantolex.exe", text_data(5000, 1));
  write_file(dir / "app" / "b.dll", text_data(5000, 2));
  ASSERT_EQ(pack(dir / "app", dir / "good.exe").status, 0);
  const std::vector<uint8_t> good = read_file(dir / "good.exe");
  PeImage image;
  std::string error;
  ASSERT_TRUE(read_pe_image(good, &image, &error));
  const PeSection payload = image.sections.back();
  // A section header has 40 bytes and the payload's is the last one. Offset 8 in it is the virtual
  // size, the field that the cases below overwrite to lie about the payload's length.
  const size_t header = image.section_table_offset + 40 * (image.sections.size() - 1);
  const Block block = parse_block(payload_of(dir / "good.exe"));
  // Past the marker (8), the name's length (4), the name and the stream's length (4). For
  // ".\b.dll", 7 characters, the stream starts 23 bytes into the section.
  const size_t first_stream = payload.raw_offset + 8 + 4 + block.records[0].name.size() + 4;
  // From there past the first stream, its digest (32), the second name's length, the name and the
  // second stream's length.
  const size_t second_stream =
      first_stream + block.records[0].data.size() + 32 + 4 + block.records[1].name.size() + 4;

  struct Case {
    const char* label;
    std::vector<uint8_t> file;
    // The two differ on purpose: list reads the framing only and still succeeds when a stream or a
    // digest is wrong, while verify decodes and compares, and fails.
    int list_status, verify_status;
    std::string message;  // in stderr
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> f = good;
    // Changes the first letter of the opening marker, which is compared with regard to letter
    // case.
    f[payload.raw_offset] = 'V';
    cases.push_back({"bad marker", f, 1, 1, "the payload is not valid: bin file is not valid!"});
  }
  {
    // The section's length cut by 40: the last digest, end marker and tail no longer fit.
    std::vector<uint8_t> f = good;
    // Behind the last digest stand the end marker (8) and the name .\vantolex.exe (14), so that
    // digest ends 22 bytes before the payload's old end. That index now lies beyond the shortened
    // length, and the message names both numbers.
    const uint32_t length = payload.virtual_size - 40;
    test_images::put32(f, header + 8, length);
    cases.push_back({"truncated section", f, 1, 1,
                     "the payload is not valid: payload index " +
                         std::to_string(payload.virtual_size - 22) +
                         " is out of range for a payload of length " + std::to_string(length)});
  }
  {
    // The header still promises the full section, so the PE reader refuses the file before the
    // payload is looked at.
    std::vector<uint8_t> f(good.begin(), good.begin() + payload.raw_offset + 100);
    cases.push_back({"truncated file", f, 1, 1, "section .payload's data runs past the end"});
  }
  {
    std::vector<uint8_t> f = good;
    // A changed bit inside the second stream leaves the framing whole. Whether the stream then
    // fails to decode or decodes to other bytes, the entry fails; the first one still verifies.
    f[second_stream + block.records[1].data.size() / 2] ^= 0x01;
    cases.push_back({"flipped stream byte", f, 0, 1, "1 of 2 entries failed: .\\vantolex.exe"});
  }
  {
    std::vector<uint8_t> f = good;
    // The digest follows its stream directly, so this is the first character of the one for b.dll.
    // The stream decodes, but no longer matches.
    f[first_stream + block.records[0].data.size()] ^= 0x01;  // the first digest
    cases.push_back({"flipped digest", f, 0, 1, "1 of 2 entries failed: .\\b.dll"});
  }
  {
    std::vector<uint8_t> f = good;
    // The largest value that the field can hold. The message sets it against the raw size, which
    // is untouched, so the claim has to be caught by comparing the two.
    test_images::put32(f, header + 8, 0xffffffff);
    cases.push_back({"section larger than the file", f, 1, 1,
                     "the .payload section claims 4294967295 bytes but holds " +
                         std::to_string(payload.raw_size) + " in the file"});
  }
  cases.push_back({"no payload", test_images::synthetic_stub({}), 1, 1,
                   "no .payload section (a Launcher without a payload)"});
  // Each case replaces the same file, and the two commands have to agree on the path in front of
  // their message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(dir / "damaged.exe", c.file);
    const ToolRun list = run({"list", dir / "damaged.exe"});
    const ToolRun verify = run({"verify", dir / "damaged.exe"});
    EXPECT_EQ(list.status, c.list_status) << list.err;
    EXPECT_EQ(verify.status, c.verify_status) << verify.err;
    EXPECT_NE(verify.err.find(c.message), std::string::npos) << verify.err;
    EXPECT_TRUE(verify.err.starts_with("vantolex-pack: error: " + (dir / "damaged.exe").string()))
        << verify.err;
  }
}

// Damages the content of a stream but not its length or its neighbours, so that the entry is
// reached and then refused by the decoder.
TEST_P(PackerTest, VerifyNamesTheStreamThatDoesNotDecode) {
  write_file(dir / "app" / "vantolex.exe", text_data(5000, 1));
  ASSERT_EQ(pack(dir / "app", dir / "good.exe").status, 0);
  std::vector<uint8_t> f = read_file(dir / "good.exe");
  PeImage image;
  std::string error;
  ASSERT_TRUE(read_pe_image(f, &image, &error));
  // Every stream byte 0xff: a 24-bit window, then a last empty meta-block with non-zero fill
  // bits. The framing stays intact, so only the decoder can find it.
  const size_t d_at = image.sections.back().raw_offset + 8 + 4 + 14;
  // be32 reads the stream's length at d_at, and that many bytes after the 4-byte field are
  // overwritten. The 14 in the offset above is the length of the name .\vantolex.exe.
  std::fill_n(f.data() + d_at + 4, be32(f, d_at), 0xff);
  write_file(dir / "bad.exe", f);
  const ToolRun verify = run({"verify", dir / "bad.exe"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("FAILED  .\\vantolex.exe: the stream does not decode"),
            std::string::npos)
      << verify.out;
}

// Each case builds an input folder that cannot be packed and states the expected error. An earlier
// output is in place each time, so the test also sees that a refusal leaves it alone and that no
// temporary file stays.
TEST_P(PackerTest, RefusesBadInputWritingNothing) {
  struct Case {
    const char* label;
    // Called with the path of a folder that does not exist yet; a case that creates nothing tests
    // just that.
    std::function<void(const fs::path& app)> make;
    std::vector<std::string> extra;
    std::string message;  // the whole error line after "vantolex-pack: error: ", with APP
  };
  // 4294967296, one more than the largest length that the format's four bytes can hold.
  const std::string too_big = std::to_string(uint64_t(1) << 32);
  // The keys are the labels of the cases below, letter by letter: runs_here looks a case up by its
  // label and leaves it out for the Windows packer with the reason given here. A renamed label
  // needs its key renamed too.
  const std::map<std::string, std::string> windows_lacks = {
      {"reserved character", "a Windows name cannot hold '?'"},
      {"not UTF-8", "its Windows form, a name with an unpaired surrogate, is not made here"},
      {"not a regular file", "a Windows folder cannot hold a named pipe"},
      {"dangling link", "Wine 8 does not list a dangling Linux link: it is left out, not refused"},
      {"self link", "Wine 8 does not list a looping Linux link: it is left out, not refused"},
  };
  const std::vector<Case> cases = {
      {"missing folder", [](const fs::path&) {}, {}, "APP: No such file or directory"},
      {"folder is a file", [](const fs::path& a) { write_file(a, "x"); }, {}, "APP: not a folder"},
      {"empty folder",
       [](const fs::path& a) { fs::create_directories(a); },
       {},
       "APP: the folder holds no files to pack"},
      {"only empty folders",
       [](const fs::path& a) { fs::create_directories(a / "x" / "y"); },
       {},
       "APP: the folder holds no files to pack"},
      {"exe not found",
       [](const fs::path& a) { write_file(a / "app.exe", "x"); },
       {"--exe", "bin/nope.exe"},
       "--exe bin/nope.exe: APP/bin/nope.exe not found"},
      {"exe differs in case",
       [](const fs::path& a) { write_file(a / "app.exe", "x"); },
       {"--exe", "App.exe"},
       "--exe App.exe: APP/App.exe not found (did you mean .\\app.exe?)"},
      {"exe is a folder",
       [](const fs::path& a) { write_file(a / "bin.exe" / "x", "x"); },
       {"--exe", "bin.exe"},
       "--exe bin.exe: APP/bin.exe is not a regular file"},
      {"exe outside",
       [](const fs::path& a) { write_file(a / "app.exe", "x"); },
       {"--exe", "../app.exe"},
       "--exe ../app.exe: is outside the input folder"},
      {"exe absolute",
       [](const fs::path& a) { write_file(a / "app.exe", "x"); },
       {"--exe", "/bin/sh"},
       "--exe /bin/sh: is not a path relative to the input folder"},
      {"no exe",
       [](const fs::path& a) { write_file(a / "bin" / "app.exe", "x"); },
       {},
       "APP: no .exe at the top level to start; name the main executable with --exe REL"},
      {"two exes",
       [](const fs::path& a) {
         // Made in the order b, a, while the message lists a.exe first: the names are reported
         // sorted, not as they were made.
         write_file(a / "b.exe", "x");
         write_file(a / "a.exe", "x");
       },
       {},
       "APP: 2 .exe files at the top level (a.exe, b.exe); choose the main executable with "
       "--exe REL"},
      {"case collision",
       [](const fs::path& a) {
         // The two clashing names lie in a subfolder, so the comparison is not limited to the top
         // level. The message names both, with the capital first.
         write_file(a / "app.exe", "x");
         write_file(a / "data" / "Read.me", "x");
         write_file(a / "data" / "read.ME", "x");
       },
       {},
       "APP/data/Read.me and APP/data/read.ME: the names differ only in letter case, which "
       "Windows ignores"},
      {"case collision of a file and a folder",
       [](const fs::path& a) {
         // A file and a folder share one set of names on Windows, so lib and LIB clash although
         // they are of different kinds.
         write_file(a / "app.exe", "x");
         write_file(a / "lib", "x");
         write_file(a / "LIB" / "x.dll", "x");
       },
       {},
       "APP/lib and APP/LIB: the names differ only in letter case, which Windows ignores"},
      {"non-ASCII case collision",
       [](const fs::path& a) {
         // The names differ in a letter outside ASCII, a capital against a small e with an acute
         // accent, so comparing just A to Z without case would miss the clash.
         write_file(a / "app.exe", "x");
         write_file(a / "\xc3\x89t\xc3\xa9", "x");
         write_file(a / "\xc3\xa9t\xc3\xa9", "x");
       },
       {},
       "APP/\xc3\x89t\xc3\xa9 and APP/\xc3\xa9t\xc3\xa9: the names differ only in letter case, "
       "which Windows ignores"},
      {"reserved character",
       [](const fs::path& a) {
         write_file(a / "app.exe", "x");
         write_file(a / "what?.txt", "x");
       },
       {},
       "APP/what?.txt: the name holds '?', which Windows does not allow in names"},
      {"device name in a subfolder",
       [](const fs::path& a) {
         write_file(a / "app.exe", "x");
         // An extension does not free a device name, and neither does letter case: Aux.log stands
         // for AUX. The message gives the device in capitals.
         write_file(a / "sub" / "Aux.log", "x");
       },
       {},
       "APP/sub/Aux.log: the name is the device name AUX, which Windows reserves"},
      {"trailing dot on a folder",
       [](const fs::path& a) {
         write_file(a / "app.exe", "x");
         // The rules hold for folder names too; the error names the folder and not the file in it.
         write_file(a / "dir." / "x", "x");
       },
       {},
       "APP/dir.: the name ends in a dot, which Windows drops"},
      {"not UTF-8",
       [](const fs::path& a) {
         write_file(a / "app.exe", "x");
         // The byte 0xe9 at the end of a name would begin a longer UTF-8 sequence that never
         // comes. Linux takes such a name, but the payload's names are text.
         write_file(a / "caf\xe9", "x");
       },
       {},
       "APP/caf\xe9: the name is not valid UTF-8"},
      {"dangling link",
       [](const fs::path& a) {
         write_file(a / "app.exe", "x");
         // A relative link is resolved from the folder that it lies in; gone.dll is not there. The
         // message quotes the link's own text, not a full path.
         fs::create_symlink("gone.dll", a / "lib.dll");
       },
       {},
       "APP/lib.dll: dangling symbolic link (to gone.dll)"},
      {"self link",
       [](const fs::path& a) {
         write_file(a / "app.exe", "x");
         // The link leads to itself, so it never resolves. That is reported as a loop and not as a
         // dangling link.
         fs::create_symlink("me", a / "me");
       },
       {},
       "APP/me: symbolic link loop"},
      {"folder link loop",
       [](const fs::path& a) {
         write_file(a / "app.exe", "x");
         fs::create_directories(a / "sub");
         // ".." is resolved from sub, so up leads back to the input folder. Following it would
         // list the same files again without end; the message says which folder it returns to.
         fs::create_directory_symlink("..", a / "sub" / "up");
       },
       {},
       "APP/sub/up: symbolic link loop (leads back to APP)"},
      {"file too large",
       [](const fs::path& a) {
         write_file(a / "app.exe", "x");
         write_file(a / "huge.bin", "");
         // Growing the file sets its size without writing 4 GiB. The refusal has to come from the
         // listed size, before the content is read.
         fs::resize_file(a / "huge.bin", uint64_t(1) << 32);  // sparse
       },
       {},
       "APP/huge.bin: the file is " + too_big + " bytes; the format holds at most 4294967295"},
      {"not a regular file",
       [](const fs::path& a) {
         write_file(a / "app.exe", "x");
         // Opening a FIFO for reading waits for a writer, and there is none here. It has to be
         // refused by its type, or the run would hang.
         mkfifo((a / "pipe").c_str(), 0600);
       },
       {},
       "APP/pipe: not a regular file or folder"},
      {"the install list's name",
       [](const fs::path& a) {
         write_file(a / "app.exe", "x");
         write_file(a / ".vantolex-install-list", "x");
       },
       {},
       "APP/.vantolex-install-list: the name is one the Launcher keeps for its install list "
       "(.vantolex-install-list and .vantolex-install-list.new, letter case aside)"},
      {"a folder of the install list's temporary name, in other letters",
       [](const fs::path& a) {
         write_file(a / "app.exe", "x");
         write_file(a / ".Vantolex-Install-List.NEW" / "x.txt", "x");
       },
       {},
       "APP/.Vantolex-Install-List.NEW: the name is one the Launcher keeps for its install list "
       "(.vantolex-install-list and .vantolex-install-list.new, letter case aside)"},
  };
  for (const Case& c : cases) {
    if (!runs_here(c.label, windows_lacks)) continue;
    SCOPED_TRACE(c.label);
    const fs::path app = dir / "app";
    // A case must not see files of the one before it, and the first case needs the folder to be
    // missing.
    fs::remove_all(app);
    c.make(app);
    // Stands for the result of an earlier run; its text is compared at the end of each case.
    write_file(dir / "out.exe", "previous output");
    const ToolRun r = pack(app, dir / "out.exe", c.extra);
    EXPECT_EQ(r.status, 1) << r.err;
    std::string message = c.message;
    // Puts the real path in place of each APP. The search starts over at the beginning after each
    // replacement, so the path itself must not contain "APP" in capitals.
    for (size_t at; (at = message.find("APP")) != std::string::npos;) {
      message.replace(at, 3, app.string());
    }
    // Searches rather than compares, because a folder with several problems may give more lines.
    // The closing line that nothing was written has to be the last.
    EXPECT_NE(r.err.find("vantolex-pack: error: " + message), std::string::npos)
        << "got: " << r.err;
    EXPECT_TRUE(r.err.ends_with("vantolex-pack: nothing written\n")) << r.err;
    EXPECT_EQ(text_of(read_file(dir / "out.exe")), "previous output");
    EXPECT_TRUE(leftovers(dir).empty());
  }
}

// Each row: a command that must be refused with a message naming the path and the reason, the
// right status, and the folder as it was (no output, no temporary file, nothing replaced).
TEST_P(PackerTest, RefusalsLeaveEverythingAsItWas) {
  // The shared setting: a folder that could be packed, an output from before, and the objects that
  // rows aim at (a FIFO, a link to nothing, a DLL, a block). They are made once, and each row has
  // to leave them untouched.
  const fs::path app = dir / "app";
  write_file(app / "app.exe", test_images::synthetic_stub({}));
  write_file(dir / "out.exe", "previous output");
  mkfifo((dir / "fifo").c_str(), 0600);
  // An output path that exists as a link but leads nowhere. Writing through it would create
  // nowhere.exe, a file that the user did not name.
  fs::create_symlink(dir / "nowhere.exe", dir / "dangling.exe");
  std::vector<uint8_t> dll = test_images::synthetic_stub({});
  // The COFF header of the synthetic stub starts at 0x44 and has its characteristics 18 bytes in.
  // 0x2000 in the value is the flag that marks a DLL; the rest of the image stays a usable stub.
  test_images::put16(dll, 0x44 + 18, 0x2022);  // the COFF characteristics: DLL
  write_file(dir / "dll.exe", dll);
  write_file(dir / "block.bin", "vantolex");
  struct Case {
    const char* label;
    // Made just before the row and removed right after it. Left in place it would make the later
    // rows fail for its reason and not for their own.
    std::string bad_name;  // a file made in {app} for this row only
    std::vector<std::string> args;
    int status;
    std::string message;  // in stderr
  };
  // No --output here: the rows add their own, which for many of them is the very thing to be
  // refused.
  const std::vector<std::string> pack_args = {"pack", "--input-dir", "{app}", "--stub", "{stub}"};
  auto packing = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = pack_args;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string not_output = "; the output must be a regular file or a new name";
  // On Windows the FIFO is a named pipe that holder.exe serves, refused by its name alone: the
  // server sees no client.
  std::optional<PipeServer> pipe;
  // The server exists only for the Windows packer. Its name carries the process id, as pipe names
  // are shared by the whole system.
  if (windows()) pipe.emplace(GetParam(), "vantolex-" + std::to_string(getpid()), dir);
  std::map<std::string, std::string> windows_lacks = {
      {"terminal escape in a name", "a Windows name cannot hold a control character"},
      {"output a dangling link",
       "Wine 8 shows a dangling Linux link to no call, so it is replaced as a missing name"},
  };
  // When the pipe could not be set up, the rows that need one are left out with that reason, in
  // addition to the two above. This is why the map is not const.
  if (pipe && !pipe->unavailable().empty()) {
    for (const char* row :
         {"output a FIFO", "stub a FIFO", "block a FIFO", "embed into a FIFO", "list a FIFO"}) {
      windows_lacks[row] = pipe->unavailable();
    }
  }
  const std::vector<Case> cases = {
      {"output a FIFO", "", packing({"--output", "{fifo}"}), 1,
       "error: {fifo}: is {a FIFO}" + not_output},
      {"output a dangling link", "", packing({"--output", "{dir}/dangling.exe"}), 1,
       "error: {dir}/dangling.exe: is a symbolic link" + not_output},
      {"output a device", "", packing({"--output", "{null}"}), 1,
       "error: {null}: is a character device" + not_output},
      {"output a folder", "", packing({"--output", "{app}"}), 1,
       "error: {app}: is a folder" + not_output},
      {"option as a value", "", packing({"--output", "--quiet"}), 2,
       "option --output needs a value; --quiet looks like an option (write --output=--quiet if "
       "it is meant)"},
      {"empty input",
       "",
       {"pack", "--input-dir", "", "--output", "{out}"},
       2,
       "--input-dir is empty"},
      {"empty output", "", packing({"--output="}), 2, "--output is empty"},
      {"empty stub",
       "",
       {"pack", "--input-dir", "{app}", "--stub", "", "--output", "{out}"},
       2,
       "--stub is empty"},
      {"empty list argument", "", {"list", ""}, 2, "an argument is empty"},
      {"superscript device name", "COM\xc2\xb9", packing({"--output", "{out}"}), 1,
       "error: {app}/COM\xc2\xb9: the name is the device name COM\xc2\xb9, which Windows reserves"},
      {"console name", "conout$.txt", packing({"--output", "{out}"}), 1,
       "error: {app}/conout$.txt: the name is the device name CONOUT$, which Windows reserves"},
      {"device name before spaces", "CON .txt", packing({"--output", "{out}"}), 1,
       "error: {app}/CON .txt: the name is the device name CON"},
      {"terminal escape in a name", "red\x1b[31m.txt", packing({"--output", "{out}"}), 1,
       "error: {app}/red\\x1b[31m.txt: the name holds a control character"},
      {"stub a DLL",
       "",
       {"pack", "--input-dir", "{app}", "--stub", "{dir}/dll.exe", "--output", "{out}"},
       1,
       "error: stub {dir}/dll.exe: is a DLL (its DLL flag is set), not a Launcher"},
      {"stub a FIFO",
       "",
       {"pack", "--input-dir", "{app}", "--stub", "{fifo}", "--output", "{out}"},
       1,
       "error: stub {fifo}: is {a FIFO}, not a regular file"},
      {"block a FIFO",
       "",
       {"embed", "--block", "{fifo}", "--stub", "{stub}", "--output", "{out}"},
       1,
       "error: {fifo}: is {a FIFO}, not a regular file"},
      {"embed into a FIFO",
       "",
       {"embed", "--block", "{dir}/block.bin", "--stub", "{stub}", "--output", "{fifo}"},
       1,
       "error: {fifo}: is {a FIFO}" + not_output},
      {"list a FIFO", "", {"list", "{fifo}"}, 1, "error: {fifo}: is {a FIFO}, not a regular file"},
      {"verify a device",
       "",
       {"verify", "{zero}"},
       1,
       "error: {zero}: is a character device, not a regular file"},
  };
  // Replaces the placeholders of a row, in its arguments and in its message alike. The values
  // depend on the packer: for the Windows one the FIFO is the pipe's path and the devices are NUL.
  // A value must not contain its own placeholder, since the search starts over after each
  // replacement.
  auto expand = [&](std::string text) {
    const std::pair<std::string, std::string> names[] = {
        {"{app}", app.string()},
        {"{dir}", dir.string()},
        {"{out}", (dir / "out.exe").string()},
        {"{stub}", stub.string()},
        {"{fifo}", pipe ? pipe->path() : (dir / "fifo").string()},
        {"{a FIFO}", windows() ? "a named pipe" : "a FIFO"},
        // Windows has devices by name only.
        {"{null}", windows() ? "NUL" : "/dev/null"},
        {"{zero}", windows() ? "NUL" : "/dev/zero"}};
    for (const auto& [token, value] : names) {
      for (size_t at; (at = text.find(token)) != std::string::npos;)
        text.replace(at, token.size(), value);
    }
    return text;
  };
  // The names and types of what lies in both folders. The type is the link's own and not its
  // target's, so a dangling link that was replaced by a file shows. The two files left out hold
  // the output of the last run and come and go with it.
  auto snapshot = [&] {
    std::vector<std::pair<std::string, fs::file_type>> entries;
    for (const fs::path& folder : {dir, app}) {
      for (auto& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n != "stdout.txt" && n != "stderr.txt")
          entries.emplace_back(e.path(), e.symlink_status().type());
      }
    }
    // The order in which a folder is listed is not fixed, so the entries are sorted before they
    // are compared.
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  // Taken once, after everything is set up; each row is compared with this same state, so a change
  // made by one row also fails those after it.
  const auto before = snapshot();
  for (const Case& c : cases) {
    if (!runs_here(c.label, windows_lacks)) continue;
    SCOPED_TRACE(c.label);
    // An empty name means that the row needs no such file.
    if (!c.bad_name.empty()) write_file(app / c.bad_name, "x");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a));
    const ToolRun r = run(args);
    // Removed before the snapshot, which would otherwise show it as a change.
    if (!c.bad_name.empty()) fs::remove(app / c.bad_name);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("vantolex-pack: " + expand(c.message)), std::string::npos) << r.err;
    // Messages show control characters as \x1b and the like. A raw one could steer the terminal
    // that prints the message.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a raw escape character: " << r.err;
    EXPECT_EQ(snapshot(), before);
    // The snapshot compares names and types, not contents, so the old output's text is checked on
    // its own.
    EXPECT_EQ(text_of(read_file(dir / "out.exe")), "previous output");
  }
  if (pipe && pipe->unavailable().empty()) {
    EXPECT_EQ(pipe->stop(), 0) << "status 4: a packer opened " << pipe->path()
                               << ", taking its server's one instance";
  }
}

// Things a user may not mean, which the packer packs with a warning.
TEST_P(PackerTest, WarnsAndPacks) {
  // Unlike the refusals above, each case here must end with status 0 and an output, and its
  // warning must appear.
  const fs::path app = dir / "app";
  struct Case {
    const char* label;
    std::function<void()> make;
    std::vector<std::string> extra;
    std::string warning;  // the whole line after "vantolex-pack: warning: "
  };
  const std::vector<Case> cases = {
      {"exe not a program",
       [&] { write_file(app / "readme.txt", "hello"); },
       {"--exe", "readme.txt"},
       "{app}/readme.txt: the main executable is not a Windows x86-64 program (no MZ header); "
       "the Launcher will fail to start it, and is a windows program"},
      {"empty exe",
       [&] { write_file(app / "app.exe", ""); },
       {},
       "{app}/app.exe: the main executable is not a Windows x86-64 program (it is empty); the "
       "Launcher will fail to start it, and is a windows program"},
      {"32-bit exe",
       [&] {
         // Only the machine field is changed, to 0x14c, the one for 32-bit x86. The optional
         // header keeps its 64-bit form, 0x20b, so the message shows both values and either one
         // can explain the refusal to call it an x86-64 program.
         test_images::StubOptions x86;
         x86.machine = 0x14c;
         write_file(app / "app.exe", test_images::synthetic_stub(x86));
       },
       {},
       "{app}/app.exe: the main executable is not a Windows x86-64 program (machine 0x14c, "
       "optional header 0x20b); the Launcher will fail to start it, and is a windows program"},
      {"damaged headers",
       [&] {
         std::vector<uint8_t> exe = test_images::synthetic_stub({});
         // The optional header starts at 0x58, its table of directories 112 bytes in, and an entry
         // takes 8 bytes, so this is the address of the second one, the imports.
         test_images::put32(exe, 0x58 + 112 + 8, 0x9000);  // the import table, outside the image
         write_file(app / "app.exe", exe);
       },
       {},
       "{app}/app.exe: the main executable is not a Windows x86-64 program (its headers are "
       "damaged: the import table runs outside the image); the Launcher will fail to start it, and "
       "is a windows program"},
      {"file that changes while read",
       [&] {
         write_file(app / "app.exe", test_images::synthetic_stub({}));
         // Its size is 0 when the folder is listed, and the read finds more.
         fs::create_symlink("/proc/version", app / "version.txt");
       },
       {},
       "{app}/version.txt: the file changed while it was packed; stored as read ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing the folder removes a link in it and not what it leads to, so the file behind
    // version.txt is not touched.
    fs::remove_all(app);
    c.make();
    const ToolRun r = pack(app, dir / "out.exe", c.extra);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string warning = c.warning;
    for (size_t at; (at = warning.find("{app}")) != std::string::npos;) {
      warning.replace(at, 5, app.string());
    }
    EXPECT_NE(r.err.find("vantolex-pack: warning: " + warning), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out.exe"));
  }
}

// The output is allowed to lie in the input folder. The file from the first run must not get into
// the second, or the output would grow with each run.
TEST_P(PackerTest, NeverPacksItsOwnOutput) {
  const fs::path app = dir / "app";
  write_file(app / "app.exe", test_images::synthetic_stub({}));
  ASSERT_EQ(pack(app, app / "out.exe").status, 0);
  const std::vector<uint8_t> first = read_file(app / "out.exe");
  // Again: the first output lies in the folder now, and is neither packed nor a second .exe.
  const ToolRun again = pack(app, app / "out.exe");
  ASSERT_EQ(again.status, 0) << again.err;
  // The whole of stderr: the one warning, and no complaint about two .exe files at the top level,
  // although both app.exe and out.exe are there.
  EXPECT_EQ(again.err, "vantolex-pack: warning: " + (app / "out.exe").string() +
                           ": left out: it is the output being written\n");
  // The same bytes as when the folder held no output.
  EXPECT_EQ(read_file(app / "out.exe"), first);
  EXPECT_TRUE(leftovers(app).empty());
}

// The packer writes to a temporary file first. With an output name of the full length there is no
// room to add a suffix to it, so the temporary name has to be formed in a way that stays within
// the limit.
TEST_P(PackerTest, AnOutputNameNearTheLimitWorks) {
  write_file(dir / "app" / "app.exe", test_images::synthetic_stub({}));
  const std::string name = std::string(251, 'n') + ".exe";  // 255 bytes, the most Linux allows
  const ToolRun r = pack(dir / "app", dir / name);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_block(payload_of(dir / name)).tail, ".\\app.exe");
}

// Writes that fail: the status is 1, the reason is given, and no temporary file is left.
TEST_P(PackerTest, ReportsFailedWrites) {
  if (windows())
    GTEST_SKIP() << "drives the native packer into a full disk (ulimit -f, /dev/full), which Wine "
                    "does not pass on as such";
  // The executable is small; the size of the output comes from noise.bin.
  write_file(dir / "app" / "app.exe", test_images::synthetic_stub({}));
  std::vector<uint8_t> noise(1 << 20);
  uint32_t x = 1;
  // Pseudo-random bytes from a fixed start, the same in each run: x is multiplied and added to,
  // wrapping at 32 bits, and its top byte is used, since the low bits of such a sequence repeat
  // soon. The 1 MiB hardly compresses, so the output is far larger than the limit below.
  for (uint8_t& b : noise) b = uint8_t((x = x * 1103515245 + 12345) >> 24);
  write_file(dir / "app" / "noise.bin", noise);
  // Each path is quoted because the command goes through a shell.
  const std::string pack_command = quote(VANTOLEX_PACK) + " pack --quality 0 --input-dir " +
                                   quote(dir / "app") + " --stub " + quote(stub) + " --output " +
                                   quote(dir / "out.exe");
  // A file size limit of 256 KiB: the write fails (no SIGXFSZ) and the temporary file goes.
  const std::string limited =
      "ulimit -f 512; exec " + pack_command + " 2>" + quote(dir / "err.txt");
  // The command is quoted a second time for the shell that system() starts; the inner sh sets the
  // limit. exec then puts the packer in that shell's place, so the limit binds the packer and the
  // status seen here is the packer's.
  EXPECT_EQ(WEXITSTATUS(std::system(("sh -c " + quote(limited)).c_str())), 1);
  const std::string err = text_of(read_file(dir / "err.txt"));
  EXPECT_NE(err.find(": File too large\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "out.exe"));
  EXPECT_TRUE(leftovers(dir).empty());

  // This time without the limit, to have a good file that list can read.
  ASSERT_EQ(pack(dir / "app", dir / "out.exe").status, 0);
  // /dev/full accepts an open but fails each write for lack of space. list must notice that its
  // rows did not get out and must not end with 0.
  const std::string list = quote(VANTOLEX_PACK) + " list " + quote(dir / "out.exe") +
                           " >/dev/full 2>" + quote(dir / "err.txt");
  EXPECT_EQ(WEXITSTATUS(std::system(list.c_str())), 1);
  EXPECT_EQ(text_of(read_file(dir / "err.txt")),
            "vantolex-pack: error: standard output: No space left on device\n");
}

// Starts the packer directly to get its process id, stops it in mid-work with several signals in
// turn, and checks that it has cleaned up and that the old output is whole.
TEST_P(PackerTest, AnInterruptedRunLeavesNothingBehind) {
  if (windows())
    GTEST_SKIP() << "signals the native process; a Windows program gets Ctrl-C as a console event, "
                    "which this test does not send";
  // 16 MiB on one thread at the default quality take long enough for the signal to arrive while
  // the packer still compresses.
  write_file(dir / "app" / "app.exe", text_data(16 << 20, 13));
  write_file(dir / "out.exe", "previous output");
  const std::vector<std::string> args = {VANTOLEX_PACK,
                                         "pack",
                                         "--input-dir",
                                         (dir / "app").string(),
                                         "--output",
                                         (dir / "out.exe").string(),
                                         "--stub",
                                         stub.string(),
                                         "--quiet",
                                         "--jobs",
                                         "1"};
  // The pointers lead into the strings of args, which therefore must not change or go away before
  // the last start. The list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Besides the signals of a terminal and of kill, some whose default is also to end the process;
  // cleaning up only after Ctrl-C would not pass.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signal_number));
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, VANTOLEX_PACK, nullptr, nullptr, argv.data(), environ), 0);
    // Interrupt once the temporary output exists, i.e. while the file is being compressed.
    for (int i = 0; i < 6000 && leftovers(dir).empty(); ++i) usleep(10000);
    ASSERT_FALSE(leftovers(dir).empty()) << "no temporary output appeared";
    kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The process must end by the signal itself and not by an exit status after cleaning up, so
    // that a shell or a build tool that waits for it can tell that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_TRUE(leftovers(dir).empty());
    EXPECT_EQ(text_of(read_file(dir / "out.exe")), "previous output");
  }
}

// An allocation that fails in the middle of a pack must end in the packer's own way: status 3, a
// message, the old output kept and the temporary file removed.
TEST_P(PackerTest, RunningOutOfMemoryRemovesTheTemporaryFile) {
  if (windows())
    GTEST_SKIP() << "an address-space limit (ulimit -v) would stop Wine itself before the packer";
#ifdef __SANITIZE_ADDRESS__
  // The skip is compiled in only for a build with the address sanitizer, which reserves far more
  // address space than the limit would allow.
  GTEST_SKIP() << "the sanitizers' shadow memory does not start under an address space limit";
#endif
  // The compressor at quality 11 with a 16 MiB window wants far more than the limit allows.
  write_file(dir / "app" / "app.exe", test_images::synthetic_stub({}));
  write_file(dir / "app" / "big.txt", text_data(24 << 20, 5));
  write_file(dir / "out.exe", "previous output");
  // ulimit counts KiB here, so the limit is about 156 MiB for the packer's whole address space.
  // One thread is enough, and exec makes the packer itself run under the limit.
  const std::string command = "ulimit -v 160000; exec " + quote(VANTOLEX_PACK) +
                              " pack --jobs 1 --window 24 --input-dir " + quote(dir / "app") +
                              " --stub " + quote(stub) + " --output " + quote(dir / "out.exe") +
                              " 2>" + quote(dir / "err.txt");
  // 3 is kept for memory that ran out; other failures end with 1 and usage errors with 2.
  EXPECT_EQ(WEXITSTATUS(std::system(("sh -c " + quote(command)).c_str())), 3);
  const std::string err = text_of(read_file(dir / "err.txt"));
  EXPECT_TRUE(err.starts_with("vantolex-pack: error: out of memory: ")) << err;
  EXPECT_TRUE(err.ends_with("; nothing written\n")) << err;
  EXPECT_EQ(text_of(read_file(dir / "out.exe")), "previous output");
  EXPECT_TRUE(leftovers(dir).empty());
}

// verify decodes a file piece by piece and hashes the pieces: a stream that decodes to far more
// than the memory it may use still verifies, and the peak memory does not follow its length.
TEST_P(PackerTest, VerifyHoldsNoWholeFile) {
  if (windows()) GTEST_SKIP() << "measures the native process's peak memory";
  constexpr size_t SIZE = size_t(512) << 20;  // zeros; md5sum gives the digest
  BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  // A low quality and long runs of zeros make the stream quick to write and tiny, although it
  // decodes to 512 MiB. Only the decoded length matters for this test.
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_QUALITY, 2);
  BrotliEncoderSetParameter(encoder, BROTLI_PARAM_LGWIN, 22);
  const std::vector<uint8_t> zeros(1 << 20);
  std::vector<uint8_t> stream;
  // 513 rounds: 512 that feed 1 MiB of zeros each, then one with fed equal to SIZE that feeds
  // nothing and finishes the stream.
  for (size_t fed = 0; fed <= SIZE; fed += zeros.size()) {
    size_t available = fed < SIZE ? zeros.size() : 0;
    const uint8_t* next = zeros.data();
    const BrotliEncoderOperation op =
        fed < SIZE ? BROTLI_OPERATION_PROCESS : BROTLI_OPERATION_FINISH;
    // Repeats the call until this round's input is used up, no output is waiting and, in the last
    // round, the stream is finished. Stopping sooner could lose output that the encoder still
    // holds.
    do {
      size_t no_output = 0;
      ASSERT_TRUE(BrotliEncoderCompressStream(encoder, op, &available, &next, &no_output, nullptr,
                                              nullptr));
      // A size of 0 asks for as much output as is ready. The bytes are the encoder's and are
      // copied before its next call.
      size_t n = 0;
      const uint8_t* out = BrotliEncoderTakeOutput(encoder, &n);
      stream.insert(stream.end(), out, out + n);
    } while (available > 0 || BrotliEncoderHasMoreOutput(encoder) ||
             (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(encoder)));
  }
  BrotliEncoderDestroyInstance(encoder);
  // The block is put together by the library and embedded, which spares the test a 512 MiB file on
  // disk. The digest is given as text and was not computed by the code under test.
  const PayloadRecord record = {".\\zeros.bin", stream, "aa559b4e3523a6c931f08f4df52d58f2"};
  write_file(dir / "block.bin", write_payload(std::span(&record, 1), ".\\zeros.bin"));
  ASSERT_EQ(
      run({"embed", "--block", dir / "block.bin", "--stub", stub, "--output", dir / "big.exe"})
          .status,
      0);

  // GNU time reports the peak of the packer alone (a process spawned from this one would count
  // this one's memory too, as Linux keeps the peak across exec).
  const std::string command = "/usr/bin/time -f %M -o " + quote(dir / "peak.txt") + " " +
                              quote(VANTOLEX_PACK) + " verify " + quote(dir / "big.exe") + " >" +
                              quote(dir / "out.txt") + " 2>&1";
  // The packer's output and its errors go to out.txt and the peak to a file of its own, so the
  // number below can be read without searching.
  const int status = std::system(command.c_str());
  const std::string out = text_of(read_file(dir / "out.txt"));
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find(std::to_string(SIZE) + "  aa559b4e3523a6c931f08f4df52d58f2  ok      "
                                            ".\\zeros.bin\n"),
            std::string::npos)
      << out;
  // The decoder's bound for a 4 MiB window is about 36 MiB; the rest is the process itself
  // (more under the sanitizers). Holding the file would take 512 MiB at least.
  EXPECT_LT(std::stol(text_of(read_file(dir / "peak.txt"))), 160 << 10) << "peak KiB";
}

// Two names that are refused for different reasons in one folder: the packer must go on after the
// first, so that a user can correct them in one go.
TEST_P(PackerTest, ReportsEveryProblemAtOnce) {
  write_file(dir / "app" / "app.exe", "x");
  write_file(dir / "app" / "con", "x");
  write_file(dir / "app" / "a|b", "x");
  const ToolRun r = pack(dir / "app", dir / "out.exe");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/app/con: the name is the device name CON"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/app/a|b: the name holds '|'"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out.exe"));
}

// The file is listed and its size known, but its content cannot be read. That has to stop the pack
// with the file's path and the system's reason, not leave the file out.
TEST_P(PackerTest, RefusesAnUnreadableFile) {
  // The permission bits removed below do not hold for root, so the pack would succeed.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(dir / "app" / "app.exe", "x");
  write_file(dir / "app" / "secret.dat", "x");
  fs::permissions(dir / "app" / "secret.dat", fs::perms::none);
  const ToolRun r = pack(dir / "app", dir / "out.exe");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/app/secret.dat: cannot read: Permission denied"), std::string::npos)
      << r.err;
}

// Calls run() itself, because pack() passes the good stub.
TEST_P(PackerTest, RefusesAnUnusableStub) {
  write_file(dir / "app" / "app.exe", "x");
  struct Case {
    std::vector<uint8_t> stub;
    std::string reason;
  };
  test_images::StubOptions symbols, trailing;
  // Each of the two images has one property that a stub must not have; otherwise they are the
  // usual synthetic stub. The packer adds a section at the end of the image, where a symbol table
  // or trailing bytes would be in the way.
  symbols.symbol_table = true;
  trailing.trailing_bytes = 12;
  const Case cases[] = {
      {{'h', 'i'}, "not a PE32+ x86-64 image (no MZ header)"},
      {test_images::synthetic_stub(symbols), "has a COFF symbol table (use a stripped build)"},
      {test_images::synthetic_stub(trailing), "has 12 bytes after its last section"},
  };
  for (const Case& c : cases) {
    write_file(dir / "bad-stub.exe", c.stub);
    const ToolRun r = run({"pack", "--input-dir", dir / "app", "--output", dir / "out.exe",
                           "--stub", dir / "bad-stub.exe"});
    EXPECT_EQ(r.status, 1);
    // The whole of stderr: one line with "stub" before the path, which tells it from an input file
    // of the same name. The line about nothing written, which ends the refusals of an input
    // folder, is not expected here.
    EXPECT_EQ(r.err, "vantolex-pack: error: stub " + (dir / "bad-stub.exe").string() + ": " +
                         c.reason + "\n");
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
  }
  // A stub that is not there gives the system's reason, in the same form.
  const ToolRun missing = run({"pack", "--input-dir", dir / "app", "--output", dir / "out.exe",
                               "--stub", dir / "none.exe"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "vantolex-pack: error: stub " + (dir / "none.exe").string() +
                             ": No such file or directory\n");
}

// Gives incomplete or wrong command lines, so it uses run() and not pack(). None of the rows names
// a stub: the error must come from reading the options, with status 2, before any file is looked
// for.
TEST_P(PackerTest, UsageErrorsExitWithTwo) {
  const std::string in = (dir / "app").string(), out = (dir / "o.exe").string();
  write_file(dir / "app" / "app.exe", "x");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"unpack"}, "unknown command unpack"},
      {{"pack", "--output", out}, "--input-dir DIR is required"},
      {{"pack", "--input-dir", in}, "--output OUT.exe is required"},
      {{"pack", "--input-dir", in, "--output", out, "--level", "3"}, "unknown option --level"},
      {{"pack", "--input-dir", in, "--output", out, "--quality", "12"},
       "--quality must be a whole number from 0 to 11"},
      {{"pack", "--input-dir", in, "--output", out, "--quality=x"},
       "--quality must be a whole number from 0 to 11"},
      {{"pack", "--input-dir", in, "--output", out, "--window", "9"},
       "--window must be a whole number from 10 to 24"},
      {{"pack", "--input-dir", in, "--output", out, "--jobs", "0"},
       "--jobs must be a whole number from 1 to 1024"},
      {{"pack", "--input-dir", in, "--output", out, "--jobs"}, "option --jobs needs a value"},
      {{"pack", "--input-dir", in, "--output", out, "--chunk-size", "4096"},
       "--chunk-size must be a whole number of MiB from 0 to 4095"},
      {{"pack", "--input-dir", in, "--output", out, "--chunk-size=-1"},
       "--chunk-size must be a whole number of MiB from 0 to 4095"},
      {{"pack", "--input-dir", in, "--output", out, "--chunk-size=1.5"},
       "--chunk-size must be a whole number of MiB from 0 to 4095"},
      {{"pack", "--input-dir", in, "--output", out, "--payload", "blocks"},
       "--payload must be solid or per-file, not blocks"},
      {{"pack", "--input-dir", in, "--output", out, "--block-size", "0"},
       "--block-size must be a whole number of MiB from 1 to 256"},
      {{"pack", "--input-dir", in, "--output", out, "--block-size", "257"},
       "--block-size must be a whole number of MiB from 1 to 256"},
      {{"pack", "--input-dir", in, "--output", out, "--block-size=0.5"},
       "--block-size must be a whole number of MiB from 1 to 256"},
      {{"pack", "--input-dir", in, "--input-dir", in}, "option --input-dir given twice"},
      {{"pack", "--input-dir", in, "--output", out, "extra"}, "unexpected argument extra"},
      {{"pack", "--quiet=yes"}, "option --quiet takes no value"},
      {{"pack", "--input-dir", in, "--output", out, "--quiet", "--quiet"},
       "option --quiet given twice"},
      {{"list"}, "give exactly one OUT.exe"},
      {{"verify", "a.exe", "b.exe"}, "give exactly one OUT.exe"},
      {{"embed", "--output", out}, "--block FILE is required"},
      {{"pack", "--input-dir", in, "--output", out, "--subsystem", "gui"},
       "--subsystem must be console or windows, not gui"},
      {{"pack", "--input-dir", in, "--output", out, "--subsystem=Console"},
       "--subsystem must be console or windows, not Console"},
      {{"pack", "--input-dir", in, "--output", out, "--exit-status", "0"},
       "--exit-status must be application or zero, not 0"},
      {{"pack", "--input-dir", in, "--output", out, "--launcher-lines=on"},
       "option --launcher-lines takes no value"},
      {{"embed", "--block", in + "/app.exe", "--output", out, "--subsystem", "cui"},
       "--subsystem must be console or windows, not cui"},
      {{"embed", "--block", in + "/app.exe", "--output", out, "--exit-status", "status"},
       "--exit-status must be application or zero, not status"},
  };
  for (const Case& c : cases) {
    const ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    // The message must be the first line; the hint after it names the command that was tried,
    // which differs between the rows, so only its start is compared.
    EXPECT_TRUE(r.err.starts_with("vantolex-pack: " + c.message + "\nTry 'vantolex-pack "))
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Many rows name this output, and none of them may have created it.
  EXPECT_FALSE(fs::exists(out));
}

// The settings record of a Launcher, read by hand from its resources; nullopt when it has none.
std::optional<std::vector<uint8_t>> settings_record(const fs::path& exe) {
  // Looks up the record by its resource type and the id 1. A Launcher without one is not an error
  // here: find_resource succeeds and reports it as not present, which becomes nullopt. The tests
  // use this to see when embed stores no settings.
  const std::vector<uint8_t> file = read_file(exe);
  PeImage image;
  std::string error;
  EXPECT_TRUE(read_pe_image(file, &image, &error)) << error;
  Resource found;
  bool present = false;
  EXPECT_TRUE(find_resource(file, image,
                            {.type = LAUNCHER_SETTINGS_TYPE, .first_name = false, .id = 1}, &found,
                            &present, &error))
      << error;
  if (!present) return std::nullopt;
  return found.data;
}

// The install folder and the flags a record holds: version 1, flags, length, UTF-8 name.
std::string stored_folder(const std::vector<uint8_t>& record, uint16_t* flags = nullptr) {
  // Takes the record apart by hand: three 16-bit numbers with the low byte first (version, flags,
  // length of the name in bytes), then the name without a terminator. For "Tool" with no flags
  // that is 01 00 00 00 04 00 and the four letters, 10 bytes in all.
  EXPECT_GE(record.size(), 6u);
  EXPECT_EQ(record[0] | record[1] << 8, 1);
  // The length must fill the rest of the record exactly; nothing may follow the name.
  EXPECT_EQ(size_t(record[4] | record[5] << 8), record.size() - 6);
  if (flags != nullptr) *flags = uint16_t(record[2] | record[3] << 8);
  return {record.begin() + 6, record.end()};
}

std::string faces(int n) {
  std::string s;
  // A face is one character, two UTF-16 units and four UTF-8 bytes. faces(32) therefore has 64
  // units and just fits the limit for a name, although it has 128 bytes; a limit counted in
  // characters or bytes would give another verdict.
  for (int i = 0; i < n; ++i) s += "\xf0\x9f\x98\x80";  // two UTF-16 units each
  return s;
}

// Each rule for an install folder, at and beyond its limit, given with --install-folder and
// taken from the main executable's name.
TEST_P(PackerTest, InstallFolderNamesAreAcceptedOrRefused) {
  // One row for both ways to a folder name. The fourth column is the message after the option's
  // name, or the whole message when the folder comes from the main executable.
  struct Case {
    std::string folder;  // --install-folder's value; "-" for none
    std::string exe;     // the main executable's path in the folder
    std::string stored;  // the stored folder, or empty when refused
    std::string message;
  };
  const std::string x64(64, 'x'), x65(65, 'x');
  const Case cases[] = {
      {"Tool", "app.exe", "Tool", ""},
      {"Example Co\\Tool", "app.exe", "Example Co\\Tool", ""},
      {"Example Co/Tool", "app.exe", "Example Co\\Tool", ""},
      {"\xc3\x9c"
       "ber Tool",
       "app.exe",
       "\xc3\x9c"
       "ber Tool",
       ""},
      {x64, "app.exe", x64, ""},
      {x64 + "/" + x64, "app.exe", x64 + "\\" + x64, ""},
      {faces(32), "app.exe", faces(32), ""},
      {".hidden", "app.exe", ".hidden", ""},
      {"COM10", "app.exe", "COM10", ""},
      {"CONSOLE\\x.con", "app.exe", "CONSOLE\\x.con", ""},
      {x65, "app.exe", "", "'" + x65 + "' is 65 UTF-16 units long; at most 64"},
      {"Co\\" + faces(33), "app.exe", "",
       "'" + faces(33) + "' is 66 UTF-16 units long; at most 64"},
      {"C:\\Tool", "app.exe", "",
       "it starts with the drive C:: it must be a folder inside the local application-data "
       "folder"},
      {"\\Tool", "app.exe", "", "it starts with a separator"},
      {"\\\\server\\share", "app.exe", "", "it starts with a separator"},
      {"Tool\\", "app.exe", "", "it ends in a separator"},
      {"Tool/", "app.exe", "", "it ends in a separator"},
      {"a\\b\\c", "app.exe", "",
       "it holds more than two names; at most two, as in 'Example Co\\Tool'"},
      {"a/b/c", "app.exe", "",
       "it holds more than two names; at most two, as in 'Example Co\\Tool'"},
      {"a\\/b", "app.exe", "", "it holds two separators in a row"},
      {".", "app.exe", "", "'.' is not a folder name: it would name the folder above or itself"},
      {"Co\\..", "app.exe", "",
       "'..' is not a folder name: it would name the folder above or itself"},
      {"To\tol", "app.exe", "",
       "'To\\x09ol': the name holds a control character, which Windows does not allow"},
      {"Tool.", "app.exe", "", "'Tool.': the name ends in a dot, which Windows drops"},
      {"Co \\Tool", "app.exe", "", "'Co ': the name ends in a space, which Windows drops"},
      {"CON", "app.exe", "", "'CON': the name is the device name CON, which Windows reserves"},
      {"Co\\nul.txt", "app.exe", "",
       "'nul.txt': the name is the device name NUL, which Windows reserves"},
      {"Co\\COM1", "app.exe", "",
       "'COM1': the name is the device name COM1, which Windows reserves"},
      // The default: the main executable's name without its extension.
      {"-", "app.exe", "app", ""},
      {"-", "vantolex.exe", "vantolex", ""},
      {"-", "bin/tool.exe", "tool", ""},
      {"-", "My App.v2.exe", "My App.v2", ""},
      {"-", x64 + ".exe", x64, ""},
      {"-", "CON1.exe", "CON1", ""},
      {"-", x65 + ".exe", "",
       "the main executable .\\" + x65 + ".exe gives the install folder '" + x65 +
           "', which cannot be one ('" + x65 +
           "' is 65 UTF-16 units long; at most 64); choose the folder with --install-folder NAME"},
      {"-", ".exe", "",
       "the main executable .\\.exe gives the install folder '', which cannot be one (the name "
       "is empty); choose the folder with --install-folder NAME"},
      {"-", "x .exe", "",
       "the main executable .\\x .exe gives the install folder 'x ', which cannot be one ('x ': "
       "the name ends in a space, which Windows drops); choose the folder with --install-folder "
       "NAME"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // One row for each character that Windows forbids in names. It stands inside the second name, so
  // that the ':' is judged as a character and not as the drive of "C:\Tool".
  for (const char c : std::string("<>:\"|?*")) {
    all.push_back({std::string("Co\\T") + c + "l", "app.exe", "",
                   std::string("'T") + c + "l': the name holds '" + c +
                       "', which Windows does not allow in names"});
  }
  int n = 0;
  for (const Case& c : all) {
    SCOPED_TRACE(c.folder + " / " + c.exe);
    // A new input folder for each row: an executable left from an earlier one would be packed
    // along with it.
    const fs::path app = dir / ("app" + std::to_string(n)), out = dir / "out.exe";
    ++n;
    write_file(app / c.exe, "MZ");
    // The executable is named because some rows have it in a subfolder, where it would not be
    // picked.
    std::vector<std::string> extra = {"--exe", c.exe};
    if (c.folder != "-") extra.insert(extra.end(), {"--install-folder", c.folder});
    const ToolRun r = pack(app, out, extra);
    if (c.stored.empty()) {
      // Control characters come back escaped, as in every message.
      std::string given = c.folder;
      // The message shows the tab as \x09, so the expected text is changed in the same way. No row
      // has more than one tab.
      if (const size_t tab = given.find('\t'); tab != std::string::npos)
        given.replace(tab, 1, "\\x09");
      // A folder given by the option is reported with the option's name in front; one taken from
      // the executable has its whole message in the row, which says where the name came from and
      // how to choose another.
      const std::string message =
          c.folder == "-" ? c.message : "--install-folder " + given + ": " + c.message;
      // A bad name is a usage error, even when it comes from a file's name and not from an option.
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "vantolex-pack: " + message + "\nTry 'vantolex-pack pack --help'.\n");
      EXPECT_FALSE(fs::exists(out));
      EXPECT_TRUE(leftovers(dir).empty());
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const auto record = settings_record(out);
    ASSERT_TRUE(record.has_value());
    // Starts at 1, so the 0 expected below can only have come from the record.
    uint16_t flags = 1;
    EXPECT_EQ(stored_folder(*record, &flags), c.stored);
    EXPECT_EQ(flags, 0);
    // The next row may be a refusal, which checks that no output exists.
    fs::remove(out);
  }
}

// The progress window's setting and its title: given, or the first of the output's
// FileDescription, its ProductName and the install folder's last name that can be a title; a
// refused title is a usage error that writes nothing. Without the window a name is stored only
// when given (a console Launcher's progress line shows it), under its own flag, by the same rule.
TEST_P(PackerTest, ProgressWindowStoresItsDisplayName) {
  struct Case {
    const char* what;
    // For a row that stores the window, --progress-window has to come first: the checks below look
    // at the first option to tell the two kinds apart.
    std::vector<std::string> options;
    std::string name;     // stored; "" for none
    std::string message;  // the usage error's, for a refused one
  };
  // 64 faces of two units and one letter, one unit over the limit of 128; faces(64) alone is
  // exactly at it.
  const std::string long_text = faces(64) + "x";  // 129 units
  const Case cases[] = {
      {"no version information", {"--progress-window"}, "app", ""},
      {"the install folder's last name",
       {"--progress-window", "--install-folder", "Example Co/Tool"},
       "Tool",
       ""},
      {"ProductName", {"--progress-window", "--version-string", "ProductName=Prod"}, "Prod", ""},
      {"FileDescription first",
       {"--progress-window", "--version-string", "ProductName=Prod", "--version-string",
        "FileDescription=Desc"},
       "Desc",
       ""},
      {"a FileDescription too long to be a title",
       {"--progress-window", "--version-string", "FileDescription=" + long_text, "--version-string",
        "ProductName=Prod"},
       "Prod",
       ""},
      {"given",
       {"--progress-window", "--display-name", "My Tool \xe2\x80\x94 Editor", "--version-string",
        "FileDescription=Desc"},
       "My Tool \xe2\x80\x94 Editor",
       ""},
      {"128 units", {"--progress-window", "--display-name", faces(64)}, faces(64), ""},
      {"129 units",
       {"--progress-window", "--display-name", long_text},
       "",
       "--display-name " + long_text + ": it is 129 UTF-16 units long, more than 128"},
      {"empty", {"--progress-window", "--display-name", ""}, "", "--display-name is empty"},
      {"a control character",
       {"--progress-window", "--display-name", "a\tb"},
       "",
       "--display-name a\\x09b: it holds a control character"},
      {"a name without the window", {"--display-name", "Tool"}, "Tool", ""},
      {"a name without the window, refused alike",
       {"--display-name", "a\tb"},
       "",
       "--display-name a\\x09b: it holds a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "app" / "app.exe", "MZ");
    const fs::path out = dir / "out.exe";
    const ToolRun r = pack(dir / "app", out, c.options);
    // A row with a message is a refusal: usage status, that one message, and no output.
    if (!c.message.empty()) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "vantolex-pack: " + c.message + "\nTry 'vantolex-pack pack --help'.\n");
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const bool window = c.options.front() == "--progress-window";
    const std::vector<uint8_t> record = settings_record(out).value();
    LauncherSettings read;
    ASSERT_EQ(read_launcher_settings(record, &read), "");
    EXPECT_EQ(read.progress_window, window);
    EXPECT_EQ(read.display_name, c.name);
    // With the window, just its own flag is set, although a name is stored as well; the flag for a
    // display name is for a record that has a name without the window. Both flags lie in the low
    // byte of the flags, which is record[2].
    EXPECT_EQ(record[2] & (LAUNCHER_SETTINGS_PROGRESS_WINDOW | LAUNCHER_SETTINGS_DISPLAY_NAME),
              window ? LAUNCHER_SETTINGS_PROGRESS_WINDOW : LAUNCHER_SETTINGS_DISPLAY_NAME);
    const ToolRun info = run({"info", out});
    EXPECT_NE(info.out.find(std::string("progress window: ") + (window ? "after 1 s" : "none") +
                            "\ndisplay name: " + c.name + "\n"),
              std::string::npos)
        << info.out;
    // A refused row that follows checks that there is no output, so this one must not stay.
    fs::remove(out);
  }
  // embed stores the window too, named after the stub's own version information or the folder.
  write_file(dir / "app" / "app.exe", "MZ");
  ASSERT_EQ(pack(dir / "app", dir / "plain.exe").status, 0);
  write_file(dir / "block.bin", payload_of(dir / "plain.exe"));
  // No name and no version information are given, so the last part of Co/Tool becomes the title.
  ASSERT_EQ(run({"embed", "--block", dir / "block.bin", "--stub", stub, "--output",
                 dir / "embedded.exe", "--progress-window", "--install-folder", "Co/Tool"})
                .status,
            0);
  LauncherSettings embedded;
  ASSERT_EQ(read_launcher_settings(settings_record(dir / "embedded.exe").value(), &embedded), "");
  EXPECT_TRUE(embedded.progress_window);
  EXPECT_EQ(embedded.display_name, "Tool");
}

// Where a Launcher installs, as list, verify and info show it: a stored setting, none (embed
// without one), and a damaged one, which the Launcher would stop on.
TEST_P(PackerTest, ListVerifyAndInfoNameTheInstallFolder) {
  write_file(dir / "app" / "app.exe", "MZ");
  // One option is written with '/', to see that the shown and stored forms both have '\'.
  ASSERT_EQ(pack(dir / "app", dir / "out.exe",
                 {"--install-folder", "Example Co/Tool", "--launcher-path-variable"})
                .status,
            0);
  const std::string shown = "install folder: %LOCALAPPDATA%\\Example Co\\Tool\n";
  for (const char* command : {"list", "verify", "info"}) {
    const ToolRun r = run({command, dir / "out.exe"});
    EXPECT_EQ(r.status, 0) << command << r.err;
    EXPECT_NE(r.out.find(shown), std::string::npos) << command << r.out;
  }
  EXPECT_NE(run({"info", dir / "out.exe"}).out.find("launcher path variable: VANTOLEX_LAUNCHER\n"),
            std::string::npos);
  uint16_t flags = 0;
  EXPECT_EQ(stored_folder(settings_record(dir / "out.exe").value(), &flags), "Example Co\\Tool");
  // The lowest flag stands for --launcher-path-variable, the one setting besides the folder that
  // was asked for.
  EXPECT_EQ(flags, 1);

  // embed stores a setting only when asked for one.
  write_file(dir / "block.bin", payload_of(dir / "out.exe"));
  ASSERT_EQ(
      run({"embed", "--block", dir / "block.bin", "--stub", stub, "--output", dir / "bare.exe"})
          .status,
      0);
  EXPECT_FALSE(settings_record(dir / "bare.exe").has_value());
  // A Launcher without a record is a good one: the three commands succeed and show the folder that
  // it falls back to, saying that it is not a stored setting.
  for (const char* command : {"list", "verify", "info"}) {
    const ToolRun r = run({command, dir / "bare.exe"});
    EXPECT_EQ(r.status, 0) << command << r.err;
    EXPECT_NE(r.out.find("install folder: %LOCALAPPDATA%\\vantolex (no setting stored)\n"),
              std::string::npos)
        << command << r.out;
  }
  // The folder is checked by the same rules as for pack, and before anything is written.
  const ToolRun refused = run({"embed", "--block", dir / "block.bin", "--stub", stub, "--output",
                               dir / "refused.exe", "--install-folder", "a\\b\\c"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(
      refused.err.starts_with("vantolex-pack: --install-folder a\\b\\c: it holds more "
                              "than two names"))
      << refused.err;
  EXPECT_FALSE(fs::exists(dir / "refused.exe"));

  // A record of another version: list shows it, verify fails, info shows it.
  std::vector<uint8_t> damaged = read_file(dir / "out.exe");
  const std::vector<uint8_t> record = settings_record(dir / "out.exe").value();
  // Finds the record by its own bytes, which avoids working out its place in the resources. The
  // first of them is the low byte of the version, so writing 2 there makes it a record of version
  // 2 and leaves the rest as it was.
  const auto at = std::search(damaged.begin(), damaged.end(), record.begin(), record.end());
  ASSERT_NE(at, damaged.end());
  *at = 2;
  write_file(dir / "damaged.exe", damaged);
  const std::string line =
      "install folder: DAMAGED: the record has version 2; this Launcher reads 1\n";
  const ToolRun list = run({"list", dir / "damaged.exe"});
  // The payload itself is whole, so list still succeeds and only shows the damage. verify has to
  // fail, since this Launcher would install nothing.
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find(line), std::string::npos) << list.out;
  const ToolRun verify = run({"verify", dir / "damaged.exe"});
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find(line), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find(": verification FAILED\n"), std::string::npos) << verify.out;
  EXPECT_EQ(verify.err, "vantolex-pack: error: " + (dir / "damaged.exe").string() +
                            ": the Launcher's settings are damaged, so it stops before it "
                            "installs anything: the record has version 2; this Launcher reads 1\n");
  const ToolRun info = run({"info", dir / "damaged.exe"});
  EXPECT_EQ(info.status, 0);
  // The line is the last one: the flags of a record that cannot be read are not shown.
  EXPECT_TRUE(info.out.ends_with(line)) << info.out;
}

// Help and version go to standard output with status 0, unlike usage errors, which print to
// stderr. The tool's own help must name the commands and the meaning of each exit status.
TEST_P(PackerTest, HelpAndVersion) {
  for (const char* command : {"pack", "list", "verify", "embed"}) {
    const ToolRun r = run({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_TRUE(r.out.starts_with(std::string("Usage: vantolex-pack ") + command)) << r.out;
  }
  const ToolRun tool = run({"--help"});
  EXPECT_EQ(tool.status, 0);
  for (const char* command : {"pack", "list", "verify", "embed"}) {
    EXPECT_NE(tool.out.find(std::string("  vantolex-pack ") + command), std::string::npos);
  }
  EXPECT_NE(tool.out.find("Exit status: 0 on success, 2 on a usage error, 1 on any other"),
            std::string::npos);
  EXPECT_NE(tool.out.find("3 when memory ran out"), std::string::npos);
  const ToolRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version is a string literal that the build defines, joined here at compile time, so the
  // tool must print the version of the build that it is tested with.
  EXPECT_EQ(version.out, "vantolex-pack " VANTOLEX_VERSION "\n");
}

// The default --jobs is the number of cores the packer may run on, not the machine's.
TEST_P(PackerTest, DefaultJobsAreTheCoresItMayRunOn) {
  // taskset limits the packer to core 0, so a count taken from the machine would show up as more
  // than 1 wherever there are more cores. The help text prints the default, which saves running a
  // pack.
  const ToolRun r = run({"pack", "--help"}, {"taskset", "-c", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(default: the number of cores, here 1)"), std::string::npos) << r.out;
}

// The block begins with the marker, but what follows is no record. embed must not parse or repair
// it, so that a test can put a damaged payload into a Launcher.
TEST_P(PackerTest, EmbedWritesTheBlockUnchanged) {
  const std::string raw = "vantolexnot a valid record at all";
  write_file(dir / "block.bin", raw);
  const ToolRun r =
      run({"embed", "--block", dir / "block.bin", "--stub", stub, "--output", dir / "out.exe"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(text_of(payload_of(dir / "out.exe")), raw);
  // Again over its own output: the old section is replaced, not stacked.
  const ToolRun again = run({"embed", "--block", dir / "block.bin", "--stub", dir / "out.exe",
                             "--output", dir / "again.exe"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(dir / "again.exe"), read_file(dir / "out.exe"));

  write_file(dir / "empty.bin", "");
  const ToolRun empty =
      run({"embed", "--block", dir / "empty.bin", "--stub", stub, "--output", dir / "none.exe"});
  // An empty block is refused with status 1, for it is the file's content and not the command line
  // that is wrong.
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "vantolex-pack: error: " + (dir / "empty.bin").string() +
                           ": the block is empty (a section cannot be)\n");
  EXPECT_FALSE(fs::exists(dir / "none.exe"));
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST_P(PackerTest, FindsTheStubInOrderFromItsOwnFolder) {
  if (windows()) GTEST_SKIP() << "lays out copies of the native packer";
  // A copy of the packer in a fake build tree; a stub, each with DLL characteristics of its own
  // (the subsystem is the main executable's), goes into each place it looks, from the last to the
  // first, and the latest one placed wins.
  const fs::path host = dir / "build" / "host";
  // The packer looks relative to where it lies, so it is copied into a tree made for this test;
  // run from its usual place it would find the real build's Launcher.
  fs::create_directories(host);
  fs::copy_file(VANTOLEX_PACK, host / "vantolex-pack");
  write_file(dir / "app" / "app.exe", "x");
  // Packs without --stub, using the copied packer, and returns the DLL characteristics of the
  // output. The packer keeps these from the stub, so they tell which of the stubs it took.
  auto packed_flags = [&] {
    const std::string command = quote((host / "vantolex-pack").string()) + " pack --quiet " +
                                "--input-dir " + quote(dir / "app") + " --output " +
                                quote(dir / "out.exe");
    EXPECT_EQ(std::system(command.c_str()), 0);
    PeImage image;
    std::string error;
    EXPECT_TRUE(read_pe_image(read_file(dir / "out.exe"), &image, &error)) << error;
    return image.dll_characteristics;
  };
  // The rows go from the place that is looked at last to the first. The stubs stay where they are
  // put, so from the second row on the packer has a choice and must take the newest.
  const struct {
    fs::path stub;
    uint16_t flags;
  } places[] = {
      {host / "launcher.exe", 0x0160},                                  // beside: the Windows zip
      {dir / "build" / "windows" / "launcher.exe", 0x4160},             // the build tree
      {dir / "build" / "share" / "vantolex" / "launcher.exe", 0x8160},  // installed
  };
  for (const auto& place : places) {
    test_images::StubOptions options;
    options.dll_characteristics = place.flags;
    // Only host exists so far; the other places need their folders first.
    fs::create_directories(place.stub.parent_path());
    write_file(place.stub, test_images::synthetic_stub(options));
    EXPECT_EQ(packed_flags(), place.flags) << place.stub;
  }
}

// The checksum field of a PE file, and what it should hold.
void expect_true_checksum(const fs::path& exe) {
  const std::vector<uint8_t> f = read_file(exe);
  // The optional header of the synthetic stub begins at 0x58 and the checksum is 64 bytes into it.
  // The packer leaves the headers in place, so the offset also holds for outputs made from that
  // stub, but not for those of another one.
  const size_t field = 0x58 + 64;  // the synthetic stub's optional header
  // The four bytes of the field are read below without a check of their own.
  ASSERT_GT(f.size(), field + 4);
  const uint32_t stored = uint32_t(f[field]) | uint32_t(f[field + 1]) << 8 |
                          uint32_t(f[field + 2]) << 16 | uint32_t(f[field + 3]) << 24;
  EXPECT_EQ(stored, pe_checksum(f, field)) << exe;
}

IconGroup icon_of(const fs::path& exe) {
  // Reads the icon through the packer's own reader and reports a failure when there is none. After
  // such a failure the empty group is returned, and the test's comparison goes on with it.
  IconGroup icon;
  bool found = false;
  std::string error;
  EXPECT_TRUE(read_icon_group(read_file(exe), &icon, &found, &error)) << error;
  EXPECT_TRUE(found) << exe;
  return icon;
}

// An executable whose icon group holds a 32x32 and a 16x16 image.
std::vector<uint8_t> exe_with_icon(uint8_t fill) {
  // The fill tells icons apart, so a test can see whose icon was taken; the two images of one icon
  // differ by 1. The first four bytes hold the number 40, the size of a bitmap header, which makes
  // the data look like a bitmap.
  std::vector<uint8_t> big(2000, fill), small(300, uint8_t(fill + 1));
  big[0] = small[0] = 40;
  big[1] = big[2] = big[3] = small[1] = small[2] = small[3] = 0;
  // The head of an icon group: a reserved 0, the type 1 for icons and the count 2, each in 16 bits
  // with the low byte first.
  std::vector<uint8_t> group = {0, 0, 1, 0, 2, 0};
  for (const auto& [size, id, data] : {std::tuple{32, 5, &big}, std::tuple{16, 6, &small}}) {
    const uint32_t n = uint32_t(data->size());
    // An entry of 14 bytes: width, height, two zeros, 1 plane, 32 bits, the image's size in four
    // bytes and its id in two. For 2000 bytes the size is d0 07 00 00; just the lower two bytes
    // are filled in, which is enough below 65536.
    const uint8_t entry[14] = {uint8_t(size), uint8_t(size),   0, 0, 1,           0, 32, 0,
                               uint8_t(n),    uint8_t(n >> 8), 0, 0, uint8_t(id), 0};
    group.insert(group.end(), entry, entry + 14);
  }
  test_images::StubOptions o;
  // Type 3 holds the single images under the ids that the group names, 5 and 6, and type 14 the
  // group itself.
  o.rsrc = test_images::resource_section(
      0x3000, {{3, u"", 5, 0x409, big}, {3, u"", 6, 0x409, small}, {14, u"", 1, 0x409, group}});
  return test_images::synthetic_stub(o);
}

// An .ico file of one 16x16 bitmap.
std::vector<uint8_t> ico_file(uint8_t fill) {
  // A header of 6 bytes and one entry of 16, whose last field is the image's offset, 22. The size
  // field stays 0 here and is set below, once the image exists.
  std::vector<uint8_t> f = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 22, 0, 0, 0};
  // 1128 bytes are what a 16x16 bitmap of 32 bits takes: 40 for its header, 16 * 16 * 4 = 1024 for
  // the pixels and 16 rows of 4 bytes for the mask.
  std::vector<uint8_t> image(1128, fill);
  image[0] = 40;
  image[1] = image[2] = image[3] = 0;
  // The size with its low byte first: 1128 is 0x468, so 68 and 04. It must match the image,
  // because the packer refuses one that runs past the file's end.
  f[14] = uint8_t(image.size());
  f[15] = uint8_t(image.size() >> 8);
  f.insert(f.end(), image.begin(), image.end());
  return f;
}

// A make-rule depfile read back by the rules of CMake's reader: "\ " after 2N backslashes is N
// backslashes and a space, "\#" is '#' (the backslashes before it stay), "$$" is '$', a
// backslash at a line's end continues it, other backslashes are themselves. {target, files}.
std::pair<std::string, std::vector<std::string>> read_depfile(const std::string& text) {
  std::vector<std::string> names;
  std::string name;
  bool target_done = false;
  std::string target;
  // Ends the name collected so far. The first one that ends in ':' is the target, without the
  // colon; after it a colon belongs to the name. Nothing happens when no name has begun, so
  // several spaces in a row give no empty entries.
  auto end_name = [&] {
    if (name.empty()) return;
    if (!target_done && name.back() == ':') {
      name.pop_back();
      target = name;
      target_done = true;
    } else {
      names.push_back(name);
    }
    name.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // The number of backslashes that start at i. What follows them decides what they mean, so they
    // are looked at together and not one at a time.
    size_t run = 0;
    while (i + run < text.size() && text[i + run] == '\\') ++run;
    // An odd number before a space: the last one escapes the space and the others come in pairs.
    // Three of them and a space give one backslash and a space in the name. An even number does
    // not match here; those stay as they are and the space ends the name.
    if (run > 0 && i + run < text.size() && text[i + run] == ' ' && run % 2 == 1) {
      name.append(run / 2, '\\');
      name.push_back(' ');
      // Moves to the character that was escaped; the loop's own step then passes it.
      i += run;
    } else if (run > 0 && i + run < text.size() && text[i + run] == '#') {
      // Before '#' only the last backslash is an escape, and the others are not halved, unlike
      // before a space.
      name.append(run - 1, '\\');
      name.push_back('#');
      i += run;
    } else if (run == 1 && i + 1 < text.size() && text[i + 1] == '\n') {
      // A single backslash at the end of a line: the line goes on, and the break still separates
      // two names.
      end_name();
      ++i;
    } else if (run > 0) {
      // Backslashes with no special character after them are part of the name, as in a Windows
      // path. The index stops at the last one, since the loop steps past it.
      name.append(run, '\\');
      i += run - 1;
    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') {
      name.push_back('$');
      ++i;
    } else if (text[i] == ' ' || text[i] == '\n') {
      end_name();
    } else {
      name.push_back(text[i]);
    }
  }
  // The last name may not be followed by a line break.
  end_name();
  return {target, names};
}

// --depfile names every file a pack read, by absolute path, whatever characters the names hold;
// it appears only with a whole pack and replaces the old one only then.
TEST_P(PackerTest, DepfileNamesEveryFileThePackRead) {
  // The folder's own name has a space, so each path below it needs escaping, not only the file
  // that has a space in its name.
  const fs::path app = dir / "my app";
  write_file(app / "app.exe", test_images::synthetic_stub({}));
  const std::vector<std::string> names = {"with space.txt", "#hash", "$dollar$", "data/deep.bin"};
  for (const std::string& name : names) write_file(app / name, name);
  write_file(dir / "icon.ico", ico_file(3));
  const fs::path depfile = dir / "out.d";
  // The Windows packer writes Z:\ paths, which the test spells back.
  auto posix = [&](std::string name) {
    // Under Wine the drive Z: is the root of the Linux file system. Z:\tmp\x loses its first two
    // characters and, with the separators turned, becomes /tmp/x; other names are returned as they
    // are.
    if (!windows() || !name.starts_with("Z:\\")) return name;
    name.erase(0, 2);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  };
  const ToolRun r = pack(app, dir / "out.exe",
                         {"--icon", (dir / "icon.ico").string(), "--depfile", depfile.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto [target, deps] = read_depfile(read_text(depfile));
  EXPECT_EQ(posix(target), (dir / "out.exe").string());
  std::vector<std::string> got;
  for (const std::string& d : deps) got.push_back(posix(d));
  // What the pack reads besides the folder's files counts too: the stub and the icon, so that a
  // build runs again when one of them changes.
  std::vector<std::string> expected = {(app / "app.exe").string(), stub.string(),
                                       (dir / "icon.ico").string()};
  for (const std::string& name : names) expected.push_back((app / name).string());
  // The order of the names means nothing to a build tool, so both lists are sorted; a file listed
  // twice would still fail the comparison.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected) << read_text(depfile);
  // The depfile is plain data, so its owner must not get the right to execute it, as the output's
  // owner may.
  EXPECT_EQ(fs::status(depfile).permissions() & fs::perms::owner_exec, fs::perms::none);

  // A failed pack, a path the depfile cannot hold and a depfile that is a folder all leave the
  // old one and the output as they were, and nothing else behind.
  const std::string before = read_text(depfile);
  const std::vector<uint8_t> output = read_file(dir / "out.exe");
  // A name that ends in a dot is refused, which makes the whole pack fail. The file is removed
  // again at once, so that the cases below fail for their own reasons.
  write_file(app / "x.", "refused");
  const ToolRun failed = pack(app, dir / "out.exe", {"--depfile", depfile.string()});
  fs::remove(app / "x.");
  EXPECT_EQ(failed.status, 1);
  struct Refusal {
    const char* label;
    fs::path output, depfile;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"the depfile a folder", dir / "out.exe", app, app.string() + ": is a folder"},
      {"an output the depfile cannot hold", dir / "out\\", depfile,
       "--depfile: " + (dir / "out\\").string() + ": it ends in a backslash"},
  };
  for (const Refusal& c : refusals) {
    if (!runs_here(c.label, {{"an output the depfile cannot hold",
                              "a Windows name cannot end in a backslash"}})) {
      continue;
    }
    SCOPED_TRACE(c.label);
    const ToolRun refused = pack(app, c.output, {"--depfile", c.depfile.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("vantolex-pack: error: " + c.message), std::string::npos)
        << refused.err;
    EXPECT_TRUE(refused.err.ends_with("vantolex-pack: nothing written\n")) << refused.err;
    // One case uses the output of the good pack, which must still exist; for the other the output
    // must not have been created.
    EXPECT_FALSE(fs::exists(c.output) && c.output != dir / "out.exe");
  }
  EXPECT_EQ(read_text(depfile), before);
  EXPECT_EQ(read_file(dir / "out.exe"), output);
  EXPECT_TRUE(leftovers(dir).empty());
}

TEST_P(PackerTest, GivesTheOutputTheMainExecutablesIcon) {
  write_file(dir / "app" / "app.exe", exe_with_icon(7));
  // A second file with another icon: the output must take the main executable's and not the first
  // or last one found in the folder.
  write_file(dir / "app" / "other.dll", exe_with_icon(9));
  ASSERT_EQ(pack(dir / "app", dir / "out.exe", {"--exe", "app.exe"}).status, 0);
  const IconGroup source = icon_of(dir / "app" / "app.exe"), output = icon_of(dir / "out.exe");
  EXPECT_EQ(output.images, source.images);
  EXPECT_EQ(output.images.size(), 2u);
  PeImage image;
  std::string error;
  ASSERT_TRUE(read_pe_image(read_file(dir / "out.exe"), &image, &error)) << error;
  // The types are listed in ascending order, with the settings record between the two icon types.
  EXPECT_EQ(
      image.resource_type_ids,
      (std::vector<uint32_t>{PE_RESOURCE_ICON, LAUNCHER_SETTINGS_TYPE, PE_RESOURCE_GROUP_ICON}));
  // The resource section grows with the icon, and the payload still has to be the last section,
  // where the Launcher and the inspecting commands look for it.
  EXPECT_EQ(image.sections.back().name, ".payload");
  expect_true_checksum(dir / "out.exe");
  const ToolRun verify = run({"verify", dir / "out.exe"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // One whose icon group names a missing image: a warning, and the Launcher keeps its icon.
  test_images::StubOptions damaged;
  // The group's single entry ends in the id 9, while the only image has the id 5.
  damaged.rsrc = test_images::resource_section(
      0x3000, {{3, u"", 5, 0, std::vector<uint8_t>(40, 40)},
               {14, u"", 1, 0, {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 9, 0}}});
  write_file(dir / "damaged" / "app.exe", test_images::synthetic_stub(damaged));
  const ToolRun warned = pack(dir / "damaged", dir / "damaged.exe");
  ASSERT_EQ(warned.status, 0) << warned.err;
  EXPECT_EQ(warned.err, "vantolex-pack: warning: " + (dir / "damaged" / "app.exe").string() +
                            ": its icon cannot be read (the first icon group names icon 9, which "
                            "is missing); the Launcher keeps its own\n");

  // A main executable without an icon, or one that is no PE image, keeps the stub's resources:
  // here none but the settings record, behind the same code and imports.
  write_file(dir / "plain" / "app.exe", test_images::synthetic_stub({}));
  write_file(dir / "plain" / "readme.txt", "x");
  write_file(dir / "text" / "app.exe", "MZ but not an image");
  // The first is a program without an icon, which is nothing to warn about; the second is no
  // program at all, which is warned about for that reason and not for its icon.
  for (const char* folder : {"plain", "text"}) {
    const ToolRun r = pack(dir / folder, dir / "plain.exe");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::string(folder) == "plain"
                         ? ""
                         : "vantolex-pack: warning: " + (dir / "text" / "app.exe").string() +
                               ": the main executable is not a Windows x86-64 program (no PE "
                               "header); the Launcher will fail to start it, and is a windows "
                               "program\n");
    const std::vector<uint8_t> out = read_file(dir / "plain.exe"), stub_bytes = read_file(stub);
    // The same range of bytes as in KeepsTheStubsProperties: code and imports, unchanged by the
    // rewritten resources.
    EXPECT_TRUE(
        std::equal(stub_bytes.begin() + 0x400, stub_bytes.begin() + 0x800, out.begin() + 0x400))
        << folder;
    ASSERT_TRUE(read_pe_image(out, &image, &error)) << error;
    EXPECT_EQ(image.resource_type_ids, std::vector<uint32_t>{LAUNCHER_SETTINGS_TYPE}) << folder;
  }
}

// The executable has an icon of its own, so the given file must win over it. The images are
// compared with those that the icon reader finds in the same bytes.
TEST_P(PackerTest, IconFileReplacesTheExecutablesIcon) {
  write_file(dir / "app" / "app.exe", exe_with_icon(7));
  write_file(dir / "good.ico", ico_file(3));
  ASSERT_EQ(pack(dir / "app", dir / "out.exe", {"--icon", dir / "good.ico"}).status, 0);
  IconGroup expected;
  std::string error;
  ASSERT_TRUE(parse_ico(ico_file(3), &expected, &error)) << error;
  EXPECT_EQ(icon_of(dir / "out.exe").images, expected.images);
  expect_true_checksum(dir / "out.exe");
  // The same output, however the stub came: a packed Launcher as the stub gives the same bytes.
  const std::vector<uint8_t> first = read_file(dir / "out.exe");
  // Needs run() for its own stub, and so has to repeat the per-file kind that pack() would add.
  // The icon, the settings and the payload of the stub must all be replaced for the bytes to come
  // out the same.
  ASSERT_EQ(run({"pack", "--input-dir", dir / "app", "--output", dir / "again.exe", "--stub",
                 dir / "out.exe", "--quiet", "--icon", dir / "good.ico", "--payload", "per-file"})
                .status,
            0);
  EXPECT_EQ(read_file(dir / "again.exe"), first);
}

TEST_P(PackerTest, RefusesAnIconFileThatIsNotAnIco) {
  write_file(dir / "app" / "app.exe", exe_with_icon(7));
  std::vector<uint8_t> cut = ico_file(3);
  // One byte short: the entry still claims the full 1128 bytes, so the image reaches past the end.
  cut.pop_back();
  write_file(dir / "cut.ico", cut);
  write_file(dir / "text.ico", "not an icon");
  write_file(dir / "out.exe", "kept");
  struct Case {
    fs::path file;
    std::string reason;
  };
  const Case cases[] = {
      {dir / "cut.ico", "image 1 of the icon file lies outside the file"},
      {dir / "text.ico", "not an icon file (no .ico header)"},
      {dir / "none.ico", "No such file or directory"},
  };
  for (const Case& c : cases) {
    const ToolRun r = pack(dir / "app", dir / "out.exe", {"--icon", c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vantolex-pack: error: " + c.file.string() + ": " + c.reason +
                         "\nvantolex-pack: nothing written\n");
    EXPECT_EQ(text_of(read_file(dir / "out.exe")), "kept");
    EXPECT_TRUE(leftovers(dir).empty());
  }
  // An empty value is a mistake in the command line, so its status is 2, while a file that cannot
  // be used gives 1.
  EXPECT_EQ(pack(dir / "app", dir / "out.exe", {"--icon="}).status, 2);
}

// The checksum covers the finished file, whatever the payload is: a block that no reader would
// accept, and a real pack with files of several sizes.
TEST_P(PackerTest, EmbedWritesATrueChecksum) {
  write_file(dir / "block.bin", std::string(12345, 'b'));
  ASSERT_EQ(
      run({"embed", "--block", dir / "block.bin", "--stub", stub, "--output", dir / "out.exe"})
          .status,
      0);
  expect_true_checksum(dir / "out.exe");
  make_fixture(dir / "app");
  ASSERT_EQ(
      pack(dir / "app", dir / "packed.exe", {"--exe", "bin/app.exe", "--quality", "2"}).status, 0);
  expect_true_checksum(dir / "packed.exe");
}

// A synthetic stub that differs only in its subsystem: 2 is a windows program and 3 a console one.
std::vector<uint8_t> exe_of_subsystem(uint16_t subsystem) {
  test_images::StubOptions o;
  o.subsystem = subsystem;
  return test_images::synthetic_stub(o);
}

// pack gives the Launcher the main executable's subsystem when it is console or windows, windows
// for any other and for a file that is no Windows x86-64 program, or --subsystem's, whatever the
// stub's; embed keeps the stub's unless told. The stub is the same for both: the header's field
// and the checksum, which is the final file's, are the only bytes that differ.
TEST_P(PackerTest, TheLaunchersSubsystemFollowsTheMainExecutable) {
  const fs::path console_stub = dir / "console-stub.exe";
  write_file(console_stub, exe_of_subsystem(PE_SUBSYSTEM_WINDOWS_CUI));
  const std::string no_program =
      ": the main executable is not a Windows x86-64 program (no PE header); the Launcher will "
      "fail to start it";
  struct Case {
    const char* what;
    std::vector<uint8_t> exe;
    fs::path stub;  // empty: the usual windows one
    std::vector<std::string> options;
    uint16_t subsystem;
    std::string shown;    // as info and the summary line name it
    std::string warning;  // after the main executable's path; "" for none
  };
  // Has the first two bytes of a program and nothing that follows from them, so the reason in the
  // warning is the missing PE header.
  const std::vector<uint8_t> text = {'M', 'Z', ' ', 'n', 'o', ' ', 'P', 'E'};
  const Case cases[] = {
      {"a console program", exe_of_subsystem(3), {}, {}, 3, "console", ""},
      {"a windows program", exe_of_subsystem(2), {}, {}, 2, "windows", ""},
      {"a windows program, a console stub",
       exe_of_subsystem(2),
       console_stub,
       {},
       2,
       "windows",
       ""},
      {"a native program", exe_of_subsystem(1), {}, {}, 2, "windows", ""},
      {"no program", text, {}, {}, 2, "windows", no_program + ", and is a windows program"},
      {"a console program made windows",
       exe_of_subsystem(3),
       console_stub,
       {"--subsystem", "windows"},
       2,
       "windows",
       ""},
      {"a windows program made console",
       exe_of_subsystem(2),
       {},
       {"--subsystem=console"},
       3,
       "console",
       ""},
      {"no program made console", text, {}, {"--subsystem", "console"}, 3, "console", no_program},
  };
  const fs::path app = dir / "app", out = dir / "out.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app);
    write_file(app / "app.exe", c.exe);
    // Without --quiet, since the summary line is checked for the kind of Launcher; the payload's
    // kind does not matter here.
    std::vector<std::string> args = {
        "pack", "--input-dir", app, "--output", out, "--stub", c.stub.empty() ? stub : c.stub};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.warning.empty() ? ""
                                       : "vantolex-pack: warning: " + (app / "app.exe").string() +
                                             c.warning + "\n");
    // The summary ends with the install folder, taken from app.exe, and the kind of the Launcher
    // as it was written, not as the stub had it.
    EXPECT_TRUE(r.out.ends_with("\\app, " + c.shown + " Launcher\n")) << r.out;
    PeImage image;
    std::string error;
    ASSERT_TRUE(read_pe_image(read_file(out), &image, &error)) << error;
    EXPECT_EQ(image.subsystem, c.subsystem);
    expect_true_checksum(out);
    const ToolRun info = run({"info", out});
    EXPECT_NE(info.out.find("\nsubsystem: " + c.shown + "\n"), std::string::npos) << info.out;
  }

  // One folder both ways: the subsystem field and the checksum differ, nothing else.
  write_file(app / "app.exe", exe_of_subsystem(3));
  ASSERT_EQ(pack(app, dir / "console.exe").status, 0);
  ASSERT_EQ(pack(app, dir / "windows.exe", {"--subsystem", "windows"}).status, 0);
  const std::vector<uint8_t> console = read_file(dir / "console.exe"),
                             windows = read_file(dir / "windows.exe");
  // The loop below walks both files with one index.
  ASSERT_EQ(console.size(), windows.size());
  const size_t checksum = 0x58 + 64, subsystem = 0x58 + 68;  // the synthetic stub's fields
  std::vector<size_t> differ;
  for (size_t i = 0; i < console.size(); ++i) {
    // The four bytes of the checksum are passed over, as they follow from the rest. The subsystem
    // has two bytes, but 2 and 3 differ in the lower one only, so exactly one offset, 0x58 + 68 =
    // 0x9c, must remain.
    if (console[i] != windows[i] && (i < checksum || i >= checksum + 4)) differ.push_back(i);
  }
  EXPECT_EQ(differ, std::vector<size_t>{subsystem});

  // embed: the stub's subsystem, or --subsystem's, and no settings record for it.
  write_file(dir / "block.bin", payload_of(dir / "console.exe"));
  const struct {
    fs::path stub;
    std::vector<std::string> options;
    uint16_t subsystem;
  } embeds[] = {
      {stub, {}, 2},
      {console_stub, {}, 3},
      {stub, {"--subsystem", "console"}, 3},
      {console_stub, {"--subsystem", "windows"}, 2},
  };
  for (const auto& e : embeds) {
    // The second option element is the subsystem's name; the rows give either no options or two.
    SCOPED_TRACE(e.stub.filename().string() + (e.options.empty() ? "" : " " + e.options[1]));
    std::vector<std::string> args = {"embed",    "--block", dir / "block.bin", "--stub", e.stub,
                                     "--output", out};
    args.insert(args.end(), e.options.begin(), e.options.end());
    const ToolRun r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    PeImage image;
    std::string error;
    ASSERT_TRUE(read_pe_image(read_file(out), &image, &error)) << error;
    EXPECT_EQ(image.subsystem, e.subsystem);
    expect_true_checksum(out);
    // The subsystem lies in the file's header alone; asking for one is no reason to store a
    // settings record.
    EXPECT_FALSE(settings_record(out).has_value());
  }
}

// --exit-status, --launcher-lines and --keep-old-files as the record's flags and as info shows
// them. pack passes the application's status on unless told; embed stores a record only for a
// settings option, with the same default, and without one the Launcher ends with 0 and keeps old
// files, as each without a record.
TEST_P(PackerTest, ExitStatusLauncherLinesAndOldFilesAreStored) {
  // One folder with a console program and one with a windows program: the same options are shown
  // differently, because a windows Launcher prints its lines without being told to.
  write_file(dir / "console" / "app.exe", exe_of_subsystem(PE_SUBSYSTEM_WINDOWS_CUI));
  write_file(dir / "windows" / "app.exe", exe_of_subsystem(PE_SUBSYSTEM_WINDOWS_GUI));
  ASSERT_EQ(pack(dir / "console", dir / "plain.exe").status, 0);
  write_file(dir / "block.bin", payload_of(dir / "plain.exe"));
  const fs::path out = dir / "out.exe";
  // Builds a whole pack command, since the rows are passed to run() just as those for embed are.
  auto packed = [&](const char* folder, std::vector<std::string> extra) {
    std::vector<std::string> args = {"pack", "--input-dir", dir / folder, "--output",
                                     out,    "--stub",      stub,         "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  auto embedded = [&](std::vector<std::string> extra) {
    // The usual stub is a windows one. With the subsystem set to console, the shown state of the
    // launcher lines depends on the option alone.
    std::vector<std::string> args = {"embed",    "--block", dir / "block.bin", "--stub", stub,
                                     "--output", out,       "--subsystem",     "console"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::string application = "exit status: the application's\n", zero = "exit status: 0\n",
                    off = "launcher lines: off\n", on = "launcher lines: on\n",
                    always = "launcher lines: on (a windows Launcher always prints them)\n",
                    removed = "old files: removed\n", kept = "old files: kept\n";
  const uint16_t ZERO = LAUNCHER_SETTINGS_EXIT_STATUS_ZERO,
                 LINES = LAUNCHER_SETTINGS_LAUNCHER_LINES, KEEP = LAUNCHER_SETTINGS_KEEP_OLD_FILES;
  struct Case {
    // The first letter of the label matters: the check of the folder below takes a label that
    // starts with 'e' for an embed row.
    const char* what;
    std::vector<std::string> args;
    std::optional<uint16_t> flags;  // the record's; nullopt for none
    std::string shown;              // info's last lines
  };
  const Case cases[] = {
      {"pack", packed("console", {}), 0, application + off + removed},
      {"pack, the application's", packed("console", {"--exit-status", "application"}), 0,
       application + off + removed},
      {"pack, zero", packed("console", {"--exit-status=zero"}), ZERO, zero + off + removed},
      {"pack, lines", packed("console", {"--launcher-lines"}), LINES, application + on + removed},
      {"pack, both", packed("console", {"--launcher-lines", "--exit-status", "zero"}),
       uint16_t(ZERO | LINES), zero + on + removed},
      {"pack a windows program", packed("windows", {}), 0, application + always + removed},
      {"pack a windows program, lines", packed("windows", {"--launcher-lines"}), LINES,
       application + always + removed},
      {"pack, old files kept", packed("console", {"--keep-old-files"}), KEEP,
       application + off + kept},
      {"embed", embedded({}), std::nullopt,
       "exit status: 0 (no setting stored)\n" + off + "old files: kept (no setting stored)\n"},
      {"embed, the application's", embedded({"--exit-status", "application"}), 0,
       application + off + removed},
      {"embed, zero", embedded({"--exit-status", "zero"}), ZERO, zero + off + removed},
      {"embed, lines", embedded({"--launcher-lines"}), LINES, application + on + removed},
      {"embed, old files kept", embedded({"--keep-old-files"}), KEEP, application + off + kept},
  };
  // Each row overwrites the same output. A row without a record still shows its own state, because
  // the file is written anew from the stub and the block.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto record = settings_record(out);
    // Both sides must agree before either is read: a record where none is expected fails here, as
    // does a missing one.
    ASSERT_EQ(record.has_value(), c.flags.has_value());
    if (record.has_value()) {
      uint16_t flags = 0;
      // embed's folder is vantolex's, pack's the main executable's name.
      EXPECT_EQ(stored_folder(*record, &flags), c.what[0] == 'e' ? "vantolex" : "app");
      EXPECT_EQ(flags, *c.flags);
      LauncherSettings read;
      EXPECT_EQ(read_launcher_settings(*record, &read), "");
    }
    const ToolRun info = run({"info", out});
    // The settings lines come last in what info prints, so the three lines are checked together
    // with the one before them and nothing may follow.
    EXPECT_TRUE(info.out.ends_with("progress window: none\n" + c.shown)) << info.out;
  }
}

}  // namespace

namespace {

// A version resource as a resource compiler writes one, and 4 bytes of padding after it that a
// copy made as it is keeps.
std::vector<uint8_t> version_bytes(const char* description) {
  // Uses the packer's own version code to make the data: a German table (0x0407) with a file
  // version and two strings. The file version is set through the same overrides that the command's
  // options use.
  VersionNode root = new_version_info(0x0407);
  VersionOverrides o;
  o.file_version_set = true;
  o.file_version = {3, 1, 4, 1};
  o.strings = {{"FileDescription", description}, {"ProductName", "Suite"}};
  apply_version_overrides(o, &root);
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(build_version_info(root, &out, &error)) << error;
  // Four zeros behind the structure's own end. Code that parsed the resource and wrote it again
  // would lose them, so they show whether it was copied as bytes.
  out.resize(out.size() + 4, 0);
  return out;
}

std::vector<uint8_t> exe_with_version(const std::vector<uint8_t>& version) {
  test_images::StubOptions o;
  // Type 16 is version information, stored here under the id 1 and in the same language as its
  // table.
  o.rsrc = test_images::resource_section(0x3000, {{16, u"", 1, 0x407, version}});
  return test_images::synthetic_stub(o);
}

// The output's version resource, or found false.
Resource version_of(const fs::path& exe, bool* found) {
  // Reads the first version resource of the file. The caller must look at found before it uses the
  // result, which is empty when there is none; a file without one is not a failure.
  const std::vector<uint8_t> f = read_file(exe);
  PeImage image;
  Resource r;
  std::string error;
  EXPECT_TRUE(read_pe_image(f, &image, &error)) << error;
  EXPECT_TRUE(find_resource(f, image, {.type = PE_RESOURCE_VERSION}, &r, found, &error)) << error;
  return r;
}

VersionSummary summary_of(const Resource& r) {
  // Parses and sums up in one step for the comparisons below. Data that does not parse is reported
  // as a failure of the test.
  VersionNode root;
  std::string error;
  EXPECT_TRUE(parse_version_info(r.data, &root, &error)) << error;
  return summarize_version(root);
}

TEST_P(PackerTest, VersionResourceIsCopiedSetOrMade) {
  // The same bytes go into the main executable and are later compared with the output's resource.
  const std::vector<uint8_t> version = version_bytes("Editor");
  write_file(dir / "app" / "app.exe", exe_with_version(version));
  ASSERT_EQ(pack(dir / "app", dir / "copied.exe").status, 0);
  bool found = false;
  const Resource copied = version_of(dir / "copied.exe", &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(copied.data, version);  // as it is, padding and all
  EXPECT_EQ(copied.language, 0x407u);
  expect_true_checksum(dir / "copied.exe");

  ASSERT_EQ(pack(dir / "app", dir / "set.exe",
                 {"--file-version", "10.0.0.2", "--version-string", "FileDescription=Tool",
                  "--version-string=CompanyName=Firma & Co"})
                .status,
            0);
  // The options change what they name and leave the rest: ProductName stays "Suite".
  const VersionSummary set = summary_of(version_of(dir / "set.exe", &found));
  EXPECT_EQ(set.file_version, (VersionNumber{10, 0, 0, 2}));
  // The order matters in this comparison: FileVersion, which follows from --file-version, comes
  // first, a string that was there keeps its place with its new value, and a new one goes to the
  // end.
  EXPECT_EQ(set.strings,
            (std::vector<std::pair<std::string, std::string>>{{"FileVersion", "10.0.0.2"},
                                                              {"FileDescription", "Tool"},
                                                              {"ProductName", "Suite"},
                                                              {"CompanyName", "Firma & Co"}}));
  expect_true_checksum(dir / "set.exe");

  // No version resource in the main executable: the options make one.
  write_file(dir / "plain" / "app.exe", test_images::synthetic_stub({}));
  // Without options and without a resource to copy, none is made.
  ASSERT_EQ(pack(dir / "plain", dir / "none.exe").status, 0);
  version_of(dir / "none.exe", &found);
  EXPECT_FALSE(found);
  ASSERT_EQ(pack(dir / "plain", dir / "made.exe", {"--product-version", "1.0.0.0"}).status, 0);
  const Resource made = version_of(dir / "made.exe", &found);
  ASSERT_TRUE(found);
  // A resource made from nothing is in US English, 0x0409. The table's name is that number
  // followed by 04B0, the code page for Unicode text.
  EXPECT_EQ(made.language, 0x409u);
  const VersionSummary s = summary_of(made);
  EXPECT_EQ(s.product_version, (VersionNumber{1, 0, 0, 0}));
  EXPECT_EQ(s.table, "040904B0");
  EXPECT_EQ(s.strings,
            (std::vector<std::pair<std::string, std::string>>{{"ProductVersion", "1.0.0.0"}}));
  const ToolRun verify = run({"verify", dir / "made.exe"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  // A packed Launcher as the stub: its version information was another application's.
  const ToolRun repacked = run({"pack", "--input-dir", dir / "plain", "--output",
                                dir / "repacked.exe", "--stub", dir / "copied.exe", "--quiet"});
  ASSERT_EQ(repacked.status, 0) << repacked.err;
  version_of(dir / "repacked.exe", &found);
  EXPECT_FALSE(found);
}

// A resource that cannot be parsed is left out with a warning and does not stop the pack. It is
// not copied as bytes either, although a good one is.
TEST_P(PackerTest, ADamagedVersionResourceIsNotCopied) {
  std::vector<uint8_t> damaged = version_bytes("Editor");
  // The first two bytes are the length of the outermost node, low byte first. They become 0x7fff,
  // 32767, far more than the resource has.
  damaged[0] = 0xff;  // a length past the data
  damaged[1] = 0x7f;
  write_file(dir / "app" / "app.exe", exe_with_version(damaged));
  const ToolRun r = pack(dir / "app", dir / "out.exe");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "vantolex-pack: warning: " + (dir / "app" / "app.exe").string() +
                       ": its version resource is damaged (a node's length runs past its "
                       "parent); it is not copied\n");
  // Starts as true, so that the false below must have been set by the search.
  bool found = true;
  version_of(dir / "out.exe", &found);
  EXPECT_FALSE(found);
  // Options still make one of their own.
  ASSERT_EQ(pack(dir / "app", dir / "made.exe", {"--version-string", "ProductName=P"}).status, 0);
  EXPECT_EQ(summary_of(version_of(dir / "made.exe", &found)).strings,
            (std::vector<std::pair<std::string, std::string>>{{"ProductName", "P"}}));
}

// Each row is a usage error found in the options: numbers out of form or out of range, an option
// repeated, a string without a name or value, bytes that are not text, and texts beyond the limit
// on their total. The old output has to stay as it is.
TEST_P(PackerTest, RefusesBadVersionOptions) {
  write_file(dir / "app" / "app.exe", exe_with_version(version_bytes("Editor")));
  write_file(dir / "out.exe", "kept");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--file-version", "1.2.3"},
       "--file-version must be four whole numbers from 0 to 65535 as A.B.C.D, not 1.2.3"},
      {{"--product-version", "1.2.3.65536"},
       "--product-version must be four whole numbers from 0 to 65535 as A.B.C.D, not "
       "1.2.3.65536"},
      {{"--file-version", "1.2.3.4", "--file-version", "1.2.3.4"},
       "option --file-version given twice"},
      {{"--version-string", "FileDescription"},
       "--version-string must be NAME=VALUE, not FileDescription"},
      {{"--version-string", "=x"}, "--version-string must be NAME=VALUE, not =x"},
      {{"--version-string", "Name=\xff"}, "--version-string Name=\uFFFD is not UTF-8 text"},
      {{"--version-string", "A=" + std::string(30001, 'x')},
       "the --version-string texts are too long (at most 30000 bytes together)"},
  };
  // pack() adds good values for the rest, so the one option in the row is the cause of the
  // refusal.
  for (const Case& c : cases) {
    // A Windows command line is UTF-16: bytes that are not UTF-8 do not reach the packer.
    if (windows() && c.message.find("is not UTF-8 text") != std::string::npos) {
      not_run(c.message, "Wine turns the bytes into text before the packer sees them");
      continue;
    }
    const ToolRun r = pack(dir / "app", dir / "out.exe", c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, "vantolex-pack: " + c.message + "\nTry 'vantolex-pack pack --help'.\n");
    EXPECT_EQ(text_of(read_file(dir / "out.exe")), "kept");
    EXPECT_TRUE(leftovers(dir).empty());
  }
}

// Fixes the complete output of info, line by line and in order; a new line in it has to be added
// here as well. The executable has an icon and the options make the version information.
TEST_P(PackerTest, InfoShowsTheResourcesChecksumAndPayload) {
  write_file(dir / "app" / "app.exe", exe_with_icon(7));
  ASSERT_EQ(pack(dir / "app", dir / "out.exe",
                 {"--file-version", "1.2.3.4", "--version-string", "FileDescription=Tool"})
                .status,
            0);
  const ToolRun r = run({"info", dir / "out.exe"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> f = read_file(dir / "out.exe");
  char checksum[16];
  // The same number is expected twice, as stored and as computed, so the comparison also shows
  // that the output's checksum is true. The offset is that of the synthetic stub's field.
  std::snprintf(checksum, sizeof checksum, "0x%08x", pe_checksum(f, 0x58 + 64));
  // The compressed size depends on the Brotli library; the line is there, its value a number.
  const size_t compressed = r.out.find("payload compressed bytes: ");
  ASSERT_NE(compressed, std::string::npos) << r.out;
  // The label has 26 characters, so the number starts 26 after the place found and ends at the
  // line break.
  const size_t compressed_end = r.out.find('\n', compressed);
  EXPECT_GT(std::stoul(r.out.substr(compressed + 26, compressed_end - compressed - 26)), 0u);
  // The line with the compressed size is cut out, its line break with it, and everything around it
  // is compared exactly.
  EXPECT_EQ(r.out.substr(0, compressed) + r.out.substr(compressed_end + 1),
            "file: " + (dir / "out.exe").string() + "\nsize: " + std::to_string(f.size()) +
                "\n"
                "subsystem: windows\n"
                "icon: 32x32 32-bit, 16x16 32-bit\n"
                "version file: 1.2.3.4\n"
                "version product: 0.0.0.0\n"
                "version table: 040904B0\n"
                "version FileVersion: 1.2.3.4\n"
                "version FileDescription: Tool\n"
                "manifest: none\n"
                "checksum stored: " +
                checksum + "\nchecksum computed: " + checksum +
                "\n"
                "signature: none\n"
                "payload kind: per-file\n"
                "payload entries: 1\n"
                "payload executable: .\\app.exe\n"
                "install folder: %LOCALAPPDATA%\\app\n"
                "launcher path variable: none\n"
                "progress window: none\n"
                "exit status: the application's\n"
                "launcher lines: on (a windows Launcher always prints them)\n"
                "old files: removed\n");
  // A file that is no PE image: a failure naming it.
  write_file(dir / "text.exe", "plain text");
  // Unlike the damaged settings, which info shows with status 0, a file that is no image at all
  // leaves nothing to show.
  const ToolRun text = run({"info", dir / "text.exe"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "vantolex-pack: error: " + (dir / "text.exe").string() +
                          ": not a PE image: no MZ header\n");
}

// Creates the runs of the tests above, one set for each packer that they are to be run with;
// without this line the TEST_P cases would have no parameter and would not run.
VANTOLEX_PACKERS(PackerTest);

}  // namespace
