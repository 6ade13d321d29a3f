// The silent-install wipe's rules (wipe.h) on a file system in memory: what it descends into,
// in which order it opens, marks and closes, when it tries again, lists again or gives up.
#include "main/wipe.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared/text.h"

namespace {

// A file system in memory behind the wipe's calls. It records every call, with its result where
// that is not kDone, and every close, and fails them where a test says, the way the Launcher meets
// such names under Windows. A name marked deleted goes when its handle closes, which is what
// either kind of deletion does while no other program holds the name. Listings come in the order
// the names were made. Names match exactly, as the wipe's relative opens ask.
class FakeWipeOs {
 public:
  // What a test may set on a name it makes.
  struct Faults {
    int busy_opens = 0;     // this many opens fail kBusy, then one succeeds
    bool refused = false;   // every open fails kFailed (access denied)
    bool vanishes = false;  // another program removes it, and all beneath it, just before the open
    int busy_marks = 0;     // this many marks fail kBusy
    bool list_fails = false;
    int fills = 0;  // a folder another program writes into: after each of its first `fills`
                    // listings a new file "new-N" appears in it
  };

  class Handle {
   public:
    Handle() = default;
    Handle(FakeWipeOs* os, int node) : os_(os), node_(node) {}
    Handle(Handle&& other) noexcept
        : os_(std::exchange(other.os_, nullptr)), node_(std::exchange(other.node_, 0)) {}
    Handle& operator=(Handle&& other) noexcept {
      close();
      os_ = std::exchange(other.os_, nullptr);
      node_ = std::exchange(other.node_, 0);
      return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }
    int node() const { return node_; }

   private:
    void close() {
      if (os_ != nullptr) std::exchange(os_, nullptr)->close(node_);
    }
    FakeWipeOs* os_ = nullptr;
    int node_ = 0;
  };

  // ---- set-up and results, for the tests ----

  void add_folder(std::string path, Faults faults) {
    add({std::move(path), Type::kFolder, "", faults});
  }
  void add_folder(std::string path) { add_folder(std::move(path), Faults()); }
  void add_file(std::string path, Faults faults) {
    add({std::move(path), Type::kFile, "", faults});
  }
  void add_file(std::string path) { add_file(std::move(path), Faults()); }
  // A link or junction at `path` to `target`, a folder or a file.
  void add_link(std::string path, std::string target) {
    add({std::move(path), Type::kLink, std::move(target), Faults()});
  }
  // The volume knows deletion with POSIX semantics.
  bool posix = true;

  // Every name that is there: "file", "<folder>" or "<link to TARGET>".
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> out;
    for (const auto& [index, node] : nodes_) {
      out[node.path] = node.type == Type::kFile     ? "file"
                       : node.type == Type::kFolder ? "<folder>"
                                                    : "<link to " + node.target + ">";
    }
    return out;
  }
  const std::vector<std::string>& calls() const { return calls_; }
  int open_handles() const { return open_handles_; }

  // ---- wipe.h ----

  bool open_root(const std::u16string& path, Handle* out, WipeKind* kind) {
    const int index = find(display_text(path));
    record("open_root " + display_text(path),
           index == 0 ? WipeResult::kMissing : WipeResult::kDone);
    if (index == 0) return false;
    *kind = kind_of(nodes_.at(index));
    *out = open(index);
    return true;
  }

  WipeResult list(const Handle& dir, std::vector<WipeEntry>* entries) {
    Node& folder = nodes_.at(dir.node());
    if (folder.faults.list_fails) return record("list " + folder.path, WipeResult::kFailed);
    record("list " + folder.path, WipeResult::kDone);
    entries->clear();
    for (const auto& [index, node] : nodes_) {
      if (parent_of(node.path) == folder.path) {
        const std::string name = node.path.substr(folder.path.size() + 1);
        entries->push_back({std::u16string(name.begin(), name.end()), kind_of(node)});
      }
    }
    if (folder.faults.fills > 0) {
      --folder.faults.fills;
      add_file(folder.path + "\\new-" + std::to_string(++folder.filled));
    }
    return WipeResult::kDone;
  }

