#include "bin_reader/walk/walk_fake_os_testing.h"

#include <algorithm>
#include <thread>

#include "bin_reader/walk/aside.h"
#include "shared/path.h"
#include "shared/text.h"

namespace {

// `path` with "." dropped and ".." resolved, '\' between the names, as spelt.
std::u16string normal(std::u16string_view path) {
  std::vector<std::u16string_view> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    const std::u16string_view name = path.substr(start, end - start);
    if (name == u"..") {
      if (names.size() > 1) names.pop_back();
    } else if (!name.empty() && name != u".") {
      names.push_back(name);
    }
    start = end + 1;
  }
  std::u16string out;
  for (std::u16string_view name : names) {
    if (!out.empty()) out += u'\\';
    out += name;
  }
  return out;
}

// Names compare without letter case, as on Windows: ASCII, and the long s, which Windows'
// table makes an S although its lower case is itself.
// Not path_key (shared/entry_name.h): a fake that shared the rule under test could not catch it.
std::u16string key_of(std::u16string_view path) {
  std::u16string key = normal(path);
  for (char16_t& c : key) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c == u'\u017f') c = u's';
  }
  return key;
}

std::u16string parent_of(const std::u16string& normal_path) {
  const size_t cut = normal_path.rfind(u'\\');
  return cut == std::u16string::npos ? std::u16string() : normal_path.substr(0, cut);
}

// Whether the last name of `path` is a device's: the part before its first dot, spaces after
// it dropped.
bool names_device(std::u16string_view path) {
  std::u16string name = key_of(path);
  name = name.substr(name.rfind(u'\\') + 1);
  name = name.substr(0, name.find(u'.'));
  while (!name.empty() && name.back() == u' ') name.pop_back();
  return name == u"nul" || name == u"con" || name == u"prn" || name == u"aux";
}

}  // namespace

void FakeWalkOs::add_folder(std::u16string_view path) {
  std::lock_guard<std::mutex> hold(mutex_);
  Node node;
  node.folder = true;
  add(path, std::move(node));
}

void FakeWalkOs::add_link(std::u16string_view path, bool folder) {
  std::lock_guard<std::mutex> hold(mutex_);
  Node node;
  node.folder = folder;
  node.link = true;
  add(path, std::move(node));
}

void FakeWalkOs::set_faults(std::u16string_view path, Faults faults) {
  std::lock_guard<std::mutex> hold(mutex_);
  find(path)->faults = std::move(faults);
}

void FakeWalkOs::clear_log() {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.clear();
  lines_.clear();
}

void FakeWalkOs::add_file(std::u16string_view path, std::string_view content, Faults faults) {
  std::lock_guard<std::mutex> hold(mutex_);
  Node node;
  node.content = content;
  node.faults = std::move(faults);
  add(path, std::move(node));
}

void FakeWalkOs::add(std::u16string_view path, Node node) {
  node.path = normal(path);
  keys_[key_of(path)] = next_index_;
  nodes_[next_index_++] = std::move(node);
}

std::map<std::string, std::string> FakeWalkOs::state() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [index, node] : nodes_) {
    out[display_text(node.path)] = node.link ? "<link>" : node.folder ? "<folder>" : node.content;
  }
  return out;
}

std::vector<std::string> FakeWalkOs::lines() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return lines_;
}

std::vector<std::string> FakeWalkOs::calls() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

FakeWalkOs::Node* FakeWalkOs::find(std::u16string_view path, uint64_t* index) {
  const auto it = keys_.find(key_of(path));
  if (it == keys_.end()) return nullptr;
  if (index != nullptr) *index = it->second;
  return &nodes_.at(it->second);
}

bool FakeWalkOs::parent_is_folder(std::u16string_view path) {
  const std::u16string parent = parent_of(normal(path));
  if (parent.empty()) return true;
  const Node* node = find(parent);
  return node != nullptr && node->folder;
}

size_t FakeWalkOs::used() const {
  size_t sum = 0;
  for (const auto& [index, node] : nodes_) sum += node.content.size();
  return sum;
}

void FakeWalkOs::record(std::string call) {
  if (calls_.size() == kill_at) {
    kill_at = SIZE_MAX;  // the next start runs through
    throw FakeKill{};
  }
  calls_.push_back(std::move(call));
}

FakeWalkOs::File FakeWalkOs::open_file(uint64_t node) {
  open_.insert(node);
  max_open_ = std::max(max_open_, open_.size());
  return File(this, node);
}

void FakeWalkOs::closed(uint64_t node) {
  std::lock_guard<std::mutex> hold(mutex_);
  open_.erase(open_.find(node));
}

