// The Win32 helpers that the Launcher and the Windows packer share.
#include "win32/win32.h"

#include "shared/text.h"

std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Taken over at once so that the buffer is freed whichever way the function ends. If
  // FormatMessageW fails, the pointer is still null, which LocalFree ignores.
  SystemBuffer<wchar_t> owned(buffer, [](void* p) { LocalFree(p); });
  std::u16string text;
  if (length != 0 && buffer != nullptr) text.assign(narrow16(buffer), length);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' '))
    text.pop_back();
  // Text that was only line breaks and spaces is empty by now, so it gets the same wording as a
  // failed lookup.
  std::string out = text.empty() ? std::string("unknown error") : display_text(text);
  out += " (error ";
  out += std::to_string(code);
  out += ")";
  return out;
}

bool module_file_path(std::u16string* out, DWORD* error) {
  // Paths may exceed MAX_PATH; the call gives no size, so grow until the result stops filling it.
  for (DWORD size = MAX_PATH; size <= 0x40000; size *= 2) {
    // The sizes run 260, 520, 1040 and so on up to 133120; the next doubling, 266240, would pass
    // 0x40000 (262144).
    out->resize(size);
    // A successful call may leave an older error code in place, and the check below would then
    // take a stale ERROR_INSUFFICIENT_BUFFER for a cut path.
    SetLastError(0);
    DWORD n = GetModuleFileNameW(nullptr, wide(*out), size);
    if (n == 0) {
      *error = GetLastError();
      out->clear();
      return false;
    }
    // A path that fits is counted without its terminator, so n stays below size; a cut one fills
    // the buffer and n equals size.
    if (n < size && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      out->resize(n);
      return true;
    }
  }
  *error = ERROR_INSUFFICIENT_BUFFER;
  out->clear();
  return false;
}

HMODULE load_system_library(const wchar_t* name) {
  return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

namespace {

// The one error a Windows write reports for being interrupted (a socket as a standard handle).
constexpr DWORD INTERRUPTED = 10004;  // WSAEINTR
constexpr int INTERRUPTED_TRIES = 8;
// WriteFile counts in a DWORD, so a larger size_t length has to be split: 3 GiB takes at least
// three calls.
constexpr DWORD WRITE_PIECE = 1u << 30;
// Counts UTF-8 bytes taken as well as UTF-16 units produced: no byte yields more than one unit, so
// a piece always fits.
constexpr size_t CONSOLE_PIECE = 2048;

}  // namespace

DWORD write_all(HANDLE file, std::span<const uint8_t> bytes, const uint64_t* offset) {
  int interrupted = 0;
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t left = bytes.size() - done;
    const DWORD n = left > WRITE_PIECE ? WRITE_PIECE : static_cast<DWORD>(left);
    OVERLAPPED at = {};
    if (offset != nullptr) {
      // Worked out anew on each pass, so a short write goes on where it stopped. Position
      // 0x100000000 splits into Offset 0 and OffsetHigh 1.
      const uint64_t position = *offset + done;
      at.Offset = static_cast<DWORD>(position);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
    }
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, n, &written, offset != nullptr ? &at : nullptr)) {
      const DWORD error = GetLastError();
      // Interruptions 1 to 7 in a row go round again with `done` unchanged; the eighth is returned
      // as the error.
      if (error == INTERRUPTED && ++interrupted < INTERRUPTED_TRIES) continue;
      return error;
    }
    interrupted = 0;
    // Without this return the loop would repeat for ever, since `done` would not move.
    if (written == 0) return WRITE_TOOK_NOTHING;
    done += written;
  }
  return ERROR_SUCCESS;
}

DWORD write_console_units(HANDLE console, const wchar_t* units, size_t count) {
  size_t done = 0;
  int interrupted = 0;
  while (done < count) {
    DWORD written = 0;
    if (!WriteConsoleW(console, units + done, static_cast<DWORD>(count - done), &written,
                       nullptr)) {
      const DWORD error = GetLastError();
      if (error == INTERRUPTED && ++interrupted < INTERRUPTED_TRIES) continue;
      return error;
    }
    interrupted = 0;
    if (written == 0) return WRITE_TOOK_NOTHING;
    done += written;
  }
  return ERROR_SUCCESS;
}

