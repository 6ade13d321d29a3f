// The install folder and the silent-install wipe, run under Wine on a scratch folder.
#include "main/install_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "win32/win32.h"

namespace {

std::u16string scratch_folder(const char16_t* name) {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  std::u16string path(narrow16(temp), n);
  path += u"vantolex-install_dir_test-";
  path += name;
  return path;
}

bool exists(const std::u16string& path) {
  return GetFileAttributesW(wide(path)) != INVALID_FILE_ATTRIBUTES;
}

void make_folder(const std::u16string& path) { ASSERT_TRUE(CreateDirectoryW(wide(path), nullptr)); }

void make_file(const std::u16string& path, const char* content = "x") {
  UniqueHandle file(CreateFileW(wide(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid());
  DWORD written = 0;
  ASSERT_TRUE(
      WriteFile(file.get(), content, static_cast<DWORD>(strlen(content)), &written, nullptr));
}

// Leaves nothing at `path` from an earlier, failed run.
void clear(const std::u16string& path) {
  wipe_install_dir(path);
  DeleteFileW(wide(path));
  ASSERT_FALSE(exists(path));
}

TEST(InstallDir, ResolvesUnderTheLocalDataFolder) {
  std::optional<std::u16string> local = local_data_dir();
  ASSERT_TRUE(local.has_value());
  EXPECT_FALSE(local->empty());
  EXPECT_NE(local->back(), u'\0');
  for (const auto& [folder, path] :
       {std::pair{"vantolex", u"\\vantolex"}, std::pair{"Example Co\\Tool", u"\\Example Co\\Tool"},
        std::pair{"\xc3\x9c", u"\\\u00dc"}}) {
    std::optional<std::u16string> install_dir = resolve_install_dir(folder);
    ASSERT_TRUE(install_dir.has_value());
    EXPECT_EQ(*install_dir, *local + path);
  }
}

TEST(WipeInstallDir, RemovesANestedTreeAndTheFolderItself) {
  const std::u16string root = scratch_folder(u"tree");
  clear(root);
  make_folder(root);
  make_file(root + u"\\top.txt");
  make_folder(root + u"\\a");
  make_folder(root + u"\\a\\empty");
  make_folder(root + u"\\a\\b");
  make_file(root + u"\\a\\b\\deep.bin", "");
  make_file(root + u"\\a\\mid.txt");
  wipe_install_dir(root);
  EXPECT_FALSE(exists(root));
}

// Deeper than a recursive walk would like, and wider than one listing call returns.
TEST(WipeInstallDir, RemovesDeepAndWideTrees) {
  const std::u16string root = scratch_folder(u"big");
  clear(root);
  make_folder(root);
  std::u16string deep = root;
  for (int i = 0; i < 300; ++i) {
    deep += u"\\d";
    make_folder(deep);
  }
  make_file(deep + u"\\leaf");
  make_folder(root + u"\\wide");
  for (int i = 0; i < 1500; ++i) {
    std::string n = std::to_string(i);
    make_file(root + u"\\wide\\file-with-a-longish-name-" + std::u16string(n.begin(), n.end()));
  }
  wipe_install_dir(root);
  EXPECT_FALSE(exists(root));
}

TEST(WipeInstallDir, LeavesAPlainFileAndAMissingFolderAlone) {
  const std::u16string file = scratch_folder(u"plain");
  clear(file);
  make_file(file, "keep");
  wipe_install_dir(file);
  EXPECT_TRUE(exists(file));
  EXPECT_EQ(GetFileAttributesW(wide(file)) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  DeleteFileW(wide(file));

  const std::u16string missing = scratch_folder(u"missing");
  clear(missing);
  wipe_install_dir(missing);
  EXPECT_FALSE(exists(missing));
}

// A file open elsewhere without delete sharing: the wipe gives up there and keeps the rest of
// the path to it, but what it had removed before stays removed.
TEST(WipeInstallDir, StopsAtAFileInUse) {
  const std::u16string root = scratch_folder(u"in-use");
  clear(root);
  make_folder(root);
  make_folder(root + u"\\held");
  make_file(root + u"\\held\\file");
  UniqueHandle held(CreateFileW(wide(root + u"\\held\\file"), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.valid());
  wipe_install_dir(root);
  EXPECT_TRUE(exists(root + u"\\held\\file"));
  held.reset();
  wipe_install_dir(root);
  EXPECT_FALSE(exists(root));
}

}  // namespace
