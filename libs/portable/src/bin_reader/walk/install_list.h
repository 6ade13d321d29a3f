// The install list: what a Launcher installed into its folder, so that a later start of another
// version removes the files this one had and that one no longer has. It lives at the install
// folder's top under INSTALL_LIST_NAME (shared/entry_name.h), and each new list is written under
// INSTALL_LIST_TEMP_NAME and renamed over it, so that a list is always one that was written
// whole. These are its format and the plan of a start; the walk reads and writes the file, and
// removes what the plan names.
//
// Names here are files' paths inside the install folder as relative_path_of gives them, compared
// by their path_key, as the aside rule compares them (aside.h): "B.dll" and "b.dll" are one file,
// so a rename in letter case alone removes nothing.
//
// Format: UTF-8 text, each line ended by '\n' and none holding '\r':
//   vantolex install list 1
//   exe NAME                  the main executable the list was written for
//   file DIGEST NAME          each file, DIGEST its content's MD5 in 32 lower-case hex digits
//   writing DIGEST NAME       a file that a start may be writing: the list was written before
//                             the walk, and the file is to hold DIGEST's content
//   aside FOLDER              each folder outside the payload's that may hold aside files,
//                             "." for the install folder itself
//   end
// in that order ("file" and "writing" lines mixed), with nothing after "end": a list cut short
// anywhere is damaged. A damaged list counts as none, so a start then removes nothing.
//
// A "writing" file that a later start finds stale is removed when it holds DIGEST's content or
// nothing (made ahead and killed before its content came, as the walk's precreated files are);
// with any other content it may be that start's file cut short, or a file that was there before
// it, so it stays, and stays listed as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bin_reader/payload/bin_reader.h"
#include "shared/entry_name.h"
#include "shared/md5.h"

// The first line; another version of the format reads as no list, and is replaced.
inline constexpr std::string_view INSTALL_LIST_HEADER = "vantolex install list 1";

// The longest list read, and the longest one written. A start reads the list whole, so the bound
// keeps a damaged or foreign file from costing more than a list could: 10,000 files with names
// of 100 bytes take 1.4 MB. A payload whose own list would take more than half of it keeps no
// list (install_list_kept), so that a first write has room for an old list's names beside the
// payload's; names beyond the bound are left out of a list, and their files then stay, as
// unlisted files do.
inline constexpr size_t MAX_INSTALL_LIST_SIZE = 16 << 20;

struct InstallListEntry {
  std::string name;      // relative_path_of's path, as installed
  HexDigest digest;      // the content the Launcher left there, or is to leave there
  bool writing = false;  // a "writing" line: the walk may not have written it yet

  bool operator==(const InstallListEntry&) const = default;
};

struct InstallList {
  std::string exe;  // relative_path_of's path of the main executable
  std::vector<InstallListEntry> files;
  // Folders ("" for the install folder itself) where a removed file that was in use went aside,
  // and that no payload file lies in: the aside clean-up looks only in the payload's folders and
  // these.
  std::vector<std::string> aside_folders;

  bool operator==(const InstallList&) const = default;
};

// The list's text. `list` must be one that parse_install_list reads back as it is (the plan's
// lists are).
std::string write_install_list(const InstallList& list);

// The text of the list that a start of this payload leaves when it runs through and no two of
// its entries are one file: every entry a "file", in payload order, and no aside folder. A list
// found with these very bytes is the payload's own, unchanged, with nothing to write, remove or
// clean up, which a second start then tells without reading a name of it. For a payload that
// install_list_kept keeps a list for.
std::string payload_install_list_text(const std::vector<BinEntry>& entries, std::string_view exe);

// Reads a list into *out; false for any damage: a size above MAX_INSTALL_LIST_SIZE, not UTF-8, a
// '\r', another header, a line missing, unknown or out of order, a digest that is not 32
// lower-case hex digits, a name that relative_path_of refuses or would spell otherwise, or that
// is_reserved_install_name, two files or two aside folders with one key, no "end" or anything
// after it. *out is set only on success.
bool parse_install_list(std::span<const uint8_t> bytes, InstallList* out);

