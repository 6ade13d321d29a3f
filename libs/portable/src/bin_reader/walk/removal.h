// What a start removes besides writing the payload's files, over the walk's calls (walk_os.h):
// the files of an earlier version that this payload no longer has (by the install list,
// install_list.h), the aside files that nothing holds any more (aside.h), and the folders that
// the removals leave empty. extract_walk (walk.h) runs it in steps: the list read and its first
// write before any file is written (begin_install_list), the stale files where the payload
// needs a folder or a file (remove_in_the_way), and after the walk, on the walk's own thread
// once its workers and writers have ended, still under the install folder's lock and before
// the application starts: the stale files, the aside files, the empty folders, and the final
// list.
//
// A start killed at any step leaves each listed file in place, gone, or renamed aside in a
// folder the list names, and a list that still names every file not yet removed (the first
// write names the old list's files and the payload's), so the next start of the same payload
// finds the same stale files and finishes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader/payload/bin_reader.h"
#include "bin_reader/walk/aside.h"
#include "bin_reader/walk/install_list.h"
#include "bin_reader/walk/walk_os.h"
#include "shared/byte_buffer.h"
#include "shared/md5.h"
#include "shared/path.h"
#include "shared/text.h"

// The list found, the plan of a start whose removal follows the walk, and the list standing in
// the install folder.
struct InstallListRun {
  std::optional<InstallList> old;
  InstallListPlan plan;
  InstallList standing;
};

// What the removals leave for the final list.
struct Removals {
  // Stale files that are still the Launcher's and could not be removed, to try at a later start.
  std::vector<InstallListEntry> kept;
  // Folders where a removed file went aside, or an aside file of the list's folders stayed (the
  // final list leaves out the payload's own folders, which the clean-up looks in anyway).
  std::vector<std::string> aside_folders;
};

namespace walk_detail {

inline std::u16string install_list_path(const std::u16string& install_dir, std::string_view name) {
  return join_path(install_dir, utf8_to_utf16(name));
}

// One line on stdout, through the walk's own print path (so a console Launcher without its
// lines prints none). A failure stops the run as the walk's print does; its threads have ended
// by now, so there is nothing to quiet first.
template <typename Os>
void print_removal_line(Os& os, const std::string& line) {
  std::string stop_line;
  if (!os.print_line(line, &stop_line)) os.stop(stop_line);
}

}  // namespace walk_detail

// Written under the temporary name, then renamed over the list: a kill at any point leaves the
// old list or the new one, whole. A leftover temporary file is written over by the next write.
template <WalkOs Os>
bool replace_install_list(Os& os, const std::u16string& install_dir, const InstallList& list) {
  const std::string text = write_install_list(list);
  const std::u16string temp = walk_detail::install_list_path(install_dir, INSTALL_LIST_TEMP_NAME);
  return os.write_new_file(temp, std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(text.data()), text.size())) &&
         os.rename_over(temp, walk_detail::install_list_path(install_dir, INSTALL_LIST_NAME));
}

