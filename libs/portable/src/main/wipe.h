// The silent-install wipe: the install folder's tree removed bottom up without following links,
// over what it asks of the system (WipeOs below), so that its rules are tested natively on a
// file system in memory (wipe_test.cc). The Launcher's calls are in install_dir-win32.cc.
//
// Every outcome is discarded by the caller: the walk that follows writes whatever the wipe
// removed, and meets whatever stays as on any other start. The first failure that is not worth
// another try ends the whole wipe, and what it removed before stays removed.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// How one of the wipe's calls went, in the classes its rules tell apart; the system's own code
// stays on the system's side, since nothing of it is reported.
enum class WipeResult : uint8_t {
  kDone,
  kMissing,          // nothing has the name (any more): another program removed it first
  kBusy,             // in use elsewhere without delete sharing, or already on its way out: worth
                     // another try
  kNotEmpty,         // a folder to be marked deleted still holds a name
  kNoPosixDeletion,  // the volume does not know deletion with POSIX semantics
  kFailed,           // anything else
};

// How a name is marked for deletion.
enum class WipeDeletion : uint8_t {
  // The name goes as soon as the handle that marked it closes, even while another program
  // holds the file open with delete sharing, and a read-only file goes too; a folder is empty
  // once its entries' handles have closed.
  kPosix,
  // The name goes when the last handle to it closes: for volumes that refuse kPosix.
  kClassic,
};

// How open_to_delete opens a name inside a folder, relative to the folder's handle and matched
// exactly (the names come from the folder's own listing).
enum class WipeOpen : uint8_t {
  kEntry,   // as itself, to be marked deleted: a file, or a link of any kind, never its target
  kFolder,  // a folder to be listed and emptied, then marked deleted
};

// What the system says a name is, of the name itself: a link, junction or other reparse point
// is reported as that, whatever it points to.
struct WipeKind {
  bool folder = false;  // the folder attribute: a folder, or a link or junction to one
  bool link = false;    // a link, junction or other reparse point
};

// A name of a folder's listing.
struct WipeEntry {
  std::u16string name;
  WipeKind kind;
};

// The one rule of what is descended into, the install folder included: a real folder. A link
// to a folder is removed as itself (or, at the install folder's name, left alone): its target
// belongs to someone else. Decided by what the listing says, not by what an open finds: Wine
// opens a link's target whatever the open asks for.
inline bool is_folder_to_empty(WipeKind kind) { return kind.folder && !kind.link; }

// An implementation `Os` provides these calls.
template <typename Os>
concept WipeOs = requires(Os& os, const std::u16string& text, const typename Os::Handle& dir,
                          typename Os::Handle* out, WipeKind* kind,
                          std::vector<WipeEntry>* entries) {
  // An open file or folder, move-only, closed when it goes; the default value holds none. A
  // name marked deleted goes when its handle closes (see WipeDeletion).
  requires std::movable<typename Os::Handle> && std::default_initializable<typename Os::Handle>;
  // Opens the install folder at the path `text` itself, never what a link at its name points
  // to, to be listed and deleted, with *kind what it is; false when it cannot be opened or said.
  { os.open_root(text, out, kind) } -> std::same_as<bool>;
  // The names in the open folder `dir`, from the listing's start, "." and ".." left out,
  // replacing *entries. Those read before a failure may be in *entries.
  { os.list(dir, entries) } -> std::same_as<WipeResult>;
  // Opens the name `text` inside the open folder `dir` as itself (a link in that place is
  // opened, not followed) into *out, which holds none after a failure.
  { os.open_to_delete(dir, text, WipeOpen::kEntry, out) } -> std::same_as<WipeResult>;
  // Marks the open file or folder `dir` for deletion.
  { os.mark_deleted(dir, WipeDeletion::kPosix) } -> std::same_as<WipeResult>;
  // Gives up the rest of the thread's time slice: whoever holds a name may let go of it.
  os.yield();
};

// An entry's open and mark, a folder's open, and a folder's mark are each tried this many times
// in all while they meet kBusy (a folder's mark also kNotEmpty), the processor given up between
// tries: a name whose deletion is pending, or a file another program is closing, may be free a
// moment later, while a file in use stays in use, and nothing waits on the wipe's outcome.
inline constexpr int WIPE_TRIES = 10;

namespace wipe_detail {

// A folder being emptied: its handle (owned, except for the caller's install folder), its listed
// entries and how far the wipe has come through them.
template <typename Handle>
struct OpenFolder {
  Handle owned;
  const Handle* borrowed = nullptr;
  std::vector<WipeEntry> entries;
  size_t next = 0;
  int tries = 1;  // the folder's marks so far, the next one included

