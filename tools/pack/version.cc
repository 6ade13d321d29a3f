#include "pack/version.h"

#include <algorithm>
#include <charconv>

#include "pack/le_bytes.h"
#include "shared/text.h"

namespace {

constexpr uint32_t NODE_HEADER_SIZE = 6;
// Deep enough for VS_VERSIONINFO, StringFileInfo, StringTable, String with room for oddities;
// a limit keeps a crafted resource from recursing without end.
constexpr int MAX_DEPTH = 8;
// The fixed part, with the constants that mingw-w64's verrsrc.h names.
constexpr uint32_t FIXED_SIZE = 52;
constexpr uint32_t VS_FFI_SIGNATURE = 0xfeef04bd;
constexpr uint32_t VS_FFI_STRUCVERSION = 0x00010000;
constexpr uint32_t VS_FFI_FILEFLAGSMASK = 0x3f;
constexpr uint32_t VOS_NT_WINDOWS32 = 0x00040004;
constexpr uint32_t VFT_APP = 1;
constexpr uint32_t FIXED_FILE_VERSION = 8;  // MS then LS
constexpr uint32_t FIXED_PRODUCT_VERSION = 16;
constexpr uint16_t CODE_PAGE_UTF16 = 1200;

// `at` and `limit` count from the start of `d`, and padding is worked out on the same offsets,
// which holds because the root starts at 0. On failure only `error` is written, by the innermost
// node that failed.
bool parse_node(std::span<const uint8_t> d, uint64_t at, uint64_t limit, int depth,
                VersionNode* out, std::string* error) {
  if (depth > MAX_DEPTH) {
    *error = "nested too deep";
    return false;
  }
  if (!has(d, at, NODE_HEADER_SIZE) || at + NODE_HEADER_SIZE > limit) {
    *error = "a node's header runs past its parent";
    return false;
  }
  const uint16_t length = u16(d, at), value_length = u16(d, at + 2), type = u16(d, at + 4);
  const uint64_t end = at + length;
  // A length below 6 is refused since the child loop steps by it: a length of 0 would keep that
  // loop in place forever.
  if (length < NODE_HEADER_SIZE || end > limit || !has(d, at, length)) {
    *error = "a node's length runs past its parent";
    return false;
  }
  if (type > 1) {
    *error = "a node has type " + std::to_string(type) + ", neither text nor binary";
    return false;
  }
  VersionNode node;
  node.text = type == 1;
  uint64_t p = at + NODE_HEADER_SIZE;
  for (;; p += 2) {
    if (p + 2 > end) {
      *error = "a key has no terminating NUL";
      return false;
    }
    const uint16_t c = u16(d, p);
    if (c == 0) break;
    node.key.push_back(char16_t(c));
  }
  p = align_up(p + 2, 4);
  // Text counts its value in 16-bit units and binary in bytes: "Suite" with its NUL is stored as 6
  // and takes 12 bytes.
  const uint64_t value_size = node.text ? uint64_t(value_length) * 2 : value_length;
  if (value_size > 0) {
    // Padding after the key can carry p past end, and end - p would then wrap to a huge unsigned
    // number, so p is tested first.
    if (p > end || value_size > end - p) {
      *error = "the value of " + display_text(node.key) + " runs past its node";
      return false;
    }
    node.value.assign(d.begin() + int64_t(p), d.begin() + int64_t(p + value_size));
    p += value_size;
  }
  // A child's length leaves out the padding behind it, so p is aligned again after each one.
  // Leftover bytes too few for a header fail the parse.
  for (p = align_up(p, 4); p < end; p = align_up(p, 4)) {
    VersionNode child;
    if (!parse_node(d, p, end, depth + 1, &child, error)) return false;
    p += u16(d, p);
    node.children.push_back(std::move(child));
  }
  *out = std::move(node);
  return true;
}

// Appends to `out`, whose size must be a multiple of 4 on entry, as padding is measured from the
// start of the buffer. After false, `out` holds a partly written node.
bool build_node(const VersionNode& node, std::vector<uint8_t>* out) {
  const size_t at = out->size();
  // Room for the header, filled in at the end once the children have shown how long the node is.
  out->resize(at + NODE_HEADER_SIZE, 0);
  for (char16_t c : node.key) {
    out->push_back(uint8_t(c));
    out->push_back(uint8_t(c >> 8));
  }
  out->resize(align_up(out->size() + 2, 4), 0);
  out->insert(out->end(), node.value.begin(), node.value.end());
  for (const VersionNode& child : node.children) {
    // This padding goes in before a child, not after the last one, so it counts towards the
    // parent's length and not the child's.
    out->resize(align_up(out->size(), 4), 0);
    if (!build_node(child, out)) return false;
  }
  if (out->size() - at > 0xffff || node.value.size() > 0xffff) return false;
  put_u16(*out, at, uint32_t(out->size() - at));
  put_u16(*out, at + 2, uint32_t(node.text ? node.value.size() / 2 : node.value.size()));
  put_u16(*out, at + 4, node.text ? 1 : 0);
  return true;
}

std::vector<uint8_t> text_value(std::string_view utf8) {
  std::vector<uint8_t> v;
  for (char16_t c : utf8_to_utf16(utf8)) {
    v.push_back(uint8_t(c));
    v.push_back(uint8_t(c >> 8));
  }
  v.push_back(0);
  v.push_back(0);
  return v;
}

// An odd last byte is ignored and NULs at the end are dropped, so text stored with or without a
// terminator reads the same.
std::string value_text(const VersionNode& node) {
  std::u16string s;
  for (size_t i = 0; i + 1 < node.value.size(); i += 2) {
    s.push_back(char16_t(u16(node.value, i)));
  }
  while (!s.empty() && s.back() == u'\0') s.pop_back();
  return display_text(s);
}

// The match is exact, unlike same_key, and the first one wins. The pointer is good until
// node->children grows.
VersionNode* child_named(VersionNode* node, std::u16string_view key) {
  for (VersionNode& c : node->children) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

const VersionNode* child_named(const VersionNode& node, std::u16string_view key) {
  for (const VersionNode& c : node.children) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

// Four upper-case hex digits for each number, highest first: 0x0407 and 1200, which is 0x04b0,
// give 040704B0.
std::u16string hex_key(uint16_t language, uint16_t code_page) {
  static constexpr char16_t HEX[] = u"0123456789ABCDEF";
  std::u16string key;
  for (uint32_t v : {uint32_t(language), uint32_t(code_page)}) {
    for (int shift = 12; shift >= 0; shift -= 4) key.push_back(HEX[(v >> shift) & 15]);
  }
  return key;
}

// Keys compared as VerQueryValueW compares them: ASCII letters in either case.
bool same_key(std::u16string_view a, std::u16string_view b) {
  auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char16_t x, char16_t y) { return upper(x) == upper(y); });
}

// A name that differs only in ASCII case finds the existing entry, which keeps its spelling and
// its place; a new name goes to the end.
void set_string(VersionNode* table, const std::string& name, const std::string& value) {
  const std::u16string key = utf8_to_utf16(name);
  VersionNode* s = nullptr;
  for (VersionNode& c : table->children) {
    if (same_key(c.key, key)) s = &c;
  }
  if (s == nullptr) {
    table->children.push_back({key, true, {}, {}});
    s = &table->children.back();
  }
  s->text = true;
  s->value = text_value(value);
}

void set_number(VersionNode* root, uint32_t at, const VersionNumber& v) {
  if (root->value.size() < FIXED_SIZE) return;
  put_u32(root->value, at, uint32_t(v[0]) << 16 | v[1]);
  put_u32(root->value, at + 4, uint32_t(v[2]) << 16 | v[3]);
}

VersionNumber number_at(const std::vector<uint8_t>& fixed, uint32_t at) {
  const uint32_t ms = u32(fixed, at), ls = u32(fixed, at + 4);
  return {uint16_t(ms >> 16), uint16_t(ms), uint16_t(ls >> 16), uint16_t(ls)};
}

}  // namespace