std::vector<std::string> FakeWalkOs::open_files() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> out;
  for (uint64_t node : open_) {
    const auto it = nodes_.find(node);
    out.push_back(node == DEVICE       ? std::string("<device>")
                  : it == nodes_.end() ? std::string("<deleted>")
                                       : display_text(it->second.path));
  }
  return out;
}

size_t FakeWalkOs::max_open_files() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return max_open_;
}

void FakeWalkOs::touch(uint64_t node) {
  // A worker's read of a file being written is a finding the walk does not use: the file's
  // identity is among those written to.
  if (walk_thread != std::thread::id() && std::this_thread::get_id() != walk_thread) return;
  if (writing_.count(node) != 0) overlaps_.push_back(calls_.back() + " while a write went into it");
}

std::vector<std::string> FakeWalkOs::overlaps() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return overlaps_;
}

bool FakeWalkOs::exists(const char16_t* path) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("exists " + display_text(path));
  return !names_device(path) && find(path) != nullptr;
}

HexDigest FakeWalkOs::digest_of(const Node& node, ByteBuffer* buffer) {
  if (buffer->size != READ_CHUNK) buffer->resize_last(READ_CHUNK);
  Md5 md5;
  md5.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(node.content.data()),
                                      node.content.size()));
  return hex_digest_chars(md5.finish());
}

DigestRead FakeWalkOs::read_digest(const char16_t* path, ByteBuffer* buffer, HexDigest* digest,
                                   FileIdentity* id, OsError* error) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("read " + display_text(path));
  uint64_t index = 0;
  Node* node = names_device(path) ? nullptr : find(path, &index);
  if (node == nullptr) {
    *error = parent_is_folder(path) ? fake_error::kFileNotFound : fake_error::kPathNotFound;
    return DigestRead::kMissing;
  }
  touch(index);
  if (node->folder || node->faults.read_error != 0) {
    *error = node->folder ? fake_error::kAccessDenied : node->faults.read_error;
    return DigestRead::kFailed;
  }
  *digest = digest_of(*node, buffer);
  if (id != nullptr) id->index = index;
  if (node->faults.after_read) {
    node->content = *std::exchange(node->faults.after_read, std::nullopt);
  }
  return DigestRead::kRead;
}

bool FakeWalkOs::create_folders(const std::u16string& folder) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("create_folders " + display_text(folder));
  std::vector<std::u16string> missing;
  for (std::u16string path = normal(folder); !path.empty(); path = parent_of(path)) {
    if (find(path) != nullptr) break;
    missing.push_back(path);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!parent_is_folder(*it)) return false;
    Node node;
    node.folder = true;
    add(*it, std::move(node));
    if (!appears.folder.empty() && key_of(*it) == key_of(appears.folder)) {
      Node file;
      file.content = appears.content;
      add(appears.path, std::move(file));
    }
  }
  return !missing.empty();
}

Precreated FakeWalkOs::precreate(const char16_t* path, File* file, FileIdentity* id,
                                 OsError* error) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("precreate " + display_text(path));
  if (names_device(path) || !parent_is_folder(path)) {
    *error = fake_error::kPathNotFound;
    return Precreated::kFailed;
  }
  if (find(path) != nullptr) {
    *error = fake_error::kFileExists;
    return Precreated::kThere;
  }
  add(path, Node());
  *file = open_file(next_index_ - 1);
  id->index = next_index_ - 1;
  return Precreated::kCreated;
}

void FakeWalkOs::discard_precreated(File& file) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = nodes_.find(file.node());
    if (it != nodes_.end()) {
      record("discard " + display_text(it->second.path));
      touch(file.node());
      keys_.erase(key_of(it->second.path));
      nodes_.erase(it);
    }
  }
  file = File();  // closed after the lock is let go: a close takes it
}

FakeWalkOs::File FakeWalkOs::open_for_writing(const std::u16string& target, Disposition disposition,
                                              Opened* opened) {
  std::lock_guard<std::mutex> hold(mutex_);
  const bool open_existing = disposition == Disposition::kOpen;
  record((open_existing ? "open " : "open new ") + display_text(target));
  if (names_device(target)) return open_file(DEVICE);
  if (!parent_is_folder(target)) {
    opened->error = fake_error::kPathNotFound;
    return File();
  }
  uint64_t index = 0;
  Node* node = find(target, &index);
  if (node == nullptr) {
    add(target, Node());
    return open_file(next_index_ - 1);
  }
  if (node->folder || node->faults.open_error != 0) {
    opened->error = node->folder ? fake_error::kAccessDenied : node->faults.open_error;
    return File();
  }
  // A create that finds the file there leaves it alone.
  if (!open_existing) {
    opened->error = fake_error::kFileExists;
    return File();
  }
  touch(index);
  opened->existed = true;
  return open_file(index);
}