  const Handle& handle() const { return borrowed != nullptr ? *borrowed : owned; }
};

// Opens and deletes one entry that is not descended into. A name that is gone by the open or
// the mark counts as deleted. Each try's handle closes after the yield that follows it.
template <WipeOs Os>
WipeResult remove_entry(Os& os, const typename Os::Handle& dir, const std::u16string& name,
                        WipeDeletion deletion) {
  for (int tries = 1;; ++tries) {
    typename Os::Handle handle;
    WipeResult result = os.open_to_delete(dir, name, WipeOpen::kEntry, &handle);
    if (result == WipeResult::kDone) result = os.mark_deleted(handle, deletion);
    if (result == WipeResult::kDone || result == WipeResult::kMissing) return WipeResult::kDone;
    if (result != WipeResult::kBusy || tries == WIPE_TRIES) return result;
    os.yield();
  }
}

// Opens a folder to empty it, with the same tries as any other entry; kMissing is left to the
// caller, which passes the folder over.
template <WipeOs Os>
WipeResult open_folder(Os& os, const typename Os::Handle& dir, const std::u16string& name,
                       typename Os::Handle* out) {
  for (int tries = 1;; ++tries) {
    const WipeResult result = os.open_to_delete(dir, name, WipeOpen::kFolder, out);
    if (result == WipeResult::kDone || result == WipeResult::kMissing) return result;
    if (result != WipeResult::kBusy || tries == WIPE_TRIES) return result;
    os.yield();
  }
}

// Removes everything beneath the open folder `root`, depth first in listing order, each folder
// marked once its listed entries are gone, then `root` itself (its name goes when the caller
// closes it). Iterative, so that the depth of the tree costs heap, not stack. The first failure
// that is not tried again ends it, and is returned.
template <WipeOs Os>
WipeResult remove_tree(Os& os, const typename Os::Handle& root, WipeDeletion deletion) {
  std::vector<OpenFolder<typename Os::Handle>> stack(1);
  stack[0].borrowed = &root;
  if (WipeResult result = os.list(root, &stack[0].entries); result != WipeResult::kDone) {
    return result;
  }
  while (!stack.empty()) {
    OpenFolder<typename Os::Handle>& top = stack.back();
    const typename Os::Handle& dir = top.handle();
    if (top.next < top.entries.size()) {
      const WipeEntry& entry = top.entries[top.next++];
      if (!is_folder_to_empty(entry.kind)) {
        if (WipeResult result = remove_entry(os, dir, entry.name, deletion);
            result != WipeResult::kDone) {
          return result;
        }
        continue;
      }
      OpenFolder<typename Os::Handle> sub;
      WipeResult result = open_folder(os, dir, entry.name, &sub.owned);
      if (result == WipeResult::kMissing) continue;
      if (result == WipeResult::kDone) result = os.list(sub.owned, &sub.entries);
      if (result != WipeResult::kDone) return result;
      // `top` and `dir` may move with the stack: neither is used past this.
      stack.push_back(std::move(sub));
      continue;
    }
    const WipeResult result = os.mark_deleted(dir, deletion);
    if (result == WipeResult::kDone) {
      stack.pop_back();
      continue;
    }
    const bool not_empty = result == WipeResult::kNotEmpty;
    if (!(not_empty || result == WipeResult::kBusy) || top.tries == WIPE_TRIES) return result;
    ++top.tries;
    os.yield();
    // Something is still there (a name whose deletion is pending, or a newcomer): list again.
    if (not_empty) {
      if (WipeResult list_result = os.list(dir, &top.entries); list_result != WipeResult::kDone) {
        return list_result;
      }
      top.next = 0;
    }
  }
  return WipeResult::kDone;
}

}  // namespace wipe_detail

// Removes the tree at `install_dir` and the folder itself, bottom up, without following links;
// an install folder that is not a folder (a file, a link, a junction) stays as it is, and so
// does everything when it cannot be opened. The deletion with POSIX semantics first, which frees
// the names at once; on a volume that refuses it, the whole wipe once more from the start, the
// classic way. Nothing is reported: see the top of this file.
template <WipeOs Os>
void wipe_folder(Os& os, const std::u16string& install_dir) {
  typename Os::Handle root;
  WipeKind kind;
  if (!os.open_root(install_dir, &root, &kind) || !is_folder_to_empty(kind)) return;
  const WipeResult result = wipe_detail::remove_tree(os, root, WipeDeletion::kPosix);
  if (result == WipeResult::kNoPosixDeletion) {
    wipe_detail::remove_tree(os, root, WipeDeletion::kClassic);
  }
}