bool parse_version_info(std::span<const uint8_t> data, VersionNode* out, std::string* error) {
  VersionNode root;
  if (!parse_node(data, 0, data.size(), 0, &root, error)) return false;
  if (root.key != u"VS_VERSION_INFO") {
    *error = "its root is " + quote_literal(root.key) + ", not VS_VERSION_INFO";
    return false;
  }
  if (root.text || (!root.value.empty() &&
                    (root.value.size() != FIXED_SIZE || u32(root.value, 0) != VS_FFI_SIGNATURE))) {
    *error = "its fixed part is not a VS_FIXEDFILEINFO";
    return false;
  }
  *out = std::move(root);
  return true;
}

bool build_version_info(const VersionNode& root, std::vector<uint8_t>* out, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!build_node(root, &bytes)) {
    *error = "the version information would be larger than 64 KiB";
    return false;
  }
  *out = std::move(bytes);
  return true;
}

// Words of the fixed part not set here stay 0, both version numbers among them. The string table's
// key and the translation carry the same language and code page, which ties them together.
VersionNode new_version_info(uint16_t language) {
  VersionNode root{u"VS_VERSION_INFO", false, std::vector<uint8_t>(FIXED_SIZE, 0), {}};
  put_u32(root.value, 0, VS_FFI_SIGNATURE);
  put_u32(root.value, 4, VS_FFI_STRUCVERSION);
  put_u32(root.value, 24, VS_FFI_FILEFLAGSMASK);
  put_u32(root.value, 32, VOS_NT_WINDOWS32);
  put_u32(root.value, 36, VFT_APP);
  VersionNode table{hex_key(language, CODE_PAGE_UTF16), true, {}, {}};
  root.children.push_back({u"StringFileInfo", true, {}, {std::move(table)}});
  std::vector<uint8_t> translation(4, 0);
  put_u16(translation, 0, language);
  put_u16(translation, 2, CODE_PAGE_UTF16);
  VersionNode var{u"Translation", false, std::move(translation), {}};
  root.children.push_back({u"VarFileInfo", true, {}, {std::move(var)}});
  return root;
}

