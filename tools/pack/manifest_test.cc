/*
 * Checks read_manifest_settings on one full manifest and on inputs that are empty, lack the
 * elements or break off midway.
 */
#include "pack/manifest.h"

#include <gtest/gtest.h>

namespace {

TEST(Manifest, ReadsTheSettingsOutsideComments) {
  // The prefixed element has level as its second attribute and in single quotes, one supportedOS
  // breaks the line before Id, and supportedOSX must not match supportedOS.
  const ManifestSettings s = read_manifest_settings(
      "<?xml version=\"1.0\"?><assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\">"
      "<!-- <requestedExecutionLevel level=\"requireAdministrator\"/> -->"
      "<asmv3:trustInfo><security><requestedPrivileges>"
      "<asmv3:requestedExecutionLevel uiAccess='false' level='asInvoker'/>"
      "</requestedPrivileges></security></asmv3:trustInfo>"
      "<supportedOS Id=\"{a}\"/><supportedOS\n Id=\"{b}\"/><supportedOSX Id=\"{c}\"/>"
      "<longPathAware xmlns=\"x\"> true </longPathAware></assembly>");
  EXPECT_EQ(s.execution_level, "asInvoker");
  EXPECT_EQ(s.supported_os, (std::vector<std::string>{"{a}", "{b}"}));
  EXPECT_EQ(s.long_path_aware, "true");
}

TEST(Manifest, WhatItLacksOrCutsOffStaysEmpty) {
  // The cut-off texts end before a closing quote, before the '<' that should follow the value, and
  // inside an open comment.
  for (const char* text : {"", "<assembly/>", "<requestedExecutionLevel level=\"asInv",
                           "<longPathAware>true", "<!-- <longPathAware>true</longPathAware>"}) {
    const ManifestSettings s = read_manifest_settings(text);
    EXPECT_EQ(s.execution_level, "") << text;
    EXPECT_TRUE(s.supported_os.empty()) << text;
    EXPECT_EQ(s.long_path_aware, "") << text;
  }
}

}  // namespace
