#include "bin_reader/walk_fake_os.h"

#include <algorithm>

#include "bin_reader/aside.h"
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

// Names compare without letter case, as on Windows (ASCII is enough for the tests).
std::u16string key_of(std::u16string_view path) {
  std::u16string key = normal(path);
  for (char16_t& c : key) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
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
    out[display_text(node.path)] = node.folder ? "<folder>" : node.content;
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

void FakeWalkOs::record(std::string call) { calls_.push_back(std::move(call)); }

bool FakeWalkOs::exists(const char16_t* path) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("exists " + display_text(path));
  return !names_device(path) && find(path) != nullptr;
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
  if (node->folder || node->faults.read_error != 0) {
    *error = node->folder ? fake_error::kAccessDenied : node->faults.read_error;
    return DigestRead::kFailed;
  }
  // The buffer is grown as the Launcher's read grows it, so that a refused allocation is met
  // in the same place.
  if (buffer->size != READ_CHUNK) buffer->resize_last(READ_CHUNK);
  if (id != nullptr) id->index = index;
  Md5 md5;
  md5.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(node->content.data()),
                                      node->content.size()));
  *digest = hex_digest_chars(md5.finish());
  if (node->faults.after_read) {
    node->content = *std::exchange(node->faults.after_read, std::nullopt);
  }
  return DigestRead::kRead;
}

void FakeWalkOs::create_folders(const std::u16string& folder) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("create_folders " + display_text(folder));
  std::vector<std::u16string> missing;
  for (std::u16string path = normal(folder); !path.empty(); path = parent_of(path)) {
    if (find(path) != nullptr) break;
    missing.push_back(path);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!parent_is_folder(*it)) return;
    Node node;
    node.folder = true;
    add(*it, std::move(node));
  }
}

FakeWalkOs::File FakeWalkOs::open_for_writing(const std::u16string& target, Disposition disposition,
                                              Opened* opened) {
  std::lock_guard<std::mutex> hold(mutex_);
  const bool replace = disposition == Disposition::kReplace;
  record((replace ? "open replace " : "open new ") + display_text(target));
  if (names_device(target)) return File(DEVICE);
  if (!parent_is_folder(target)) {
    opened->error = fake_error::kPathNotFound;
    return File();
  }
  uint64_t index = 0;
  Node* node = find(target, &index);
  if (node == nullptr) {
    add(target, Node());
    return File(next_index_ - 1);
  }
  if (node->folder || node->faults.open_error != 0) {
    opened->error = node->folder ? fake_error::kAccessDenied : node->faults.open_error;
    return File();
  }
  if (!replace) {
    opened->error = fake_error::kFileExists;
    return File();
  }
  node->content.clear();
  opened->replaced = true;
  return File(index);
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
    if (node.folder || key_of(parent_of(node.path)) != key) continue;
    const std::u16string name = node.path.substr(node.path.rfind(u'\\') + 1);
    if (key_of(name).find(marker) != std::u16string::npos) names.push_back(name);
  }
  return names;
}

void FakeWalkOs::remove_file(const std::u16string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("remove " + display_text(path));
  uint64_t index = 0;
  const Node* node = find(path, &index);
  if (node == nullptr || node->folder || node->faults.in_use || node->faults.pinned) return;
  keys_.erase(key_of(path));
  nodes_.erase(index);
}

void FakeWalkOs::write_all(const File& file, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (file.node() == DEVICE) return;
  const size_t room = capacity - std::min(capacity, used());
  Node& node = nodes_.at(file.node());
  node.content.append(reinterpret_cast<const char*>(bytes.data()), std::min(room, bytes.size()));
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
