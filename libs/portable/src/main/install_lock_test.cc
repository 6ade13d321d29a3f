#include "main/install_lock.h"

#include <gtest/gtest.h>

namespace {

TEST(InstallLockName, OneNamePerFolderWhateverItsLetterCase) {
  const std::u16string name = install_lock_name(u"C:\\users\\Ana\\AppData\\Local\\vantolex");
  // The MD5 of "c:\users\ana\appdata\local\vantolex".
  EXPECT_EQ(name, u"Local\\vantolex-7db98cdfaf3cb8bfc8c8c30de4075a9a");
  EXPECT_EQ(install_lock_name(u"c:\\USERS\\ana\\appdata\\LOCAL\\VANTOLEX"), name);
  // Beyond ASCII as well, and a folder elsewhere gets another name.
  EXPECT_EQ(install_lock_name(u"C:\\Benutzer\\ÄNNE\\vantolex"),
            install_lock_name(u"C:\\benutzer\\änne\\vantolex"));
  EXPECT_NE(install_lock_name(u"D:\\users\\Ana\\AppData\\Local\\vantolex"), name);
  // No backslash after the namespace, whatever the path holds, an unpaired surrogate included.
  for (const std::u16string& dir : {std::u16string(u"C:\\a\\b"), std::u16string(u"\\\\?\\C:\\x"),
                                    std::u16string(u"C:\\\xD800")}) {
    const std::u16string n = install_lock_name(dir);
    EXPECT_EQ(n.rfind(u'\\'), 5u);
    EXPECT_EQ(n.size(), 15u + 32u);
  }
}

}  // namespace