void apply_version_overrides(const VersionOverrides& overrides, VersionNode* root) {
  if (root->value.empty()) root->value = new_version_info(0).value;
  std::vector<std::pair<std::string, std::string>> strings;
  if (overrides.file_version_set) {
    set_number(root, FIXED_FILE_VERSION, overrides.file_version);
    strings.emplace_back("FileVersion", version_number_text(overrides.file_version));
  }
  if (overrides.product_version_set) {
    set_number(root, FIXED_PRODUCT_VERSION, overrides.product_version);
    strings.emplace_back("ProductVersion", version_number_text(overrides.product_version));
  }
  // The caller's strings come after those made from the numbers, so a FileVersion given by name
  // replaces the text made from file_version while the fixed part keeps the number.
  strings.insert(strings.end(), overrides.strings.begin(), overrides.strings.end());
  if (strings.empty()) return;

  VersionNode* info = child_named(root, u"StringFileInfo");
  if (info == nullptr) {
    root->children.insert(root->children.begin(), {u"StringFileInfo", true, {}, {}});
    info = &root->children.front();
  }
  if (info->children.empty()) {
    // The table a reader looks for is the one the translation names.
    uint16_t language = 0x0409, code_page = CODE_PAGE_UTF16;
    const VersionNode* var = child_named(*root, u"VarFileInfo");
    const VersionNode* translation = var ? child_named(*var, u"Translation") : nullptr;
    // Only the first language and code page pair is used. Without one the table is named 040904B0.
    if (translation != nullptr && translation->value.size() >= 4) {
      language = u16(translation->value, 0);
      code_page = u16(translation->value, 2);
    }
    info->children.push_back({hex_key(language, code_page), true, {}, {}});
  }
  for (VersionNode& table : info->children) {
    for (const auto& [name, value] : strings) set_string(&table, name, value);
  }
}

VersionSummary summarize_version(const VersionNode& root) {
  VersionSummary s;
  if (root.value.size() == FIXED_SIZE) {
    s.has_fixed = true;
    s.file_version = number_at(root.value, FIXED_FILE_VERSION);
    s.product_version = number_at(root.value, FIXED_PRODUCT_VERSION);
  }
  const VersionNode* info = child_named(root, u"StringFileInfo");
  if (info != nullptr && !info->children.empty()) {
    const VersionNode& table = info->children.front();
    s.table = display_text(table.key);
    for (const VersionNode& str : table.children) {
      s.strings.emplace_back(display_text(str.key), value_text(str));
    }
  }
  return s;
}

bool parse_version_number(std::string_view text, VersionNumber* out) {
  VersionNumber v{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return false;  // no sign, no space
    unsigned part = 0;
    const auto [next, ec] = std::from_chars(p, end, part);
    // A number too large for unsigned comes back as an error in ec; 65536 fits there and is caught
    // by the second test.
    if (ec != std::errc() || part > 0xffff) return false;
    v[i] = uint16_t(part);
    p = next;
  }
  if (p != end) return false;
  *out = v;
  return true;
}

std::string version_number_text(const VersionNumber& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}
