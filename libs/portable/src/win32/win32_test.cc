// Windows-side checks of the Win32 layer both programs use, run under Wine: error texts, the
// module path, the console channels with the standard handles pointed at files and pipes, and the
// fatal stop itself. Consoles are checked end to end, where a test can give the Launcher a real
// console.
#include "win32/win32.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "shared/console.h"
#include "shared/fatal.h"
#include "shared/fatal_testing.h"

namespace {

TEST(SystemErrorText, NamesTheErrorAndItsCode) {
  std::string text = system_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(" (error 2)")) << text;
  EXPECT_GT(text.size(), std::string(" (error 2)").size()) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;

  EXPECT_TRUE(system_error_text(ERROR_NO_DATA).ends_with(" (error 232)"));
  // A code the system has no text for still gives its number.
  EXPECT_EQ(system_error_text(0x20001234), "unknown error (error 536875572)");
}

TEST(ModuleFilePath, IsTheRunningExecutable) {
  std::u16string path;
  DWORD error = 0;
  ASSERT_TRUE(module_file_path(&path, &error)) << error;
  wchar_t expected[32768];
  DWORD n = GetModuleFileNameW(nullptr, expected, 32768);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(path, std::u16string(narrow16(expected), n));
  EXPECT_TRUE(path.ends_with(u"win32_test.exe"));
}

// A handle the process no longer owns: the system no longer knows it.
bool is_open(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

// Every way a UniqueHandle gives up what it holds closes it exactly once; a moved-from handle
// and a self-move close nothing.
TEST(UniqueHandle, ClosesWhatItGivesUp) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  {
    UniqueHandle a(first), b(second);
    a = std::move(b);  // into a live handle: the old one is closed
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
    EXPECT_EQ(a.get(), second);
    EXPECT_FALSE(b.valid());
    UniqueHandle& self = a;
    a = std::move(self);
    EXPECT_TRUE(is_open(second));
    UniqueHandle c(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(c.get(), second);
  }
  EXPECT_FALSE(is_open(second));  // the destructor of its last owner

  HANDLE third = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  UniqueHandle d(third);
  HANDLE* slot = d.put();  // refilling through put() closes the old one first
  EXPECT_FALSE(is_open(third));
  EXPECT_EQ(*slot, nullptr);
}

TEST(LoadSystemLibrary, LoadsFromSystem32) {
  HMODULE shell32 = load_system_library(L"shell32.dll");
  ASSERT_NE(shell32, nullptr);
  EXPECT_NE(GetProcAddress(shell32, "SHGetKnownFolderPath"), nullptr);
  FreeLibrary(shell32);
  EXPECT_EQ(load_system_library(L"no-such-library-here.dll"), nullptr);
}

// Points the standard handles somewhere for one test and puts the originals back.
class StdHandles : public testing::Test {
 protected:
  void SetUp() override {
    saved_out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    saved_err_ = GetStdHandle(STD_ERROR_HANDLE);
  }
  void TearDown() override {
    SetStdHandle(STD_OUTPUT_HANDLE, saved_out_);
    SetStdHandle(STD_ERROR_HANDLE, saved_err_);
  }

  // A temporary file that goes away when closed.
  static UniqueHandle temp_file() {
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    EXPECT_GT(GetTempPathW(MAX_PATH + 1, dir), 0u);
    EXPECT_NE(GetTempFileNameW(dir, L"vtx", 0, name), 0u);
    return UniqueHandle(CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  }

  static std::string contents(HANDLE file) {
    LARGE_INTEGER zero{};
    EXPECT_TRUE(SetFilePointerEx(file, zero, nullptr, FILE_BEGIN));
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
    return out;
  }

 private:
  HANDLE saved_out_ = nullptr;
  HANDLE saved_err_ = nullptr;
};

TEST_F(StdHandles, FilesReceiveUtf8Lines) {
  UniqueHandle out = temp_file();
  UniqueHandle err = temp_file();
  ASSERT_TRUE(out.valid() && err.valid());
  SetStdHandle(STD_OUTPUT_HANDLE, out.get());
  SetStdHandle(STD_ERROR_HANDLE, err.get());

  write_out_line("skip .\\a.dll");
  write_out_line("writing C:\\users\\\xC3\xA9\xF0\x9F\x98\x80");
  write_out_line("");
  write_err_line("not found data local dir");
  write_err_line_unchecked("unchecked");

  EXPECT_EQ(contents(out.get()), "skip .\\a.dll\nwriting C:\\users\\\xC3\xA9\xF0\x9F\x98\x80\n\n");
  EXPECT_EQ(contents(err.get()), "not found data local dir\nunchecked\n");
}

TEST_F(StdHandles, LongLinesArriveWhole) {
  UniqueHandle out = temp_file();
  UniqueHandle err = temp_file();
  ASSERT_TRUE(out.valid() && err.valid());
  SetStdHandle(STD_OUTPUT_HANDLE, out.get());
  SetStdHandle(STD_ERROR_HANDLE, err.get());
  // Past the size that is written from the stack.
  std::string long_line(100000, 'x');
  long_line += "\xC3\xA9";
  write_out_line(long_line);
  write_err_line(long_line);
  EXPECT_EQ(contents(out.get()), long_line + "\n");
  EXPECT_EQ(contents(err.get()), long_line + "\n");
}

TEST_F(StdHandles, HandleIsLookedUpForEveryLine) {
  UniqueHandle first = temp_file();
  UniqueHandle second = temp_file();
  ASSERT_TRUE(first.valid() && second.valid());
  SetStdHandle(STD_OUTPUT_HANDLE, first.get());
  write_out_line("one");
  SetStdHandle(STD_OUTPUT_HANDLE, second.get());
  write_out_line("two");
  EXPECT_EQ(contents(first.get()), "one\n");
  EXPECT_EQ(contents(second.get()), "two\n");
}

TEST_F(StdHandles, PipesReceiveUtf8Lines) {
  UniqueHandle reader;
  UniqueHandle writer;
  ASSERT_TRUE(CreatePipe(reader.put(), writer.put(), nullptr, 0));
  SetStdHandle(STD_OUTPUT_HANDLE, writer.get());
  write_out_line("executing C:\\x\\\xC3\xA9.exe");
  char buffer[64];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(reader.get(), buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "executing C:\\x\\\xC3\xA9.exe\n");
}

TEST_F(StdHandles, MissingOrInvalidHandlesDropTheLine) {
  SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
  write_out_line("dropped");
  write_err_line("dropped");

  SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE);
  write_out_line("dropped");
  write_err_line("dropped");

  // A handle that was closed: the write itself reports the invalid handle.
  HANDLE stale;
  {
    UniqueHandle file = temp_file();
    stale = file.get();
  }
  SetStdHandle(STD_OUTPUT_HANDLE, stale);
  SetStdHandle(STD_ERROR_HANDLE, stale);
  write_out_line("dropped");
  write_err_line("dropped");
  SUCCEED();  // the run goes on: none of these was a stop
}

// The cases below end the process, so each runs in a child through a death test; the child makes
// its own pipe, since handles are not shared with it.
void write_to_pipe_without_reader(DWORD channel) {
  HANDLE reader;
  HANDLE writer;
  if (!CreatePipe(&reader, &writer, nullptr, 0)) return;
  CloseHandle(reader);
  SetStdHandle(channel, writer);
  if (channel == STD_OUTPUT_HANDLE)
    write_out_line("executing x");
  else
    write_err_line("not found data local dir");
}

TEST(ConsoleDeathTest, PipeWithoutReaderOnStdoutIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_to_pipe_without_reader(STD_OUTPUT_HANDLE), ended_by_fatal_stop,
              only_line("failed printing to stdout: " + system_error_text(ERROR_NO_DATA)));
}

