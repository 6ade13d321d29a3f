// bench-limits.exe: the least a Windows program does to hash or copy a folder of files, as the
// limits that the start benchmark measures the Launcher against, under the same Wine.
//
//   bench-limits.exe hash DIR       every file under DIR read whole and hashed with BCrypt's MD5
//   bench-limits.exe copy SRC DST   every file under SRC read whole and written to the same
//                                   relative path under DST (its folders created)
//
// Prints the number of files and bytes, and for "hash" a value folded from every digest, so that
// no work can be left out. Exit status 1 on any failure, with the path on stderr.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace {

BCRYPT_ALG_HANDLE md5_algorithm = nullptr;
uint64_t files = 0, bytes = 0, folded = 0;

[[noreturn]] void fail(const std::wstring& what, const std::wstring& path) {
  fwprintf(stderr, L"bench-limits: %ls failed for %ls (error %lu)\n", what.c_str(), path.c_str(),
           GetLastError());
  ExitProcess(1);
}

// The whole file in one buffer, as the Launcher holds a file for its digest.
std::unique_ptr<uint8_t[]> read_whole(const std::wstring& path, DWORD* size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(L"open", path);
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file, &length) || length.QuadPart > 0x7fffffff) fail(L"size", path);
  *size = static_cast<DWORD>(length.QuadPart);
  std::unique_ptr<uint8_t[]> data(new uint8_t[*size + 1]);
  DWORD done = 0;
  while (done < *size) {
    DWORD got = 0;
    if (!ReadFile(file, data.get() + done, *size - done, &got, nullptr)) fail(L"read", path);
    if (got == 0) break;
    done += got;
  }
  CloseHandle(file);
  *size = done;
  return data;
}

void hash_file(const std::wstring& path) {
  DWORD size = 0;
  std::unique_ptr<uint8_t[]> data = read_whole(path, &size);
  BCRYPT_HASH_HANDLE hash = nullptr;
  UCHAR digest[16];
  if (BCryptCreateHash(md5_algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0 ||
      BCryptHashData(hash, data.get(), size, 0) != 0 ||
      BCryptFinishHash(hash, digest, sizeof digest, 0) != 0) {
    fail(L"MD5", path);
  }
  BCryptDestroyHash(hash);
  for (UCHAR b : digest) folded = folded * 31 + b;
  ++files;
  bytes += size;
}

void copy_file(const std::wstring& from, const std::wstring& to) {
  DWORD size = 0;
  std::unique_ptr<uint8_t[]> data = read_whole(from, &size);
  HANDLE file =
      CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(L"create", to);
  DWORD done = 0;
  while (done < size) {
    DWORD put = 0;
    if (!WriteFile(file, data.get() + done, size - done, &put, nullptr) || put == 0) {
      fail(L"write", to);
    }
    done += put;
  }
  CloseHandle(file);
  ++files;
  bytes += size;
}

// Visits every file under `dir`; with `copy_to`, mirrors the folders there and copies.
void walk(const std::wstring& dir, const std::wstring* copy_to) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) fail(L"list", dir);
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring path = dir + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (copy_to != nullptr) {
        std::wstring target = *copy_to + L"\\" + name;
        if (!CreateDirectoryW(target.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
          fail(L"mkdir", target);
        }
        walk(path, &target);
      } else {
        walk(path, nullptr);
      }
    } else if (copy_to != nullptr) {
      copy_file(path, *copy_to + L"\\" + name);
    } else {
      hash_file(path);
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"hash") {
    if (BCryptOpenAlgorithmProvider(&md5_algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0) {
      fail(L"BCryptOpenAlgorithmProvider", L"MD5");
    }
    walk(argv[2], nullptr);
  } else if (argc == 4 && std::wstring(argv[1]) == L"copy") {
    std::wstring to = argv[3];
    if (!CreateDirectoryW(to.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      fail(L"mkdir", to);
    }
    walk(argv[2], &to);
  } else {
    fwprintf(stderr, L"usage: bench-limits.exe hash DIR | copy SRC DST\n");
    return 2;
  }
  wprintf(L"%llu files, %llu bytes, %016llx\n", static_cast<unsigned long long>(files),
          static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(folded));
  return 0;
}