// Before the walk writes any file: the list read and planned, and the plan's first write done.
// The run when a removal or a final write is to follow the walk; nullopt when there is nothing
// to remove, clean up or mark as written (an unchanged payload), and when the first write
// failed: the walk then goes as without a list, and removes nothing, since the standing list
// would not name the files it writes. *made_install_dir tells whether the install folder was
// made here, in this run.
template <WalkOs Os>
std::optional<InstallListRun> begin_install_list(Os& os, const std::u16string& install_dir,
                                                 const std::vector<BinEntry>& entries,
                                                 const InstallListStart& start,
                                                 bool* made_install_dir) {
  *made_install_dir = false;
  if (!start.kept) return std::nullopt;
  InstallListRun run;
  // The list found: none, one that cannot be read, or a damaged one, and a start removes
  // nothing and writes the payload's list.
  std::vector<uint8_t> bytes;
  InstallList found;
  if (!start.wiped &&
      os.read_whole_file(walk_detail::install_list_path(install_dir, INSTALL_LIST_NAME),
                         MAX_INSTALL_LIST_SIZE, &bytes)) {
    const std::string unchanged = payload_install_list_text(entries, start.exe);
    if (std::equal(bytes.begin(), bytes.end(), unchanged.begin(), unchanged.end(),
                   [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
      return std::nullopt;
    }
    if (parse_install_list(bytes, &found)) run.old = std::move(found);
  }
  run.plan = plan_install_list(run.old, entries, start.exe);
  // Without a list this may be a first start, or one after the wipe: the install folder is made
  // here, as the walk would make it for its first file, so that the list can go first.
  if (!run.old && !os.exists(install_dir.c_str()) && os.create_folders(install_dir)) {
    *made_install_dir = true;
  }
  if (run.plan.first_write && !replace_install_list(os, install_dir, *run.plan.first_write)) {
    return std::nullopt;
  }
  if (!run.plan.final_write) return std::nullopt;
  run.standing = standing_install_list(run.old, run.plan);
  return run;
}

// Renames the file at `target`, whose path inside the install folder is `relative`, to the first
// aside name that no entry has and no file takes (aside.h), into *aside; false when it cannot be
// renamed (held without delete sharing, say, or every counter taken) and stays where it was.
template <WalkOs Os>
bool move_aside_file(Os& os, const std::u16string& install_dir, const AsidePlan& plan,
                     std::string_view relative, const std::u16string& target,
                     std::u16string* aside) {
  for (unsigned counter = 1; counter <= MAX_ASIDE_COUNTER; ++counter) {
    const std::string name = aside_name(relative, counter);
    if (!aside_name_free(plan, name)) continue;
    *aside = join_path(install_dir, utf8_to_utf16(name));
    const Moved moved = os.move_file(target, *aside);
    if (moved == Moved::kMoved) return true;
    if (moved == Moved::kFailed) return false;
  }
  return false;
}

// Removes each of `files` (the plan's stale files) whose content is still its listed digest, or
// which is a "writing" file left empty, printing "removing " and its path once it is gone. Only
// a file is removed, never a folder or a link at its name or on the way, which someone else
// made; a file whose content changed is the user's or the application's now, stays, and is
// listed no more, but a "writing" one stays listed (it may be a start's file cut short). A file
// in use is moved aside by the rule of the walk's files, its folder listed first where the
// aside clean-up would not look; one that cannot be looked at, read, deleted or moved aside
// stays listed, to be tried again.
template <WalkOs Os>
void remove_stale_files(Os& os, const std::u16string& install_dir, const AsidePlan& aside,
                        std::span<const InstallListEntry> files, InstallListRun* run,
                        ByteBuffer* buffer, Removals* out) {
  const HexDigest empty = hex_digest_chars(Md5().finish());
  for (const InstallListEntry& stale : files) {
    const std::u16string relative = utf8_to_utf16(stale.name);
    const std::u16string target = join_path(install_dir, relative);
    typename Os::File file;
    OsError error = 0;
    const Listed listed = os.open_listed(install_dir, relative, &file, &error);
    if (listed == Listed::kFailed) out->kept.push_back(stale);
    if (listed != Listed::kFile) continue;
    HexDigest digest;
    if (!os.file_digest(file, buffer, &digest, &error)) {
      out->kept.push_back(stale);
      continue;
    }
    if (digest != stale.digest && !(stale.writing && digest == empty)) {
      if (stale.writing) out->kept.push_back(stale);
      continue;
    }
    bool gone = os.delete_open(file, &error);
    if (!gone && os.in_use(target, error)) {
      const std::string_view folder = folder_of(stale.name);
      std::optional<InstallList> listing = with_aside_folder(run->plan, run->standing, folder);
      std::u16string moved_to;
      if ((!listing || replace_install_list(os, install_dir, *listing)) &&
          move_aside_file(os, install_dir, aside, stale.name, target, &moved_to)) {
        gone = true;
        out->aside_folders.emplace_back(folder);
      }
      if (listing) run->standing = std::move(*listing);
    }
    if (!gone) {
      out->kept.push_back(stale);
      continue;
    }
    walk_detail::print_removal_line(os, "removing " + display_text(target));
  }
}

// Each of `folders` (a plan's, deepest first) removed if the removals left it empty: a folder
// that holds anything else (the application's files, an aside file still in use) stays.
template <WalkOs Os>
void remove_empty_folders(Os& os, const std::u16string& install_dir,
                          const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    os.remove_empty_folder(install_dir, utf8_to_utf16(folder));
  }
}

// Before the walk: the stale files where the payload needs a folder or a file, and then the
// folders they leave empty at and under a payload file's name, so that the walk can write the
// payload's files there. One that stays (changed, in use) leaves the walk to stop at that file,
// as it would without a list.
template <WalkOs Os>
void remove_in_the_way(Os& os, const std::u16string& install_dir, const AsidePlan& aside,
                       InstallListRun* run, ByteBuffer* buffer, Removals* out) {
  remove_stale_files(os, install_dir, aside, run->plan.in_the_way, run, buffer, out);
  remove_empty_folders(os, install_dir, run->plan.in_the_way_folders);
}

// Deletes the aside files that no entry names, in the folders of the payload's entries and in
// `more` (the standing list's aside folders); one that is still in use (a program still runs
// from it) stays for a later start, and a folder of `more` where one stays goes into *held, so
// that the final list keeps it.
template <WalkOs Os>
void remove_stale_aside_files(Os& os, const std::u16string& install_dir, const AsidePlan& plan,
                              const std::vector<std::string>& more,
                              std::vector<std::string>* held) {
  auto clean = [&](const std::string& folder) {
    const std::u16string dir =
        folder.empty() ? install_dir : join_path(install_dir, utf8_to_utf16(folder));
    bool stayed = false;
    for (const std::u16string& name : os.aside_names(dir)) {
      if (is_stale_aside(plan, folder, display_text(name)) &&
          !os.remove_file(join_path(dir, name))) {
        stayed = true;
      }
    }
    return stayed;
  };
  for (const std::string& folder : plan.folders) clean(folder);
  for (const std::string& folder : more) {
    if (clean(folder)) held->push_back(folder);
  }
}

// The list after the removals, written only where it differs from the standing one: a second
// start of an unchanged payload writes nothing. A write that fails leaves the standing list,
// which names everything the final one does, and the next start tries again.
template <WalkOs Os>
void write_final_install_list(Os& os, const std::u16string& install_dir, const InstallListRun& run,
                              const Removals& removals) {
  const InstallList final_list =
      final_install_list(run.plan, removals.kept, removals.aside_folders);
  if (final_list != run.standing) {
    replace_install_list(os, install_dir, final_list);
  }
}