  WipeResult open_to_delete(const Handle& dir, const std::u16string& name, WipeOpen how,
                            Handle* out) {
    *out = Handle();
    const std::string path = nodes_.at(dir.node()).path + "\\" + display_text(name);
    const std::string call = (how == WipeOpen::kFolder ? "open folder " : "open ") + path;
    int index = find(path);
    if (index != 0 && nodes_.at(index).faults.vanishes) {
      erase_tree(path);
      index = 0;
    }
    if (index == 0) return record(call, WipeResult::kMissing);
    Node* node = &nodes_.at(index);
    if (node->faults.refused) return record(call, WipeResult::kFailed);
    if (node->faults.busy_opens > 0) {
      --node->faults.busy_opens;
      return record(call, WipeResult::kBusy);
    }
    // As under Wine, an open as a folder reaches a link's target: a wipe that descended into a
    // link would empty what it points to.
    if (how == WipeOpen::kFolder && node->type == Type::kLink) {
      index = find(node->target);
      if (index == 0) return record(call, WipeResult::kMissing);
      node = &nodes_.at(index);
    }
    if (how == WipeOpen::kFolder && node->type != Type::kFolder) {
      return record(call, WipeResult::kFailed);
    }
    record(call, WipeResult::kDone);
    *out = open(index);
    return WipeResult::kDone;
  }

  WipeResult mark_deleted(const Handle& handle, WipeDeletion deletion) {
    Node& node = nodes_.at(handle.node());
    const std::string call =
        (deletion == WipeDeletion::kPosix ? "mark " : "mark classic ") + node.path;
    if (deletion == WipeDeletion::kPosix && !posix) {
      return record(call, WipeResult::kNoPosixDeletion);
    }
    if (node.faults.busy_marks > 0) {
      --node.faults.busy_marks;
      return record(call, WipeResult::kBusy);
    }
    if (node.type == Type::kFolder) {
      for (const auto& [index, other] : nodes_) {
        if (parent_of(other.path) == node.path) return record(call, WipeResult::kNotEmpty);
      }
    }
    node.marked = true;
    return record(call, WipeResult::kDone);
  }

  void yield() { calls_.push_back("yield"); }

 private:
  enum class Type { kFile, kFolder, kLink };
  struct Node {
    std::string path;
    Type type = Type::kFile;
    std::string target;  // a link's
    Faults faults;
    bool marked = false;
    int filled = 0;  // files another program put in the folder
  };

  static std::string parent_of(const std::string& path) {
    const size_t cut = path.rfind('\\');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
  }

  WipeKind kind_of(const Node& node) const {
    if (node.type == Type::kFolder) return {true, false};
    if (node.type == Type::kFile) return {false, false};
    const int target = find(node.target);
    return {target != 0 && nodes_.at(target).type == Type::kFolder, true};
  }

  void add(Node node) { nodes_[next_index_++] = std::move(node); }

  // The node at `path`, or 0.
  int find(const std::string& path) const {
    for (const auto& [index, node] : nodes_) {
      if (node.path == path) return index;
    }
    return 0;
  }

  void erase_tree(const std::string& path) {
    std::erase_if(nodes_, [&](const auto& item) {
      const std::string& p = item.second.path;
      return p == path || p.starts_with(path + "\\");
    });
  }

  Handle open(int index) {
    ++open_handles_;
    return Handle(this, index);
  }

  void close(int index) {
    --open_handles_;
    const auto it = nodes_.find(index);
    calls_.push_back("close " + it->second.path);
    if (it->second.marked) nodes_.erase(it);
  }

  WipeResult record(std::string call, WipeResult result) {
    static const char* const names[] = {
        "", " -> missing", " -> busy", " -> not empty", " -> no POSIX deletion", " -> failed"};
    calls_.push_back(std::move(call) + names[static_cast<int>(result)]);
    return result;
  }

  std::map<int, Node> nodes_;  // by the order they were made
  int next_index_ = 1;
  std::vector<std::string> calls_;
  int open_handles_ = 0;
};

static_assert(WipeOs<FakeWipeOs>);

using Faults = FakeWipeOs::Faults;
using Calls = std::vector<std::string>;

Faults busy_opens(int n) {
  Faults f;
  f.busy_opens = n;
  return f;
}

// `calls` `n` times over, `between` after each but the last.
Calls times(int n, const Calls& calls, const Calls& between = {}) {
  Calls out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.insert(out.end(), between.begin(), between.end());
    out.insert(out.end(), calls.begin(), calls.end());
  }
  return out;
}