// Whether a Launcher keeps a list at all. Not without a settings record: it installs into the
// folder DEFAULT_INSTALL_FOLDER, which every Launcher of the releases before the list shares,
// and which would keep none of theirs. Not with keep_old_files. Not when the list could not
// describe the payload: the main executable's name or an entry's refused by relative_path_of,
// holding '\r' or '\n', or reserved (a block given to embed can hold one); an entry's digest
// not 32 lower-case hex digits (the digest the walk takes never equals it); or the payload's own
// list longer than half of MAX_INSTALL_LIST_SIZE.
bool install_list_kept(const std::vector<BinEntry>& entries, std::string_view exe,
                       bool has_settings_record, bool keep_old_files);

// What a start tells the walk about the list (removal.h). The default keeps none: the walk then
// reads, writes and removes nothing beyond what it did before there was a list.
struct InstallListStart {
  bool kept = false;  // install_list_kept's answer for this Launcher and its payload
  // The wipe ran first: it took the old list with everything else, so none is read, and the
  // payload's list is written.
  bool wiped = false;
  std::string exe;  // the main executable's name as the payload stores it
};

struct InstallListPlan {
  // The payload's files as installed, in payload order, each file once (the first name of two
  // that are one file, with the digest of the last, whose content the walk leaves there), and
  // the main executable.
  InstallList payload_list;
  // The list to write before the walk writes any file, so that a start killed at any point
  // leaves every file it wrote listed, and the old list's files too: with an old list of the
  // same main executable, the payload's files, then the old list's other files as it lists
  // them, then its aside folders outside the payload's folders, as far as the bound takes them;
  // without one, or with one of another main executable, the payload's files alone. A payload
  // file is "writing" unless the old list names it as a "file" of the same digest. nullopt when
  // that is the old list exactly: nothing is written for an unchanged payload.
  std::optional<InstallList> first_write;
  // The old list's files that no payload entry names (by key), as it lists them, in its order:
  // each is removed if its content is still the listed digest. Empty without an old list, or
  // with one of another main executable, whose files are not this one's to remove.
  std::vector<InstallListEntry> stale;
  // The stale files that stand where the payload needs a folder (a file named as a payload
  // file's folder), or inside a folder where the payload needs a file: the walk could not write
  // the payload's file past them, so they are removed before it, and `in_the_way_folders`
  // (the folders at payload files' names and those under them, deepest first) after them, each
  // if it is then empty. Not in `stale` or `stale_folders`.
  std::vector<InstallListEntry> in_the_way;
  std::vector<std::string> in_the_way_folders;
  // The folders of the stale files and of the old list's aside folders, with the folders above
  // them, that no payload file lies in or is named as, deepest first, never the install folder
  // itself: each is removed after the removals if it is then empty.
  std::vector<std::string> stale_folders;
  // Whether the list standing after the first write (standing_install_list) is other than the
  // payload's: only then is there anything to remove, clean up or mark as written, and a final
  // write to consider.
  bool final_write = false;
};

// The plan of a start of a Launcher that keeps a list (install_list_kept), from the list found in
// the install folder (nullopt for none or a damaged one), the payload's entries and its main
// executable's name as the payload stores it.
InstallListPlan plan_install_list(const std::optional<InstallList>& old,
                                  const std::vector<BinEntry>& entries, std::string_view exe);

// The list in the install folder once the first write is done: first_write when there is one,
// else `old` (which is then set: without an old list there is always a first write).
const InstallList& standing_install_list(const std::optional<InstallList>& old,
                                         const InstallListPlan& plan);

// The list after the removals: the payload's, then the stale files in `kept` that are to stay
// listed (one whose removal failed for a reason that may pass, as a file in use that could not
// be moved aside, so that a later start tries again, or a "writing" file of other content; not
// a "file" whose content changed, which is no longer the Launcher's), then `aside_folders`
// (where a removed file went aside and aside files may still be), each once by key and leaving
// out the folders of the payload's files, which the clean-up looks in anyway. Old names beyond
// MAX_INSTALL_LIST_SIZE are left out; their files then stay, as unlisted files do. Write it
// only when it differs from the list standing.
InstallList final_install_list(const InstallListPlan& plan,
                               const std::vector<InstallListEntry>& kept,
                               const std::vector<std::string>& aside_folders);

// The standing list with `folder` added to its aside folders, to write before a removed file in
// use is moved aside there, so that a start killed before its final write still has the aside
// file cleaned up. nullopt when no write is needed, the clean-up looking there already (a
// payload file's folder, or one the list names), and when the list would pass its bound: the
// file then goes aside unlisted, as a file of the walk's own can in a folder no payload file
// keeps.
std::optional<InstallList> with_aside_folder(const InstallListPlan& plan,
                                             const InstallList& standing, std::string_view folder);