bool FakeWalkOs::reserve(File& file, uint64_t size) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (file.node() == DEVICE) return true;
  Node& node = nodes_.at(file.node());
  record("reserve " + display_text(node.path) + " " + std::to_string(size));
  touch(file.node());
  const size_t used_now = used();
  if (size > node.content.size() &&
      size - node.content.size() > capacity - std::min(capacity, used_now)) {
    return false;
  }
  node.content.resize(static_cast<size_t>(size), '\0');
  return true;
}

bool FakeWalkOs::in_use(const std::u16string& target, OsError error) {
  std::lock_guard<std::mutex> hold(mutex_);
  const Node* node = find(target);
  return node != nullptr && node->faults.in_use && error == node->faults.open_error;
}

bool FakeWalkOs::identity(const File& file, FileIdentity* id) {
  id->index = file.node();
  return file.node() != DEVICE;
}

bool FakeWalkOs::path_identity(const std::u16string& path, FileIdentity* id) {
  std::lock_guard<std::mutex> hold(mutex_);
  uint64_t index = 0;
  if (find(path, &index) == nullptr) return false;
  id->index = index;
  return true;
}

Moved FakeWalkOs::move_file(const std::u16string& from, const std::u16string& to) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("move " + display_text(from) + " -> " + display_text(to));
  uint64_t index = 0;
  Node* node = find(from, &index);
  if (node != nullptr) touch(index);
  if (node == nullptr || node->faults.pinned || !parent_is_folder(to)) return Moved::kFailed;
  if (find(to) != nullptr) return Moved::kNameTaken;
  keys_.erase(key_of(from));
  keys_[key_of(to)] = index;
  node->path = normal(to);
  return Moved::kMoved;
}

std::vector<std::u16string> FakeWalkOs::aside_names(const std::u16string& folder) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("list " + display_text(folder));
  const std::u16string key = key_of(folder);
  const std::u16string marker = utf8_to_utf16(ASIDE_MARKER);
  std::vector<std::u16string> names;
  for (const auto& [index, node] : nodes_) {
    if (node.folder || node.link || key_of(parent_of(node.path)) != key) continue;
    const std::u16string name = node.path.substr(node.path.rfind(u'\\') + 1);
    if (key_of(name).find(marker) != std::u16string::npos) names.push_back(name);
  }
  return names;
}

bool FakeWalkOs::remove_file(const std::u16string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("remove " + display_text(path));
  uint64_t index = 0;
  const Node* node = find(path, &index);
  if (node == nullptr) return true;
  touch(index);
  if (node->folder || node->faults.in_use || node->faults.pinned) return false;
  keys_.erase(key_of(path));
  nodes_.erase(index);
  return true;
}

bool FakeWalkOs::read_whole_file(const std::u16string& path, size_t most,
                                 std::vector<uint8_t>* bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("read whole " + display_text(path));
  const Node* node = find(path);
  if (node == nullptr || node->folder || node->content.size() > most) return false;
  bytes->assign(node->content.begin(), node->content.end());
  return true;
}

bool FakeWalkOs::write_new_file(const std::u16string& path, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("write new " + display_text(path));
  uint64_t index = 0;
  const Node* node = find(path, &index);
  if (!parent_is_folder(path) || (node != nullptr && node->folder && !node->link)) return false;
  if (node != nullptr) {
    keys_.erase(key_of(path));
    nodes_.erase(index);
  }
  if (bytes.size() > capacity - std::min(capacity, used())) return false;
  Node file;
  file.content.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  add(path, std::move(file));
  return true;
}

bool FakeWalkOs::rename_over(const std::u16string& from, const std::u16string& to) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("rename over " + display_text(from) + " -> " + display_text(to));
  uint64_t from_index = 0, to_index = 0;
  Node* node = find(from, &from_index);
  const Node* there = find(to, &to_index);
  if (node == nullptr || node->folder || (there != nullptr && there->folder && !there->link)) {
    return false;
  }
  if (there != nullptr) nodes_.erase(to_index);
  keys_.erase(key_of(from));
  keys_[key_of(to)] = from_index;
  node->path = normal(to);
  return true;
}

Listed FakeWalkOs::walk_listed(const std::u16string& install_dir, const std::u16string& relative,
                               uint64_t* index, Node** leaf) {
  std::u16string path = install_dir;
  for (size_t start = 0;;) {
    const size_t end = relative.find(u'\\', start);
    path += u'\\';
    path += relative.substr(start, end - start);
    if (end == std::u16string::npos) break;
    const Node* folder = find(path);
    if (folder == nullptr || !folder->folder) return Listed::kMissing;
    if (folder->link) return Listed::kLink;
    start = end + 1;
  }
  *leaf = find(path, index);
  return Listed::kFile;
}

