// What the tests that run a built vantolex-pack share: a scratch folder per test with a
// synthetic stub in it, running the tool with its output captured, and small file helpers.
//
// Every table runs against each packer the build has: the native one (VANTOLEX_PACK, from the
// build) and, when the environment names it, the Windows one under Wine (VANTOLEX_PACK_WINDOWS,
// the .exe; VANTOLEX_WINE_PREFIX, the private prefix whose server is running; VANTOLEX_WINE_RUN,
// from the build, the script that starts a Windows program in it; VANTOLEX_HOLDER_WINDOWS, the
// Windows tree's holder.exe, which serves the named pipes that stand for FIFOs there). Both
// packers must print the
// same messages; only the spelling of paths differs, so the tests pass the Windows packer
// Z:\... paths (Wine's Z: is /) and read its messages with those spelled back.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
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

enum class PathStyle { kPosix, kWindows };

// One packer the tables run against.
struct Runner {
  std::string name;                  // the test's parameter name
  std::vector<std::string> command;  // the program and the arguments before the packer's own
  PathStyle paths = PathStyle::kPosix;
  std::string unavailable;  // why this packer cannot run here; empty when it can
  // The Windows one's: the command that starts holder.exe, or why there is none.
  std::vector<std::string> pipe_server;
  std::string no_pipe_server;
};

inline Runner native_runner() {
  Runner r;
  r.name = "native";
  r.command = {VANTOLEX_PACK};
  return r;
}

inline Runner windows_runner() {
  const char* exe = std::getenv("VANTOLEX_PACK_WINDOWS");
  const char* prefix = std::getenv("VANTOLEX_WINE_PREFIX");
  Runner r;
  r.name = "windows";
  r.paths = PathStyle::kWindows;
  if (exe == nullptr || *exe == 0) {
    r.unavailable = "no Windows packer: VANTOLEX_PACK_WINDOWS does not name one";
  } else if (!fs::is_regular_file(exe)) {
    r.unavailable = std::string("no Windows packer: VANTOLEX_PACK_WINDOWS names ") + exe +
                    ", which is not built";
  } else if (prefix == nullptr || *prefix == 0) {
    r.unavailable = "no Wine prefix: VANTOLEX_WINE_PREFIX is not set";
  } else {
    r.command = {VANTOLEX_WINE_RUN, prefix, exe};
  }
  const char* holder = std::getenv("VANTOLEX_HOLDER_WINDOWS");
  if (holder == nullptr || *holder == 0) {
    r.no_pipe_server = "no pipe server: VANTOLEX_HOLDER_WINDOWS does not name holder.exe";
  } else if (!fs::is_regular_file(holder)) {
    r.no_pipe_server = std::string("no pipe server: ") + holder + " is not built";
  } else if (prefix != nullptr && *prefix != 0) {
    r.pipe_server = {VANTOLEX_WINE_RUN, prefix, holder};
  }
  return r;
}

// GoogleTest names a test's parameter with this.
inline void PrintTo(const Runner& r, std::ostream* os) { *os << r.name; }

inline std::string runner_name(const testing::TestParamInfo<Runner>& info) {
  return info.param.name;
}

inline bool is_windows(const Runner& r) { return r.paths == PathStyle::kWindows; }

// An absolute POSIX path as the runner's packer is given it: the Windows one sees / as Z:\.
inline std::string spell_path(const Runner& r, const std::string& path) {
  if (!is_windows(r) || !path.starts_with('/')) return path;
  std::string spelled = "Z:" + path;
  std::replace(spelled.begin(), spelled.end(), '/', '\\');
  return spelled;
}

// An argument with the path in it spelled for the runner: PATH or --option=PATH.
inline std::string spell_argument(const Runner& r, const std::string& arg) {
  const size_t eq = arg.find('=');
  if (arg.starts_with("--") && eq != std::string::npos) {
    return arg.substr(0, eq + 1) + spell_path(r, arg.substr(eq + 1));
  }
  return spell_path(r, arg);
}

// The runner's output with every Z:\ path spelled back as the POSIX path. A path runs to the
// next ": ", " (", line end, next such path or end of text: what follows a path in a message
// starts that way, a Windows path holds no ':' after its drive, and the tests' own paths hold no
// " (".
inline std::string posix_spelling(const Runner& r, std::string text) {
  if (!is_windows(r)) return text;
  for (size_t at = text.find("Z:\\"); at != std::string::npos; at = text.find("Z:\\", at)) {
    text.erase(at, 2);
    size_t end = at;
    while (end < text.size() && text[end] != '\n' && text.compare(end, 2, ": ") != 0 &&
           text.compare(end, 2, " (") != 0 && text.compare(end, 3, "Z:\\") != 0) {
      if (text[end] == '\\') text[end] = '/';
      ++end;
    }
    at = end;
  }
  return text;
}

