// holder.exe: keeps a file open, as a running program would, while an end-to-end test starts the
// Launcher against it.
//
//   holder.exe PATH SHARE READY STOP
//   holder.exe --mutex NAME READY STOP
//
// Opens PATH for reading with the share mode SHARE ("none", "read" or "read-delete"), or takes
// the named mutex NAME (as a running Launcher holds its install folder's), creates the file READY
// once it is held, and keeps it until the file STOP appears (or two minutes pass, so that a
// failed test cannot leave it behind). Exit status 0 after a release, 1 when PATH cannot be
// opened or NAME taken, 2 on bad arguments, 3 on the time-out.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  HANDLE held = nullptr;
  DWORD share = 0;
  if (wcscmp(argv[1], L"--mutex") == 0) {
    held = CreateMutexW(nullptr, FALSE, argv[2]);
    if (held == nullptr) return 1;
    const DWORD waited = WaitForSingleObject(held, 60000);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return 1;
  } else if (wcscmp(argv[2], L"none") == 0) {
    share = 0;
  } else if (wcscmp(argv[2], L"read") == 0) {
    share = FILE_SHARE_READ;
  } else if (wcscmp(argv[2], L"read-delete") == 0) {
    share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  } else {
    return 2;
  }
  if (wcscmp(argv[1], L"--mutex") != 0) {
    held = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
  }
  HANDLE ready = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (int waited = 0; GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES; waited += 20) {
    if (waited >= 120000) {
      CloseHandle(held);
      return 3;
    }
    Sleep(20);
  }
  CloseHandle(held);
  return 0;
}
