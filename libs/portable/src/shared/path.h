// The Launcher's one path-append rule and the path pieces built on it. Paths are UTF-16 units
// that may hold unpaired surrogates. Nothing here touches the disk or normalises.
#pragma once

#include <string>
#include <string_view>

// Whether `p` starts with a drive, an ASCII letter and ':' ("C:", "c:x"): the system's paths and
// entry names both.
template <typename Char>
constexpr bool starts_with_drive(std::basic_string_view<Char> p) {
  return p.size() >= 2 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) &&
         p[1] == ':';
}

// Appends `right` to `left`. A relative `right` gets one backslash in between unless `left` is
// empty, ends in '\' or '/', or is a bare drive ("C:"); `right` is appended unchanged (a leading
// ".\" stays). An absolute `right`, or one with a drive or UNC/device prefix, replaces `left`;
// one that starts with a separator but has no prefix keeps only `left`'s drive (or prefix).
std::u16string join_path(std::u16string_view left, std::u16string_view right);

// join_path's result as the pieces it is made of: `head`, a backslash when `separator`, then
// `tail`. For a caller that builds the path in memory of its own.
struct JoinedPath {
  std::u16string_view head;
  bool separator = false;
  std::u16string_view tail;
  size_t size() const { return head.size() + (separator ? 1 : 0) + tail.size(); }
};
JoinedPath join_path_pieces(std::u16string_view left, std::u16string_view right);

// The path without its last component, trailing separators and a trailing "." component dropped
// as well; empty when there is none.
std::u16string parent_folder(std::u16string_view path);

// The length of parent_folder(path), which is always the first that many units of `path`.
size_t parent_folder_length(std::u16string_view path);

// The last name component of a path; empty when there is none.
std::u16string file_name_of(std::u16string_view path);

// The extended-length form of a full, normalised path (as GetFullPathNameW gives it): "\\?\"
// before a drive path, "\\?\UNC\" in place of a UNC path's leading "\\"; a path that already
// has a "\\?\" or "\\.\" prefix is returned unchanged.
std::u16string extended_length_path(std::u16string_view full_path);

// The Launcher's own path as an application expects to read it from VANTOLEX_LAUNCHER: a
// module path without its extended-length prefix (\\?\C:\x gives C:\x, and \\?\UNC\s\x
// gives \\s\x); any other path unchanged.
std::u16string plain_path(std::u16string_view module_path);
