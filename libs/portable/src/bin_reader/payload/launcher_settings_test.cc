#include "bin_reader/payload/launcher_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> record(uint16_t version, uint16_t flags, std::string_view folder,
                            int length_change = 0) {
  const auto length = uint16_t(int(folder.size()) + length_change);
  std::vector<uint8_t> r = {uint8_t(version),    uint8_t(version >> 8), uint8_t(flags),
                            uint8_t(flags >> 8), uint8_t(length),       uint8_t(length >> 8)};
  for (char c : folder) r.push_back(uint8_t(c));
  return r;
}

// A record with the progress window's flag, the folder "Tool" and `name` after it.
std::vector<uint8_t> window_record(std::string_view name, int length_change = 0) {
  std::vector<uint8_t> r = record(1, LAUNCHER_SETTINGS_PROGRESS_WINDOW, "Tool");
  const auto length = uint16_t(int(name.size()) + length_change);
  r.push_back(uint8_t(length));
  r.push_back(uint8_t(length >> 8));
  for (char c : name) r.push_back(uint8_t(c));
  return r;
}

LauncherSettings settings(std::string folder, bool variable, bool window = false,
                          std::string name = "", bool pass_exit_status = true,
                          bool launcher_lines = false, bool keep_old_files = false) {
  LauncherSettings s;
  s.install_folder = std::move(folder);
  s.launcher_path_variable = variable;
  s.progress_window = window;
  s.display_name = std::move(name);
  s.pass_exit_status = pass_exit_status;
  s.launcher_lines = launcher_lines;
  s.keep_old_files = keep_old_files;
  return s;
}

// `n` characters beyond the Basic Multilingual Plane: four bytes of UTF-8, two UTF-16 units each.
std::string faces(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xf0\x9f\x98\x80";
  return s;
}

TEST(LauncherSettings, RoundTrips) {
  const LauncherSettings cases[] = {
      {},
      settings("Tool", true),
      settings("Example Co\\Tool", false),
      settings("\xc3\x9c"
               "berall \xe2\x9c\x93",
               true),  // Unicode is allowed
      settings(std::string(64, 'x') + "\\" + std::string(64, 'y'), false),
      settings(faces(32), false),  // 64 units in 128 bytes
      settings("Tool", false, true, "Example Tool \xe2\x80\x94 Editor"),
      settings("Tool", true, true, faces(64)),                        // 128 units
      settings("Tool", false, false, "Tool \xe2\x80\x94 Converter"),  // a name, no window
      settings("Tool", false, false, "", false),                      // status 0
      settings("Tool", false, false, "", true, true),                 // a console's lines on
      settings("Tool", true, true, "N", false, true),
      settings("Tool", false, false, "", true, false, true),  // old files kept
      settings("Tool", true, true, "N", false, true, true),
  };
  for (const LauncherSettings& settings : cases) {
    const std::vector<uint8_t> bytes = write_launcher_settings(settings);
    LauncherSettings read;
    read.install_folder = "untouched";
    EXPECT_EQ(read_launcher_settings(bytes, &read), "") << settings.install_folder;
    EXPECT_EQ(read, settings);
  }
  // The stored layout, field by field. The packer's defaults set no bit, so earlier releases'
  // Launchers, which refuse bits they do not know, read their record.
  EXPECT_EQ(write_launcher_settings(settings("ab", true)),
            (std::vector<uint8_t>{1, 0, 1, 0, 2, 0, 'a', 'b'}));
  EXPECT_EQ(write_launcher_settings(settings("ab", false, true, "N")),
            (std::vector<uint8_t>{1, 0, 2, 0, 2, 0, 'a', 'b', 1, 0, 'N'}));
  EXPECT_EQ(write_launcher_settings(settings("ab", false, false, "N", false, true)),
            (std::vector<uint8_t>{1, 0, 4 | 8 | 16, 0, 2, 0, 'a', 'b', 1, 0, 'N'}));
  EXPECT_EQ(write_launcher_settings(settings("ab", false, false, "", true, false, true)),
            (std::vector<uint8_t>{1, 0, 32, 0, 2, 0, 'a', 'b'}));
}

TEST(LauncherSettings, ARecordWithoutTheStatusBitPassesTheApplicationsStatusOn) {
  // What a Launcher without any record does is the struct's default: status 0.
  EXPECT_FALSE(LauncherSettings{}.pass_exit_status);
  LauncherSettings read;
  ASSERT_EQ(read_launcher_settings(record(1, 0, "Tool"), &read), "");
  EXPECT_TRUE(read.pass_exit_status);
  EXPECT_FALSE(read.launcher_lines);
  EXPECT_FALSE(read.keep_old_files);
  ASSERT_EQ(read_launcher_settings(record(1, LAUNCHER_SETTINGS_EXIT_STATUS_ZERO, "Tool"), &read),
            "");
  EXPECT_FALSE(read.pass_exit_status);
}

