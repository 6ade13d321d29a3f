// The Win32 layer that the Launcher and the Windows packer share: a handle type, a system-buffer
// type and error texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline const wchar_t* wide(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}
inline wchar_t* wide(std::u16string& s) { return reinterpret_cast<wchar_t*>(s.data()); }
inline const wchar_t* wide16(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline const char16_t* narrow16(const wchar_t* s) { return reinterpret_cast<const char16_t*>(s); }

// A move-only owned kernel handle. Null and INVALID_HANDLE_VALUE are both "no handle", so the
// one type serves CreateFileW results and process handles alike.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE* put() {
    reset();
    return &h_;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A search of FindFirstFileExW, ended with FindClose.
class UniqueFind {
 public:
  explicit UniqueFind(HANDLE h) : h_(h) {}
  UniqueFind(const UniqueFind&) = delete;
  UniqueFind& operator=(const UniqueFind&) = delete;
  ~UniqueFind() {
    if (valid()) FindClose(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// A move-only buffer that the system allocated, released by the function that belongs to it
// (CoTaskMemFree, FreeEnvironmentStringsW, LocalFree, ...), exactly once.
template <typename T>
class SystemBuffer {
 public:
  using Release = void (*)(void*);
  SystemBuffer(T* p, Release release) : p_(p), release_(release) {}
  SystemBuffer(SystemBuffer&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), release_(o.release_) {}
  SystemBuffer(const SystemBuffer&) = delete;
  SystemBuffer& operator=(const SystemBuffer&) = delete;
  SystemBuffer& operator=(SystemBuffer&&) = delete;
  ~SystemBuffer() { release_(p_); }
  T* get() const { return p_; }

 private:
  T* p_;
  Release release_;
};

// "<system text> (error <code>)" from FormatMessageW, as UTF-8, trailing line breaks removed.
std::string system_error_text(DWORD code);

// The running module's full path (GetModuleFileNameW, buffer grown until it fits). False with
// *error set to GetLastError() on failure.
bool module_file_path(std::u16string* out, DWORD* error);

// Loads a system DLL from System32 only, never from the Launcher's folder.
HMODULE load_system_library(const wchar_t* name);