// The Windows counterpart of a FIFO that nothing writes to: while one lives, holder.exe under
// Wine serves the named pipe \\.\pipe\NAME and sends nothing, so a packer that opened it and
// read would wait for ever. Whether any client opened it is told when it stops.
class PipeServer {
 public:
  // `dir` is for the files that say the server is ready and tell it to stop.
  PipeServer(const Runner& r, const std::string& name, const fs::path& dir)
      : path_("\\\\.\\pipe\\" + name),
        ready_(dir / (name + ".ready")),
        stop_(dir / (name + ".stop")) {
    if (r.pipe_server.empty()) {
      unavailable_ = r.no_pipe_server;
      return;
    }
    std::vector<std::string> args = r.pipe_server;
    args.insert(args.end(),
                {"--pipe", name, spell_path(r, ready_.string()), spell_path(r, stop_.string())});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      unavailable_ = "holder.exe could not be started";
      return;
    }
    for (int waited = 0; !fs::exists(ready_); waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        unavailable_ = "Wine could not create the named pipe " + path_ + " (holder.exe status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        return;
      }
      if (waited >= 60000) {
        stop();
        unavailable_ = "holder.exe did not get the named pipe " + path_ + " ready in a minute";
        return;
      }
      usleep(10000);
    }
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;
  ~PipeServer() { stop(); }

  // Why the pipe is not served; empty while it is.
  const std::string& unavailable() const { return unavailable_; }
  // The pipe's name as a Windows program is given it.
  const std::string& path() const { return path_; }

  // Ends the server: 0 when no client opened the pipe, holder.exe's status otherwise (4 when one
  // did), -1 when it was not running.
  int stop() {
    if (pid_ < 0) return -1;
    std::ofstream(stop_).put('x');
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string path_;
  fs::path ready_, stop_;
  pid_t pid_ = -1;
  std::string unavailable_;
};

struct ToolRun {
  int status = -1;  // the exit status; -1 when the tool did not exit (a signal)
  std::string out, err;
};

class ToolTest : public testing::TestWithParam<Runner> {
 protected:
  fs::path dir;   // empty at the start of each test, removed at its end
  fs::path stub;  // a synthetic Launcher stub inside `dir`

  void SetUp() override {
    if (!GetParam().unavailable.empty()) GTEST_SKIP() << GetParam().unavailable;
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
    if (!unrun_.empty()) {
      std::string rows;
      for (const std::string& row : unrun_) rows += "\n  " + row;
      GTEST_SKIP() << "not run against the " << GetParam().name << " packer:" << rows;
    }
  }

  bool windows() const { return is_windows(GetParam()); }

  // Whether the case `label` runs against this test's packer: not against the Windows one when
  // `windows_lacks` names it, with the reason. The test then ends skipped, naming each such case
  // and why, after the cases that do run.
  bool runs_here(const std::string& label,
                 const std::map<std::string, std::string>& windows_lacks) {
    const auto it = windows_lacks.find(label);
    if (!windows() || it == windows_lacks.end()) return true;
    not_run(label, it->second);
    return false;
  }

  void not_run(const std::string& label, const std::string& why) {
    unrun_.push_back(label + ": " + why);
  }

  // The packer under test with `args`, standard input empty, its output captured through files
  // in `dir`; absolute paths in `args` and in the output are spelled as the packer spells them.
  // `under` is a command the packer is started through, such as taskset's.
  ToolRun run(const std::vector<std::string>& args, const std::vector<std::string>& under = {}) {
    std::string command;
    for (const std::string& c : under) command += quote(c) + " ";
    for (const std::string& c : GetParam().command) command += quote(c) + " ";
    command.pop_back();
    for (const std::string& a : args) command += " " + quote(spell_argument(GetParam(), a));
    const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    command += " >" + quote(out) + " 2>" + quote(err) + " </dev/null";
    const int status = std::system(command.c_str());
    ToolRun r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = posix_spelling(GetParam(), read_text(out));
    r.err = posix_spelling(GetParam(), read_text(err));
    return r;
  }

 private:
  std::vector<std::string> unrun_;
};

// Runs the tests of FIXTURE against the native packer and, where it is available, the Windows one.
#define VANTOLEX_PACKERS(FIXTURE)                                                   \
  INSTANTIATE_TEST_SUITE_P(                                                         \
      Packers, FIXTURE,                                                             \
      testing::Values(cli_testing::native_runner(), cli_testing::windows_runner()), \
      cli_testing::runner_name)

}  // namespace cli_testing
