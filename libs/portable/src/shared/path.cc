#include "shared/path.h"

namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// Index just past the component that begins at `i`.
size_t skip_component(std::u16string_view p, size_t i) {
  while (i < p.size() && !is_separator(p[i])) ++i;
  return i;
}

// Index just past "server\share" beginning at `i` (either part may be missing).
size_t skip_server_share(std::u16string_view p, size_t i) {
  i = skip_component(p, i);
  if (i < p.size()) i = skip_component(p, i + 1);
  return i;
}

bool equals_ascii_ignoring_case(std::u16string_view p, std::u16string_view upper) {
  if (p.size() != upper.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    char16_t c = p[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Length of the path's prefix: a drive ("C:"), a network share ("\\server\share"), or a device
// or verbatim prefix ("\\.\name", "\\?\C:", "\\?\UNC\server\share", "\\?\name"). 0 when none.
// Two leading separators always start a prefix: the system never reads them as a rooted path.
size_t prefix_length(std::u16string_view p) {
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    if (p.size() >= 4 && (p[2] == u'?' || p[2] == u'.') && is_separator(p[3])) {
      std::u16string_view rest = p.substr(4);
      if (p[2] == u'?' && rest.size() >= 4 &&
          equals_ascii_ignoring_case(rest.substr(0, 3), u"UNC") && is_separator(rest[3])) {
        return skip_server_share(p, 8);
      }
      if (starts_with_drive(rest)) return 6;
      return skip_component(p, 4);
    }
    return skip_server_share(p, 2);
  }
  return starts_with_drive(p) ? 2 : 0;
}

// Length of the prefix and of the root separators that follow it.
size_t head_length(std::u16string_view p) {
  size_t i = prefix_length(p);
  while (i < p.size() && is_separator(p[i])) ++i;
  return i;
}

// Drops trailing separators and trailing "." components, never reaching into the head.
std::u16string_view trim_end(std::u16string_view p, size_t head) {
  for (;;) {
    while (p.size() > head && is_separator(p.back())) p.remove_suffix(1);
    bool dot = p.size() > head && p.back() == u'.' &&
               (p.size() - 1 == head || is_separator(p[p.size() - 2]));
    if (!dot) return p;
    p.remove_suffix(1);
  }
}

// Start of the last component of an already trimmed path.
size_t last_component_start(std::u16string_view p, size_t head) {
  size_t i = p.size();
  while (i > head && !is_separator(p[i - 1])) --i;
  return i;
}

}  // namespace

JoinedPath join_path_pieces(std::u16string_view left, std::u16string_view right) {
  if (prefix_length(right) > 0) return {{}, false, right};
  if (!right.empty() && is_separator(right[0]))
    return {left.substr(0, prefix_length(left)), false, right};
  bool bare_drive = left.size() == 2 && starts_with_drive(left);
  return {left, !left.empty() && !is_separator(left.back()) && !bare_drive, right};
}

std::u16string join_path(std::u16string_view left, std::u16string_view right) {
  const JoinedPath pieces = join_path_pieces(left, right);
  std::u16string out;
  out.reserve(pieces.size());
  out += pieces.head;
  if (pieces.separator) out += u'\\';
  out += pieces.tail;
  return out;
}

size_t parent_folder_length(std::u16string_view path) {
  size_t head = head_length(path);
  std::u16string_view p = trim_end(path, head);
  if (p.size() == head) return 0;
  return trim_end(p.substr(0, last_component_start(p, head)), head).size();
}

std::u16string parent_folder(std::u16string_view path) {
  return std::u16string(path.substr(0, parent_folder_length(path)));
}

std::u16string file_name_of(std::u16string_view path) {
  size_t head = head_length(path);
  std::u16string_view p = trim_end(path, head);
  std::u16string_view name = p.substr(last_component_start(p, head));
  if (name == u"..") return {};
  return std::u16string(name);
}

std::u16string extended_length_path(std::u16string_view full_path) {
  if (full_path.starts_with(u"\\\\?\\") || full_path.starts_with(u"\\\\.\\")) {
    return std::u16string(full_path);
  }
  if (full_path.starts_with(u"\\\\")) {
    std::u16string out = u"\\\\?\\UNC\\";
    out.append(full_path.substr(2));
    return out;
  }
  std::u16string out = u"\\\\?\\";
  out.append(full_path);
  return out;
}

std::u16string plain_path(std::u16string_view module_path) {
  if (module_path.starts_with(u"\\\\?\\UNC\\")) {
    return u"\\\\" + std::u16string(module_path.substr(8));
  }
  if (module_path.starts_with(u"\\\\?\\")) return std::u16string(module_path.substr(4));
  return std::u16string(module_path);
}
