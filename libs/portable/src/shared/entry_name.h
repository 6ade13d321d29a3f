// The rules of Windows for names, in one place: where an entry's name puts its file, which names
// are one file, which names a file or folder can have, and which install folders a Launcher may
// carry. The Launcher joins entry names onto its install folder without any test, so a payload
// made elsewhere can carry names that lead out of the folder; the packer's extract, verify, list
// and diff use resolve_entry_name to see that before anything is read or written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct EntryPath {
  // The folders and the file, "." and ".." resolved as the system resolves them when the joined
  // path is opened; empty when `problem` is set.
  std::vector<std::string> components;
  // Why the name does not name a file inside the folder it is joined onto; "" when it does.
  std::string problem;
};

// Resolves `name` (UTF-8, '\' and '/' both separators) as it lands when joined onto a folder by
// join_path. Refused: an empty name; a NUL (the system ends the path there, so the rest would
// not count); a UNC or device prefix, a drive or a leading separator (join_path then leaves the
// folder); ".." climbing above the folder; a component of only dots and spaces other than "."
// and ".." (the system drops trailing dots and spaces, so it may read one as "." or ".."); a
// component that is a reserved device name (see reserved_device_name: the system may open the
// device, not a file in the folder); a name
// that ends in a separator, "." or "..", or resolves to the folder itself (that names a folder).
EntryPath resolve_entry_name(std::string_view name);

// `name`'s path inside the folder it is joined onto, as the system spells the file it opens:
// resolve_entry_name's components, each with its trailing dots and spaces dropped ("x.txt." and
// "x.txt " open x.txt, "data.\x" opens data\x), joined by '\'; false for a name that
// resolve_entry_name refuses.
bool relative_path_of(std::string_view name, std::string* relative);

// Names that are one file, as Windows compares them: two paths inside one folder name the same
// file when their keys are equal. `path` holds names between '\' or '/', "." and ".." resolved
// (relative_path_of's path, or resolve_entry_name's components joined); its key is each name with
// its trailing dots and spaces dropped, the names joined by '\', lower-cased by to_lower_full. A
// path's key is its names' keys joined by '\', so a folder's key is a prefix of its files' keys.
// Folding fully can take two names for one that the system keeps apart, and beyond ASCII the
// system's own table can make one file of two names that the key keeps apart.
std::string path_key(std::string_view path);

// The names the Launcher keeps for itself at the top of its install folder: its install list, and
// the temporary name a new list is written under before it replaces the old one. Lower case, as
// the aside marker is, so that a folded name keeps them as they are.
inline constexpr std::string_view INSTALL_LIST_NAME = ".vantolex-install-list";
inline constexpr std::string_view INSTALL_LIST_TEMP_NAME = ".vantolex-install-list.new";

// Whether `relative` (relative_path_of's path) is one of those names as Windows compares names
// (path_key), or lies inside a folder so named: a payload's file there would stand where the list
// goes. Here rather than beside the list, because the packer, which refuses such entries, reads
// none of the walk; a Launcher whose payload holds one anyway keeps no list.
bool is_reserved_install_name(std::string_view relative);

// The device name that Windows reserves and `component` stands for, upper-cased ("CON",
// "COM\xc2\xb9"), or "" for none: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9 and LPT0-LPT9,
// COM and LPT with a superscript 1, 2 or 3, in any letter case, also with an extension and with
// spaces before it ("CON .txt"). The packer refuses to store such names; a received payload that
// holds one is marked unsafe.
std::string reserved_device_name(std::string_view component);

// Why Windows cannot hold `component` as a file or folder name ("" when it can): the characters
// <>:"/\|?* and control characters, a trailing dot or space, or a reserved device name (see
// reserved_device_name). The packer refuses such names in the folder it packs.
std::string windows_name_problem(std::string_view component);

// The longest name of an install folder, in UTF-16 units: well inside what a path may hold, so
// that the application's own paths beneath it keep their room.
inline constexpr size_t INSTALL_FOLDER_MAX_UNITS = 64;

// Why `folder` cannot be a Launcher's install folder under the local application-data folder
// ("" when it can). `folder` is the stored form: one name, or two joined by one backslash
// ("Example Co\Tool"); a slash is not a separator here, so the stored form of a folder is one
// spelling. Each name must be UTF-8, at most INSTALL_FOLDER_MAX_UNITS UTF-16 units, neither "."
// nor "..", and pass windows_name_problem; no drive, no leading or trailing separator, no third
// name. The packer and the Launcher both apply it, the packer after turning slashes into
// backslashes.
std::string install_folder_problem(std::string_view folder);