TEST(ConsoleDeathTest, PipeWithoutReaderOnStderrStopsWithoutLooping) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The stop's own diagnostic goes to the same broken stderr and is lost; the process still
  // ends at once instead of stopping again and again.
  EXPECT_EXIT(write_to_pipe_without_reader(STD_ERROR_HANDLE), ended_by_fatal_stop,
              testing::Matcher<const std::string&>(std::string()));
}

TEST(FatalStopDeathTest, WritesOneLineAndFastFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_stop("bin file is not valid!"), ended_by_fatal_stop,
              only_line("bin file is not valid!"));
  EXPECT_EXIT(fatal_missing_value(), ended_by_fatal_stop, only_line(MISSING_VALUE_SENTENCE));
  EXPECT_EXIT(fatal_failed_operation("Invalid Data"), ended_by_fatal_stop,
              only_line(std::string(FAILED_OPERATION_SENTENCE) + ": Invalid Data"));
}

// Keeps the compiler from dropping an allocation whose result is never used.
void* volatile sink;

TEST(FatalStopDeathTest, ExhaustedMemoryIsTheAllocationStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  volatile size_t huge = size_t{1} << 62;
  const std::string message = "memory allocation of 4611686018427387904 bytes failed";
  EXPECT_EXIT(sink = ::operator new(huge), ended_by_fatal_stop, only_line(message));
  EXPECT_EXIT(sink = ::operator new[](huge), ended_by_fatal_stop, only_line(message));
  EXPECT_EXIT(sink = ::operator new(huge, std::nothrow), ended_by_fatal_stop, only_line(message));
  EXPECT_EXIT(sink = ::operator new (huge, std::align_val_t{64}), ended_by_fatal_stop,
              only_line(message));
  EXPECT_EXIT(sink = ::operator new[](huge, std::align_val_t{64}, std::nothrow),
              ended_by_fatal_stop, only_line(message));
}

TEST(FatalStopDeathTest, UncaughtExceptionIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::terminate(), ended_by_fatal_stop,
              only_line(std::string(FAILED_OPERATION_SENTENCE) + ": an exception was not handled"));
}

TEST(Allocation, OrdinaryAllocationsWork) {
  auto* p = new int[1000]();
  p[999] = 7;
  EXPECT_EQ(p[999], 7);
  delete[] p;
  void* a = ::operator new (100, std::align_val_t{256});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
  ::operator delete (a, std::align_val_t{256});
  std::string s(1 << 20, 'x');
  EXPECT_EQ(s.size(), 1u << 20);
}

}  // namespace