DWORD write_console_text(HANDLE console, std::string_view text, bool line_feed) {
  // The extra unit leaves room for the line feed after a full last piece.
  wchar_t units[CONSOLE_PIECE + 1];
  const char* p = text.data();
  size_t n = text.size();
  bool last_piece_written = false;
  // The body runs at least once, so empty text with `line_feed` still writes its line feed.
  while (!last_piece_written) {
    size_t take = n <= CONSOLE_PIECE ? n : CONSOLE_PIECE;
    // If the first byte left out is a continuation byte (10xxxxxx), the cut falls inside a
    // character and moves back to its lead byte. With C3 A9 at offsets 2047 and 2048, p[2048] is
    // A9, `back` becomes 1 and the piece ends after 2047 bytes.
    if (take < n) {
      size_t back = 0;
      while (back < 3 && take - back > 0 && (static_cast<uint8_t>(p[take - back]) & 0xC0) == 0x80)
        ++back;
      if (take - back > 0) take -= back;
    }
    int count = 0;
    if (take > 0) {
      count = MultiByteToWideChar(CP_UTF8, 0, p, static_cast<int>(take), units, CONSOLE_PIECE);
      if (count == 0) return GetLastError();
    }
    p += take;
    n -= take;
    if (n == 0) {
      if (line_feed) units[count++] = L'\n';
      last_piece_written = true;
    }
    const DWORD error = write_console_units(console, units, static_cast<size_t>(count));
    if (error != ERROR_SUCCESS) return error;
  }
  return ERROR_SUCCESS;
}

DWORD open_relative(HANDLE dir, std::u16string_view name, const RelativeOpen& how,
                    UniqueHandle* out) {
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(reinterpret_cast<const wchar_t*>(name.data()));
  // The length is in bytes and needs no terminator, which is why a view will do. A USHORT holds at
  // most 32767 units this way.
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(char16_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name,
                             how.case_insensitive ? OBJ_CASE_INSENSITIVE : 0, dir, nullptr);
  IO_STATUS_BLOCK io;
  // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE access, so it is added to whatever the
  // caller asks for.
  const NTSTATUS status = NtCreateFile(
      out->put(), how.access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, how.disposition,
      how.options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  return status >= 0 ? ERROR_SUCCESS : RtlNtStatusToDosError(status);
}

// In ntdll beside NtCreateFile, but declared only by the driver kit's headers.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                               ULONG length, FILE_INFORMATION_CLASS info_class,
                                               BOOLEAN single_entry, PUNICODE_STRING mask,
                                               BOOLEAN restart);

DWORD listed_attributes(HANDLE dir, std::u16string_view name, DWORD* attributes) {
  UNICODE_STRING mask;
  mask.Buffer = const_cast<wchar_t*>(reinterpret_cast<const wchar_t*>(name.data()));
  mask.Length = static_cast<USHORT>(name.size() * sizeof(char16_t));
  mask.MaximumLength = mask.Length;
  // One entry: the record and a name of up to 255 UTF-16 units, the longest a name can be.
  uint64_t buffer[(sizeof(FILE_DIRECTORY_INFORMATION) + 256 * sizeof(wchar_t)) / 8 + 1];
  IO_STATUS_BLOCK io;
  // The name serves as the search mask and a single entry is asked for. The last TRUE restarts the
  // scan, so the result does not depend on where an earlier query on this handle stopped.
  const NTSTATUS status =
      NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                           FileDirectoryInformation, TRUE, &mask, TRUE);
  if (status < 0) return RtlNtStatusToDosError(status);
  *attributes = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer)->FileAttributes;
  return ERROR_SUCCESS;
}

bool FolderListing::next(ListedName* out, DWORD* error) {
  for (;;) {
    // Each call hands out one record, and the system is asked for more only once the buffer is
    // used up.
    if (!filled_) {
      const DWORD size = static_cast<DWORD>(buffer_.size() * sizeof(uint64_t));
      if (!GetFileInformationByHandleEx(dir_, class_, buffer_.data(), size)) {
        const DWORD code = GetLastError();
        *error = code == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : code;
        return false;
      }
      // Only the first query may use the restart class; keeping it would read the folder's first
      // entries again on every refill.
      class_ = FileIdBothDirectoryInfo;
      filled_ = true;
      at_ = 0;
    }
    const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
        reinterpret_cast<const uint8_t*>(buffer_.data()) + at_);
    // A zero offset marks the buffer's last record. Clearing the flag only schedules a refill for
    // the next pass, so this record can still be read and returned.
    if (info->NextEntryOffset == 0)
      filled_ = false;
    else
      at_ += info->NextEntryOffset;
    // FileNameLength is in bytes and the name has no terminator: 2 bytes make the one unit of ".".
    const std::u16string_view name(narrow16(info->FileName),
                                   info->FileNameLength / sizeof(char16_t));
    if (name == u"." || name == u"..") continue;
    *out = {name, info->FileAttributes};
    return true;
  }
}
