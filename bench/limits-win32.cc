// bench-limits.exe: the least a Windows program does to hash or copy a folder of files, as the
// limits that the start benchmark measures the Launcher against, under the same Wine.
//
//   bench-limits.exe [--threads N] hash DIR
//                                   every file under DIR read whole and hashed with BCrypt's MD5
//   bench-limits.exe [--threads N] map-hash DIR
//                                   the same through a mapped view of each file
//   bench-limits.exe [--threads N] copy SRC DST
//                                   every file under SRC read whole and written to the same
//                                   relative path under DST (its folders created)
//   bench-limits.exe [--threads N] write SRC DST
//                                   the write floor: every file under SRC read into memory
//                                   first, then, timed, DST's folders created and every file
//                                   created and written there from memory
//
// The folders are listed first; then N threads (default 1) take the files one at a time. Prints
// the number of files and bytes, and for the hashes a value folded from every digest (in an order
// that does not depend on the threads), so that no work can be left out; `write` also prints
// "write: S seconds", its own time, which leaves out the process start and the reads. Exit
// status 1 on any failure, with the path on stderr.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

BCRYPT_ALG_HANDLE md5_algorithm = nullptr;
std::atomic<uint64_t> files{0}, bytes{0}, folded{0};

[[noreturn]] void fail(const std::wstring& what, const std::wstring& path) {
  fwprintf(stderr, L"bench-limits: %ls failed for %ls (error %lu)\n", what.c_str(), path.c_str(),
           GetLastError());
  ExitProcess(1);
}

// `path` opened for reading, with its size (at most 2 GiB).
HANDLE open_for_reading(const std::wstring& path, DWORD* size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(L"open", path);
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file, &length) || length.QuadPart > 0x7fffffff) fail(L"size", path);
  *size = static_cast<DWORD>(length.QuadPart);
  return file;
}

// The whole file in one buffer, as the Launcher holds a file for its digest.
std::unique_ptr<uint8_t[]> read_whole(const std::wstring& path, DWORD* size) {
  HANDLE file = open_for_reading(path, size);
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

void hash_bytes(const std::wstring& path, const uint8_t* data, DWORD size) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  UCHAR digest[16];
  if (BCryptCreateHash(md5_algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0 ||
      BCryptHashData(hash, const_cast<uint8_t*>(data), size, 0) != 0 ||
      BCryptFinishHash(hash, digest, sizeof digest, 0) != 0) {
    fail(L"MD5", path);
  }
  BCryptDestroyHash(hash);
  uint64_t fold = 0;
  for (UCHAR b : digest) fold = fold * 31 + b;
  folded += fold;
  ++files;
  bytes += size;
}

void hash_file(const std::wstring& path) {
  DWORD size = 0;
  std::unique_ptr<uint8_t[]> data = read_whole(path, &size);
  hash_bytes(path, data.get(), size);
}

void map_hash_file(const std::wstring& path) {
  DWORD size = 0;
  HANDLE file = open_for_reading(path, &size);
  if (size == 0) {
    hash_bytes(path, nullptr, 0);
  } else {
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) fail(L"mapping", path);
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) fail(L"view", path);
    hash_bytes(path, static_cast<const uint8_t*>(view), size);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
  }
  CloseHandle(file);
}

void write_file(const std::wstring& to, const uint8_t* data, DWORD size) {
  HANDLE file =
      CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(L"create", to);
  DWORD done = 0;
  while (done < size) {
    DWORD put = 0;
    if (!WriteFile(file, data + done, size - done, &put, nullptr) || put == 0) {
      fail(L"write", to);
    }
    done += put;
  }
  CloseHandle(file);
  ++files;
  bytes += size;
}

void copy_file(const std::wstring& from, const std::wstring& to) {
  DWORD size = 0;
  std::unique_ptr<uint8_t[]> data = read_whole(from, &size);
  write_file(to, data.get(), size);
}

struct Job {
  std::wstring from, to;  // `to` empty for the hashes
  // For `write`: the content, read before the clock starts.
  std::unique_ptr<uint8_t[]> data;
  DWORD size = 0;
};
// For `write`: the folders to create under DST, parents first.
std::vector<std::wstring> folders;
bool create_folders_timed = false;
std::vector<Job> jobs;
std::atomic<size_t> next_job{0};
void (*hash_one)(const std::wstring&) = hash_file;

DWORD WINAPI run_jobs(void*) {
  for (size_t i; (i = next_job++) < jobs.size();) {
    if (jobs[i].to.empty()) {
      hash_one(jobs[i].from);
    } else if (jobs[i].data) {
      write_file(jobs[i].to, jobs[i].data.get(), jobs[i].size);
    } else {
      copy_file(jobs[i].from, jobs[i].to);
    }
  }
  return 0;
}

// Lists every file under `dir`; with `copy_to`, mirrors the folders there.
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
        if (create_folders_timed) {
          folders.push_back(target);
        } else if (!CreateDirectoryW(target.c_str(), nullptr) &&
                   GetLastError() != ERROR_ALREADY_EXISTS) {
          fail(L"mkdir", target);
        }
        walk(path, &target);
      } else {
        walk(path, nullptr);
      }
    } else {
      jobs.push_back({path, copy_to != nullptr ? *copy_to + L"\\" + name : L"", nullptr, 0});
    }
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  unsigned threads = 1;
  if (argc > 2 && std::wstring(argv[1]) == L"--threads") {
    threads = static_cast<unsigned>(wcstoul(argv[2], nullptr, 10));
    if (threads == 0 || threads > 64) threads = 1;
    argc -= 2;
    argv += 2;
  }
  if (argc == 3 && std::wstring(argv[1]) == L"map-hash") hash_one = map_hash_file;
  if (argc == 3 && (std::wstring(argv[1]) == L"hash" || std::wstring(argv[1]) == L"map-hash")) {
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
  } else if (argc == 4 && std::wstring(argv[1]) == L"write") {
    std::wstring to = argv[3];
    create_folders_timed = true;
    folders.push_back(to);
    walk(argv[2], &to);
    for (Job& job : jobs) job.data = read_whole(job.from, &job.size);
  } else {
    fwprintf(stderr,
             L"usage: bench-limits.exe [--threads N] hash DIR | map-hash DIR | copy SRC DST"
             L" | write SRC DST\n");
    return 2;
  }
  LARGE_INTEGER frequency, begin, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&begin);
  for (const std::wstring& folder : folders) {
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      fail(L"mkdir", folder);
    }
  }
  std::vector<HANDLE> running;
  for (unsigned t = 1; t < threads; ++t)
    running.push_back(CreateThread(nullptr, 0, run_jobs, nullptr, 0, nullptr));
  run_jobs(nullptr);
  for (HANDLE h : running) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  QueryPerformanceCounter(&end);
  if (create_folders_timed) {
    wprintf(L"write: %.6f seconds\n", static_cast<double>(end.QuadPart - begin.QuadPart) /
                                          static_cast<double>(frequency.QuadPart));
  }
  wprintf(L"%llu files, %llu bytes, %016llx\n", static_cast<unsigned long long>(files.load()),
          static_cast<unsigned long long>(bytes.load()),
          static_cast<unsigned long long>(folded.load()));
  return 0;
}
