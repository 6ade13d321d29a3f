// holder.exe: keeps a file open, as a running program would, while an end-to-end test starts the
// Launcher against it.
//
//   holder.exe PATH SHARE READY STOP
//
// Opens PATH for reading with the share mode SHARE ("none", "read" or "read-delete"), creates the
// file READY once the handle is open, and keeps the handle until the file STOP appears (or two
// minutes pass, so that a failed test cannot leave it behind). Exit status 0 after a release, 1
// when PATH cannot be opened, 2 on bad arguments, 3 on the time-out.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  DWORD share;
  if (wcscmp(argv[2], L"none") == 0) {
    share = 0;
  } else if (wcscmp(argv[2], L"read") == 0) {
    share = FILE_SHARE_READ;
  } else if (wcscmp(argv[2], L"read-delete") == 0) {
    share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  } else {
    return 2;
  }
  HANDLE held = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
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
