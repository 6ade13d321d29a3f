// Files moved aside: a file that is in use (a running program's image, a library it has loaded)
// cannot be rewritten, but it can be renamed. The walk renames it to an aside name in the same
// folder and writes the payload's content under the original name; the running program keeps
// the old file under the new name. Later starts delete the aside files that are no longer in
// use. These are the rules for the names; the walk (walk.h) does the renaming and the deleting.
// Paths here are files' paths inside the install folder as relative_path_of gives them, compared
// by their path_key (shared/entry_name.h); a name that lands outside the folder has no such path,
// and its file is never moved aside. The key's full folding can take two names for one that the
// system keeps apart, which only makes the walk pass over a counter or keep a file.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bin_reader/payload/bin_reader.h"
#include "shared/entry_name.h"

// Between the file's own name and the counter: "app.exe" goes aside as "app.exe.vantolex-aside-1".
// Lower case, so that a name folded for comparison keeps it as it is.
inline constexpr std::string_view ASIDE_MARKER = ".vantolex-aside-";

// Counters run from 1 to this; a file that finds every one of them taken stays where it is.
inline constexpr unsigned MAX_ASIDE_COUNTER = 999;

// Whether `file_name` (one name, no folder) is one that aside_name gives: a name of at least one
// character, the marker, and a counter from 1 to MAX_ASIDE_COUNTER in decimal without leading
// zeros, in exactly these letters.
bool is_aside_name(std::string_view file_name);

// `relative` (a file's path inside the install folder), the marker and `counter`.
std::string aside_name(std::string_view relative, unsigned counter);

// The folder part of a relative path or of its key: up to the last '\', "" for none.
std::string_view folder_of(std::string_view relative);

struct AsidePlan {
  // The keys of the paths that entries name and that look like aside names: such an entry is an
  // ordinary file of the payload, so the walk never moves a file aside to its name, and the
  // clean-up never deletes it.
  std::unordered_set<std::string> reserved;
  // The folders inside the install folder that hold entries' files, as the first entry spelt
  // them ("" for the install folder itself), each once: the only places an aside file can be.
  std::vector<std::string> folders;
};

// The plan for a payload's entries.
AsidePlan plan_aside(const std::vector<BinEntry>& entries);

// Whether the file `file_name` that a listing found in `folder` (one of the plan's folders) is
// an aside file to delete: an aside name that no entry names.
bool is_stale_aside(const AsidePlan& plan, std::string_view folder, std::string_view file_name);

// Whether the walk may move a file aside to `relative_aside` (an aside_name): no entry names it.
bool aside_name_free(const AsidePlan& plan, std::string_view relative_aside);