TEST(LauncherSettings, DamagedRecordsAreRefusedAndLeaveTheSettingsAlone) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string problem;
  };
  const std::string refused = "the install folder is refused: ";
  const std::string name_refused = "the display name is refused: ";
  const Case cases[] = {
      {"empty", {}, "the record is 0 bytes, shorter than its head"},
      {"short head", {1, 0, 0, 0, 0}, "the record is 5 bytes, shorter than its head"},
      {"version 0", record(0, 0, "Tool"), "the record has version 0; this Launcher reads 1"},
      {"version 2", record(2, 0, "Tool"), "the record has version 2; this Launcher reads 1"},
      {"unknown flag", record(1, 64, "Tool"),
       "the record has flags this Launcher does not know (64)"},
      {"window and name flags", record(1, 2 | 16, "Tool"),
       "the record has both the progress window's and the display name's flag"},
      {"name flag without its length", record(1, LAUNCHER_SETTINGS_DISPLAY_NAME, "Tool"),
       "the record is 10 bytes, too short for its display name's length"},
      {"length too long", record(1, 0, "Tool", 1),
       "the record is 10 bytes, not the 11 its install folder's length gives"},
      {"length too short", record(1, 0, "Tool", -1),
       "the record is 10 bytes, not the 9 its install folder's length gives"},
      {"cut short",
       [] {
         std::vector<uint8_t> r = record(1, 0, "Tool");
         r.pop_back();
         return r;
       }(),
       "the record is 9 bytes, not the 10 its install folder's length gives"},
      {"empty name", record(1, 0, ""), refused + "the name is empty"},
      {"not UTF-8", record(1, 0, "T\xffool"), refused + "the name is not UTF-8 text"},
      {"a lone surrogate", record(1, 0, "T\xed\xa0\x80"), refused + "the name is not UTF-8 text"},
      {"stored slash", record(1, 0, "Example Co/Tool"),
       refused + "'Example Co/Tool': the name holds '/', which Windows does not allow in names"},
      {"drive", record(1, 0, "C:\\Tool"),
       refused + "it starts with the drive C:: it must be a folder inside the local "
                 "application-data folder"},
      {"leading separator", record(1, 0, "\\Tool"), refused + "it starts with a separator"},
      {"UNC", record(1, 0, "\\\\server\\share"), refused + "it starts with a separator"},
      {"trailing separator", record(1, 0, "Tool\\"), refused + "it ends in a separator"},
      {"third name", record(1, 0, "a\\b\\c"),
       refused + "it holds more than two names; at most two, as in 'Example Co\\Tool'"},
      {"two separators", record(1, 0, "a\\\\b"), refused + "it holds two separators in a row"},
      {"dot", record(1, 0, "."),
       refused + "'.' is not a folder name: it would name the folder above or itself"},
      {"dot dot", record(1, 0, "Co\\.."),
       refused + "'..' is not a folder name: it would name the folder above or itself"},
      {"65 units", record(1, 0, std::string(65, 'x')),
       refused + "'" + std::string(65, 'x') + "' is 65 UTF-16 units long; at most 64"},
      // Four bytes of UTF-8, two units of UTF-16: 32 of them are 64 units, 33 are 66.
      {"66 units of surrogate pairs", record(1, 0, faces(33)),
       refused + "'" + faces(33) + "' is 66 UTF-16 units long; at most 64"},
      {"control character", record(1, 0, "To\tol"),
       refused + "'To\tol': the name holds a control character, which Windows does not allow"},
      {"reserved character", record(1, 0, "Co\\To*l"),
       refused + "'To*l': the name holds '*', which Windows does not allow in names"},
      {"trailing dot", record(1, 0, "Tool."),
       refused + "'Tool.': the name ends in a dot, which Windows drops"},
      {"trailing space", record(1, 0, "Co \\Tool"),
       refused + "'Co ': the name ends in a space, which Windows drops"},
      {"device name", record(1, 0, "Co\\nul.txt"),
       refused + "'nul.txt': the name is the device name NUL, which Windows reserves"},
      {"window without its name's length", record(1, LAUNCHER_SETTINGS_PROGRESS_WINDOW, "Tool"),
       "the record is 10 bytes, too short for its display name's length"},
      {"display name longer than its length", window_record("Tool", -1),
       "the record is 16 bytes, not the 15 its lengths give"},
      {"display name cut short", window_record("Tool", 1),
       "the record is 16 bytes, not the 17 its lengths give"},
      {"empty display name", window_record(""), name_refused + "it is empty"},
      {"display name not UTF-8", window_record("T\xffool"), name_refused + "it is not UTF-8 text"},
      {"display name of 129 units", window_record(faces(64) + "x"),
       name_refused + "it is 129 UTF-16 units long, more than 128"},
      {"display name with a line break", window_record("Tool\nEditor"),
       name_refused + "it holds a control character"},
      {"display name with a C1 control", window_record("Tool\xc2\x85"),
       name_refused + "it holds a control character"},
  };
  for (const Case& c : cases) {
    LauncherSettings read = settings("untouched", true);
    EXPECT_EQ(read_launcher_settings(c.bytes, &read), c.problem) << c.what;
    EXPECT_EQ(read, settings("untouched", true)) << c.what;
  }
}

}  // namespace