Listed FakeWalkOs::open_listed(const std::u16string& install_dir, const std::u16string& relative,
                               File* file, OsError* error) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("open listed " + display_text(join_path(install_dir, relative)));
  uint64_t index = 0;
  Node* leaf = nullptr;
  const Listed way = walk_listed(install_dir, relative, &index, &leaf);
  if (way != Listed::kFile) return way;
  if (leaf == nullptr) return Listed::kMissing;
  if (leaf->link) return Listed::kLink;
  if (leaf->folder) return Listed::kFolder;
  // Held without delete sharing: an open that asks to delete is refused.
  if (leaf->faults.pinned) {
    *error = fake_error::kSharingViolation;
    return Listed::kFailed;
  }
  touch(index);
  *file = open_file(index);
  return Listed::kFile;
}

bool FakeWalkOs::file_digest(const File& file, ByteBuffer* buffer, HexDigest* digest,
                             OsError* error) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = nodes_.find(file.node());
  record("digest " +
         (it == nodes_.end() ? std::string("<deleted>") : display_text(it->second.path)));
  if (it == nodes_.end() || it->second.faults.read_error != 0) {
    *error = it == nodes_.end() ? fake_error::kFileNotFound : it->second.faults.read_error;
    return false;
  }
  *digest = digest_of(it->second, buffer);
  return true;
}

bool FakeWalkOs::delete_open(File& file, OsError* error) {
  bool deleted = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = nodes_.find(file.node());
    record("delete " +
           (it == nodes_.end() ? std::string("<deleted>") : display_text(it->second.path)));
    if (it != nodes_.end()) {
      // In use, or refused by its own settings (read-only): with the error in_use tells apart.
      const Faults& faults = it->second.faults;
      *error = faults.open_error;
      if (!faults.in_use && faults.open_error == 0) {
        keys_.erase(key_of(it->second.path));
        nodes_.erase(it);
        deleted = true;
      }
    }
  }
  file = File();  // closed after the lock is let go: a close takes it
  return deleted;
}

bool FakeWalkOs::remove_empty_folder(const std::u16string& install_dir,
                                     const std::u16string& relative) {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::u16string path = join_path(install_dir, relative);
  record("remove folder " + display_text(path));
  uint64_t index = 0;
  Node* leaf = nullptr;
  if (walk_listed(install_dir, relative, &index, &leaf) != Listed::kFile || leaf == nullptr ||
      !leaf->folder || leaf->link) {
    return false;
  }
  const std::u16string prefix = key_of(path) + u'\\';
  const auto next = keys_.lower_bound(prefix);
  if (next != keys_.end() && next->first.starts_with(prefix)) return false;
  keys_.erase(key_of(path));
  nodes_.erase(index);
  return true;
}

bool FakeWalkOs::write_all(const File& file, uint64_t offset, std::span<const uint8_t> bytes) {
  if (file.node() == DEVICE) return true;
  // In two steps, with the lock let go between them, so that anything else done to the file
  // while its write goes on is seen (see overlaps).
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!writing_.insert(file.node()).second) {
      overlaps_.push_back("two writes at once into " + display_text(nodes_.at(file.node()).path));
    }
  }
  std::this_thread::yield();
  std::lock_guard<std::mutex> hold(mutex_);
  writing_.erase(file.node());
  // At `offset`, over what reserve made room for; only what goes beyond the file's length takes
  // space, and is cut where the volume is full. The walk writes a file's pieces in order, so a
  // piece never starts past the file's end.
  Node& node = nodes_.at(file.node());
  if (offset > node.content.size()) {
    overlaps_.push_back("a write past the end of " + display_text(node.path));
    return false;
  }
  const size_t at = static_cast<size_t>(offset);
  const char* data = reinterpret_cast<const char*>(bytes.data());
  const size_t over = std::min(bytes.size(), node.content.size() - at);
  node.content.replace(at, over, data, over);
  const size_t room = capacity - std::min(capacity, used());
  const size_t more = std::min(room, bytes.size() - over);
  node.content.append(data + over, more);
  return over + more == bytes.size();
}

void FakeWalkOs::output_files(OutputFiles* outputs) {
  std::lock_guard<std::mutex> hold(mutex_);
  uint64_t index = 0;
  if (!stdout_path.empty() && find(stdout_path, &index) != nullptr) {
    outputs->ids[outputs->count++].index = index;
  }
}

bool FakeWalkOs::print_line(std::string_view line, std::string* stop_line) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (lines_.size() == fail_print_at) {
    *stop_line = "failed printing to stdout: the test's failure";
    return false;
  }
  lines_.emplace_back(line);
  if (Node* out = stdout_path.empty() ? nullptr : find(stdout_path)) {
    out->content.append(line);
    out->content += '\n';
  }
  return true;
}