Calls operator+(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The calls that remove one file or link as the wipe does when nothing is in its way.
Calls removed(const std::string& path) { return {"open " + path, "mark " + path, "close " + path}; }

struct Case {
  const char* what;
  std::function<void(FakeWipeOs&)> setup;
  std::map<std::string, std::string> files;  // every name left afterwards
  Calls calls;
};

std::vector<Case> cases() {
  std::vector<Case> out;

  out.push_back(
      {"a nested tree goes depth first in listing order, each folder after its "
       "entries and the install folder last",
       [](FakeWipeOs& os) {
         os.add_folder("app");
         os.add_file("app\\top.txt");
         os.add_folder("app\\a");
         os.add_folder("app\\a\\empty");
         os.add_folder("app\\a\\b");
         os.add_file("app\\a\\b\\deep.bin");
         os.add_file("app\\a\\mid.txt");
       },
       {},
       Calls{"open_root app", "list app"} + removed("app\\top.txt") +
           Calls{"open folder app\\a", "list app\\a", "open folder app\\a\\empty",
                 "list app\\a\\empty", "mark app\\a\\empty", "close app\\a\\empty",
                 "open folder app\\a\\b", "list app\\a\\b"} +
           removed("app\\a\\b\\deep.bin") + Calls{"mark app\\a\\b", "close app\\a\\b"} +
           removed("app\\a\\mid.txt") +
           Calls{"mark app\\a", "close app\\a", "mark app", "close app"}});

  out.push_back({"links and junctions are removed as themselves, never entered: their targets stay",
                 [](FakeWipeOs& os) {
                   os.add_folder("data");
                   os.add_file("data\\keep.txt");
                   os.add_folder("app");
                   os.add_link("app\\junction", "data");
                   os.add_link("app\\link.txt", "data\\keep.txt");
                   os.add_link("app\\dangling", "gone");
                 },
                 {{"data", "<folder>"}, {"data\\keep.txt", "file"}},
                 Calls{"open_root app", "list app"} + removed("app\\junction") +
                     removed("app\\link.txt") + removed("app\\dangling") +
                     Calls{"mark app", "close app"}});

  out.push_back({"an install folder that is a junction is left alone, and so is its target",
                 [](FakeWipeOs& os) {
                   os.add_folder("data");
                   os.add_file("data\\keep.txt");
                   os.add_link("app", "data");
                 },
                 {{"app", "<link to data>"}, {"data", "<folder>"}, {"data\\keep.txt", "file"}},
                 {"open_root app", "close app"}});

  out.push_back({"an install folder that is a file is left alone",
                 [](FakeWipeOs& os) { os.add_file("app"); },
                 {{"app", "file"}},
                 {"open_root app", "close app"}});

  out.push_back({"a missing install folder: nothing else is asked",
                 [](FakeWipeOs&) {},
                 {},
                 {"open_root app -> missing"}});

  // The tenth try is the last: a tenth busy open would end the wipe (the next case). A busy
  // mark's handle closes after the yield, before the next open.
  out.push_back({"a busy file is tried again until it goes, with a yield between tries",
                 [](FakeWipeOs& os) {
                   os.add_folder("app");
                   os.add_file("app\\opened.txt", busy_opens(9));
                   Faults marks;
                   marks.busy_marks = 2;
                   os.add_file("app\\marked.txt", marks);
                 },
                 {},
                 Calls{"open_root app", "list app"} +
                     times(9, {"open app\\opened.txt -> busy", "yield"}) +
                     removed("app\\opened.txt") +
                     times(2, {"open app\\marked.txt", "mark app\\marked.txt -> busy", "yield",
                               "close app\\marked.txt"}) +
                     removed("app\\marked.txt") + Calls{"mark app", "close app"}});

  // What it removed before stays removed; the walk that follows writes it.
  out.push_back({"a file that stays busy ends the wipe after ten tries",
                 [](FakeWipeOs& os) {
                   os.add_folder("app");
                   os.add_file("app\\first.txt");
                   os.add_folder("app\\sub");
                   os.add_file("app\\sub\\held.exe", busy_opens(INT_MAX));
                   os.add_file("app\\sub\\after.txt");
                   os.add_file("app\\last.txt");
                 },
                 {{"app", "<folder>"},
                  {"app\\sub", "<folder>"},
                  {"app\\sub\\held.exe", "file"},
                  {"app\\sub\\after.txt", "file"},
                  {"app\\last.txt", "file"}},
                 Calls{"open_root app", "list app"} + removed("app\\first.txt") +
                     Calls{"open folder app\\sub", "list app\\sub"} +
                     times(10, {"open app\\sub\\held.exe -> busy"}, {"yield"}) +
                     Calls{"close app\\sub", "close app"}});

  out.push_back({"a file refused for another reason ends the wipe at once",
                 [](FakeWipeOs& os) {
                   os.add_folder("app");
                   os.add_file("app\\first.txt");
                   Faults refused;
                   refused.refused = true;
                   os.add_file("app\\denied.txt", refused);
                   os.add_file("app\\last.txt");
                 },
                 {{"app", "<folder>"}, {"app\\denied.txt", "file"}, {"app\\last.txt", "file"}},
                 Calls{"open_root app", "list app"} + removed("app\\first.txt") +
                     Calls{"open app\\denied.txt -> failed", "close app"}});

  out.push_back(
      {"a busy folder is opened again; a busy folder's mark is tried again without "
       "listing it again",
       [](FakeWipeOs& os) {
         os.add_folder("app");
         Faults f = busy_opens(1);
         f.busy_marks = 1;
         os.add_folder("app\\sub", f);
         os.add_file("app\\sub\\x");
       },
       {},
       Calls{"open_root app", "list app", "open folder app\\sub -> busy", "yield",
             "open folder app\\sub", "list app\\sub"} +
           removed("app\\sub\\x") +
           Calls{"mark app\\sub -> busy", "yield", "mark app\\sub", "close app\\sub", "mark app",
                 "close app"}});

  out.push_back({"a file or folder that another program removed first is passed over",
                 [](FakeWipeOs& os) {
                   os.add_folder("app");
                   Faults gone;
                   gone.vanishes = true;
                   os.add_file("app\\gone.txt", gone);
                   os.add_folder("app\\gone", gone);
                   os.add_file("app\\gone\\x");
                   os.add_file("app\\last.txt");
                 },
                 {},
                 Calls{"open_root app", "list app", "open app\\gone.txt -> missing",
                       "open folder app\\gone -> missing"} +
                     removed("app\\last.txt") + Calls{"mark app", "close app"}});

  out.push_back({"a folder that gains a file during the wipe is listed again and emptied",
                 [](FakeWipeOs& os) {
                   os.add_folder("app");
                   Faults fills;
                   fills.fills = 1;
                   os.add_folder("app\\sub", fills);
                   os.add_file("app\\sub\\x");
                 },
                 {},
                 Calls{"open_root app", "list app", "open folder app\\sub", "list app\\sub"} +
                     removed("app\\sub\\x") +
                     Calls{"mark app\\sub -> not empty", "yield", "list app\\sub"} +
                     removed("app\\sub\\new-1") +
                     Calls{"mark app\\sub", "close app\\sub", "mark app", "close app"}});

  // Ten marks, nine listings after the first: each listing misses the file that comes next.
  Calls filling = {"open_root app", "list app", "open folder app\\sub", "list app\\sub"};
  filling = filling + removed("app\\sub\\x");
  for (int n = 1; n <= 9; ++n) {
    filling = filling + Calls{"mark app\\sub -> not empty", "yield", "list app\\sub"} +
              removed("app\\sub\\new-" + std::to_string(n));
  }
  filling = filling + Calls{"mark app\\sub -> not empty", "close app\\sub", "close app"};
  out.push_back({"a folder that another program keeps filling ends the wipe after ten marks",
                 [](FakeWipeOs& os) {
                   os.add_folder("app");
                   Faults fills;
                   fills.fills = INT_MAX;
                   os.add_folder("app\\sub", fills);
                   os.add_file("app\\sub\\x");
                 },
                 {{"app", "<folder>"}, {"app\\sub", "<folder>"}, {"app\\sub\\new-10", "file"}},
                 filling});

  out.push_back({"a listing that fails ends the wipe",
                 [](FakeWipeOs& os) {
                   os.add_folder("app");
                   os.add_file("app\\first.txt");
                   Faults fails;
                   fails.list_fails = true;
                   os.add_folder("app\\sub", fails);
                   os.add_file("app\\sub\\x");
                 },
                 {{"app", "<folder>"}, {"app\\sub", "<folder>"}, {"app\\sub\\x", "file"}},
                 Calls{"open_root app", "list app"} + removed("app\\first.txt") +
                     Calls{"open folder app\\sub", "list app\\sub -> failed", "close app\\sub",
                           "close app"}});

  out.push_back(
      {"a volume without POSIX deletion: the whole wipe again from the start, the classic way",
       [](FakeWipeOs& os) {
         os.posix = false;
         os.add_folder("app");
         os.add_file("app\\a.txt");
         os.add_folder("app\\sub");
         os.add_file("app\\sub\\x");
       },
       {},
       {"open_root app", "list app", "open app\\a.txt", "mark app\\a.txt -> no POSIX deletion",
        "close app\\a.txt", "list app", "open app\\a.txt", "mark classic app\\a.txt",
        "close app\\a.txt", "open folder app\\sub", "list app\\sub", "open app\\sub\\x",
        "mark classic app\\sub\\x", "close app\\sub\\x", "mark classic app\\sub", "close app\\sub",
        "mark classic app", "close app"}});

  return out;
}

TEST(Wipe, DecidesByTheTable) {
  for (const Case& c : cases()) {
    FakeWipeOs os;
    c.setup(os);
    wipe_folder(os, u"app");
    EXPECT_EQ(os.state(), c.files) << c.what;
    EXPECT_EQ(os.calls(), c.calls) << c.what;
    EXPECT_EQ(os.open_handles(), 0) << c.what;
  }
}

}  // namespace
