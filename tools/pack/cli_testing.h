// What the tests that run the built vantolex-pack share: a scratch folder per test with a
// synthetic stub in it, running the tool with its output captured, and small file helpers.
// VANTOLEX_PACK, the tool's path, comes from the build.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "pack/test_images.h"

namespace cli_testing {

namespace fs = std::filesystem;

inline std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string text_of(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

inline std::string read_text(const fs::path& p) { return text_of(read_file(p)); }

inline void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& content) {
  write_file(p, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

// One argument for sh -c, whatever it holds.
inline std::string quote(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct ToolRun {
  int status = -1;  // the exit status; -1 when the tool did not exit (a signal)
  std::string out, err;
};

class ToolTest : public testing::Test {
 protected:
  fs::path dir;   // empty at the start of each test, removed at its end
  fs::path stub;  // a synthetic Launcher stub inside `dir`

  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    dir = fs::temp_directory_path() / ("vantolex-" + std::string(info->test_suite_name()) + "-" +
                                       std::to_string(getpid()) + "-" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    stub = dir / "stub.exe";
    write_file(stub, test_images::synthetic_stub({}));
  }

  void TearDown() override {
    std::error_code ec;
    // A test may have taken permissions away; give them back so the folder can go.
    for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir, ec);
  }

  // The tool with `args`, standard input empty, its output captured through files in `dir`.
  ToolRun run(const std::vector<std::string>& args) {
    std::string command = quote(VANTOLEX_PACK);
    for (const std::string& a : args) command += " " + quote(a);
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    command += " >" + quote(out) + " 2>" + quote(err) + " </dev/null";
    const int status = std::system(command.c_str());
    ToolRun r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
  }
};

}  // namespace cli_testing
