// holder.exe: keeps a file open, as a running program would, while an end-to-end test starts the
// Launcher against it; or serves a named pipe while a test gives the packer its name.
//
//   holder.exe PATH SHARE READY STOP
//   holder.exe --mutex NAME READY STOP
//   holder.exe --pipe NAME READY STOP
//
// Opens PATH for reading with the share mode SHARE ("none", "read" or "read-delete"), takes the
// named mutex NAME (as a running Launcher holds its install folder's), or creates the named pipe
// \\.\pipe\NAME with one instance waiting for a client, creates the file READY once it is held,
// and keeps it until the file STOP appears (or two minutes pass, so that a failed test cannot
// leave it behind). A pipe's client is never served a byte: one that opened it and read would
// wait, as a reader of a FIFO without a writer does. Exit status 0 after a release, 1 when PATH
// cannot be opened, NAME taken or the pipe created, 2 on bad arguments, 3 on the time-out, 4
// when a client opened the pipe.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  HANDLE held = nullptr;
  DWORD share = 0;
  const bool mutex = wcscmp(argv[1], L"--mutex") == 0;
  const bool pipe = wcscmp(argv[1], L"--pipe") == 0;
  OVERLAPPED connect = {};
  if (mutex) {
    held = CreateMutexW(nullptr, FALSE, argv[2]);
    if (held == nullptr) return 1;
    const DWORD waited = WaitForSingleObject(held, 60000);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return 1;
  } else if (pipe) {
    const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[2];
    held = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
    connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (connect.hEvent == nullptr) return 1;
    // Waits for a client without blocking this thread; one that came already counts as well.
    if (ConnectNamedPipe(held, &connect) || GetLastError() == ERROR_PIPE_CONNECTED) {
      SetEvent(connect.hEvent);
    } else if (GetLastError() != ERROR_IO_PENDING) {
      return 1;
    }
  } else if (wcscmp(argv[2], L"none") == 0) {
    share = 0;
  } else if (wcscmp(argv[2], L"read") == 0) {
    share = FILE_SHARE_READ;
  } else if (wcscmp(argv[2], L"read-delete") == 0) {
    share = FILE_SHARE_READ | FILE_SHARE_DELETE;
  } else {
    return 2;
  }
  if (!mutex && !pipe) {
    held = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 1;
  }
  HANDLE ready = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  int status = 0;
  for (int waited = 0; GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES; waited += 20) {
    if (waited >= 120000) {
      status = 3;
      break;
    }
    Sleep(20);
  }
  if (pipe && WaitForSingleObject(connect.hEvent, 0) == WAIT_OBJECT_0) status = 4;
  CloseHandle(held);
  return status;
}
