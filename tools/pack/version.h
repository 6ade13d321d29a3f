// The version resource (VS_VERSIONINFO): checking one read from an executable, reading its
// fields, and building one with fields set from the command line. Portable: bytes in memory.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One node of the resource: a key, a value (text or bytes) and the nodes under it.
struct VersionNode {
  std::u16string key;
  bool text = false;           // wType 1: the value is UTF-16 text, NUL included
  std::vector<uint8_t> value;  // as stored
  std::vector<VersionNode> children;
};

using VersionNumber = std::array<uint16_t, 4>;  // A.B.C.D

// The settings of the command line's --file-version, --product-version and --version-string.
struct VersionOverrides {
  bool file_version_set = false;
  VersionNumber file_version{};
  bool product_version_set = false;
  VersionNumber product_version{};
  std::vector<std::pair<std::string, std::string>> strings;  // NAME, VALUE in UTF-8, in order

  bool empty() const { return !file_version_set && !product_version_set && strings.empty(); }
};

// What a version resource says, as Explorer's details show it.
struct VersionSummary {
  bool has_fixed = false;
  VersionNumber file_version{};
  VersionNumber product_version{};
  std::string table;  // the first string table's key, such as 040904B0
  std::vector<std::pair<std::string, std::string>> strings;  // of that table, in stored order
};

// Parses `data` as a VS_VERSIONINFO. Fails, saying what is wrong, when any length or offset runs
// outside its parent or the data, the root is not VS_VERSION_INFO, or its fixed part is not a
// VS_FIXEDFILEINFO.
bool parse_version_info(std::span<const uint8_t> data, VersionNode* out, std::string* error);

// The bytes of `root`, laid out as the resource compiler does: each node's length, value length
// and type, its key, its value and its children, each on 4 bytes. Fails when a node would be
// longer than its 16-bit length can say.
bool build_version_info(const VersionNode& root, std::vector<uint8_t>* out, std::string* error);

// A version resource with no fields but its fixed part (an application, for Windows NT) and an
// empty string table and translation for `language`, in UTF-16.
VersionNode new_version_info(uint16_t language);

// Sets the fixed part and the strings `overrides` names in `root`, in every string table (one
// is made for the translation when there is none); a version number also sets the matching
// string, FileVersion or ProductVersion.
void apply_version_overrides(const VersionOverrides& overrides, VersionNode* root);

VersionSummary summarize_version(const VersionNode& root);

// "A.B.C.D", each part a whole number from 0 to 65535; false otherwise.
bool parse_version_number(std::string_view text, VersionNumber* out);
std::string version_number_text(const VersionNumber& v);
