// Comparing a folder, such as an install folder copied from a user's machine, with a payload.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "pack/inspect.h"

// kCount stays last and is no state: it sizes the tables that a state indexes, so that a new
// state cannot be left out of one unseen.
enum class DiffState { kOk, kMissing, kDifferent, kUnsafe, kUnreadable, kExtra, kCount };

struct DiffLine {
  DiffState state = DiffState::kOk;
  std::string name;    // the entry's name, or for an extra file ".\" plus its path with '\'
  std::string detail;  // the digests of a different file, why a name is unsafe or unreadable
};

// One line per entry of either kind in payload order, then the files under `dir` that no entry
// names, in the packer's record order. An entry's file is found where the Launcher would put it and
// compared as the Launcher does, by the MD5 of its content against the stored digest; streams are
// not decoded. Symbolic links inside `dir` are read through but not walked. False, with the reason
// in *error, only when `dir` itself cannot be read.
bool diff_folder(std::span<const PayloadEntry> entries, const std::filesystem::path& dir,
                 std::vector<DiffLine>* lines, std::string* error);

// The line as printed: the state word padded to one column, the name, and ": " and the detail
// when there is one.
std::string diff_line_text(const DiffLine& line);
