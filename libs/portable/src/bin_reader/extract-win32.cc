// The extraction walk: every entry's file under install_dir brought up to date, in payload order.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bin_reader/bin_reader.h"
#include "bin_reader/md5.h"
#include "main/console.h"
#include "main/fatal.h"
#include "main/path.h"
#include "main/text.h"
#include "main/win32.h"

namespace {

// Large enough that Wine's per-call cost of a read vanishes, small beside any file worth timing.
constexpr DWORD READ_CHUNK = 1 << 20;

// Largest single WriteFile; the loop continues with the rest.
constexpr DWORD WRITE_CHUNK = 1u << 30;

// The metadata of what `path` names, following links: a link whose target is missing does not
// count as existing. GetFileAttributesExW reports a link itself, so only for a reparse point is
// the target opened (an open per entry would cost more than the digest of a small file under
// Wine). The size is a hint for the read buffer only.
bool query_metadata(const std::u16string& path, uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide(path), GetFileExInfoStandard, &data)) return false;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    *size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    return true;
  }
  UniqueHandle target(CreateFileW(wide(path), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!target.valid() || !GetFileInformationByHandle(target.get(), &info)) return false;
  *size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  return true;
}

// Creates `folder` and every missing folder above it; every failure is left for the file's own
// creation to meet.
void create_folders(const std::u16string& folder) {
  std::vector<std::u16string> missing;
  std::u16string path = folder;
  while (!path.empty()) {
    if (CreateDirectoryW(wide(path), nullptr)) break;
    // Anything but a missing ancestor (it exists already, access is denied) is not for the
    // folders above to mend.
    if (GetLastError() != ERROR_PATH_NOT_FOUND) break;
    missing.push_back(path);
    std::u16string up = parent_folder(path);
    if (up.size() >= path.size()) break;
    path = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) CreateDirectoryW(wide(*it), nullptr);
}

// The MD5 of the file at `path`, read in chunks: the same digest, and the same failures, as of
// its whole content read at once, without holding that content. A failure is a fatal stop.
std::string file_digest(const std::u16string& path, uint64_t size_hint) {
  UniqueHandle file(CreateFileW(wide(path), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  if (!file.valid()) fatal_failed_operation(system_error_text(GetLastError()));
  std::vector<uint8_t> chunk(static_cast<size_t>(std::clamp<uint64_t>(size_hint, 1, READ_CHUNK)));
  Md5 md5;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      fatal_failed_operation(system_error_text(GetLastError()));
    }
    if (got == 0) break;
    md5.update(std::span<const uint8_t>(chunk.data(), got));
  }
  return hex_digest(md5.finish());
}

// Writes as much of `content` as the file accepts; a failure or a call that takes nothing ends
// it quietly, and the next start sees the differing digest.
void write_content(HANDLE file, std::span<const uint8_t> content) {
  while (!content.empty()) {
    DWORD size = static_cast<DWORD>(std::min<size_t>(content.size(), WRITE_CHUNK));
    DWORD written = 0;
    if (!WriteFile(file, content.data(), size, &written, nullptr) || written == 0) return;
    content = content.subspan(written);
  }
}

void extract_entry(const std::u16string& install_dir, const BinEntry& entry) {
  const std::u16string target = join_path(install_dir, utf8_to_utf16(entry.name));

  uint64_t size = 0;
  const std::u16string parent = parent_folder(target);
  if (!parent.empty() && !query_metadata(parent, &size)) create_folders(parent);

  if (query_metadata(target, &size)) {
    std::string computed = file_digest(target, size);
    std::string stored = decode_text(entry.md5);
    if (computed == stored) {
      write_out_line("skip " + entry.name);
      return;
    }
    write_out_line("writing " + display_text(target));
    write_out_line(stored + " -> " + computed);
  }

  // Decoded before the target is touched: a stream that does not decode stops the run with the
  // file as it was.
  const ByteBuffer content = decompress(entry.data);
  UniqueHandle file(CreateFileW(wide(target), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, 0, nullptr));
  if (!file.valid()) return;
  write_content(file.get(), content.bytes());
}

}  // namespace

void BinReader::extract_to(const std::u16string& install_dir) const {
  for (const BinEntry& entry : entries) extract_entry(install_dir, entry);
}
