// The Launcher's fatal stop, and the allocation-failure stop behind every operator new.
#include <malloc.h>
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <new>

#include "shared/console.h"
#include "shared/fatal.h"
#include "shared/helper_threads.h"
#include "win32/win32.h"

namespace {

// Set by the first stop. Zero-initialised data, so no constructor runs for it.
volatile LONG stop_under_way = 0;

// FAST_FAIL_FATAL_APP_EXIT. mingw declares no __fastfail, so the interrupt is raised directly;
// should it return (a system without it), the documented call and finally a plain termination
// still end the process without running any exit handler.
[[noreturn]] void fast_fail() {
  __asm__ volatile("int $0x29" : : "c"(7) : "memory");
  RaiseFailFastException(nullptr, nullptr, 0);
  TerminateProcess(GetCurrentProcess(), 7);
  __builtin_trap();
}

// In the test build, a helper's operator new is a stop of its own. The mark goes first, so that
// writing the line may allocate.
void stop_if_helper() {
  if (on_helper_thread_under_test()) {
    leave_helper_thread();
    fatal_stop("operator new on a helper thread");
  }
}

void* allocate(size_t size) {
  stop_if_helper();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) fatal_allocation_failed(size);
  return p;
}

void* allocate_aligned(size_t size, std::align_val_t alignment) {
  stop_if_helper();
  void* p = _aligned_malloc(size == 0 ? 1 : size, static_cast<size_t>(alignment));
  if (p == nullptr) fatal_allocation_failed(size);
  return p;
}

// A window shown while the stop is under way would stay on the screen until the process is gone,
// after its line: it goes first, and its thread ends before the line is written.
void* volatile stop_window_quit = nullptr;
void* volatile stop_window_thread = nullptr;
constexpr DWORD STOP_WINDOW_JOIN_MS = 5000;

void take_down_window() {
  const HANDLE thread = InterlockedExchangePointer(&stop_window_thread, nullptr);
  const HANDLE quit = InterlockedExchangePointer(&stop_window_quit, nullptr);
  if (thread == nullptr || quit == nullptr || GetThreadId(thread) == GetCurrentThreadId()) return;
  SetEvent(quit);
  WaitForSingleObject(thread, STOP_WINDOW_JOIN_MS);
}

}  // namespace

void set_window_thread_for_stop(HANDLE quit, HANDLE thread) {
  InterlockedExchangePointer(&stop_window_quit, quit);
  InterlockedExchangePointer(&stop_window_thread, thread);
}

void fatal_stop(std::string_view message) {
  // A stop raised while writing the diagnostic (its conversion running out of memory, say) must
  // not loop back into writing: the second one ends the process at once.
  if (InterlockedExchange(&stop_under_way, 1) == 0) {
    take_down_window();
    write_err_line_unchecked(message);
  }
  fast_fail();
}

// An exception that nothing catches ends the run like any other failed check. Taking the place of
// the runtime's default terminate handler also keeps that handler's name demangler, and the printf
// machinery it needs, out of the executable (about 60 KiB).
namespace __gnu_cxx {
void __verbose_terminate_handler() { fatal_failed_operation("an exception was not handled"); }
}  // namespace __gnu_cxx

// Exhausted memory is a fatal stop, never an exception or a null pointer, for every form of
// operator new, the nothrow ones included: no caller of the Launcher's has a way to go on.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, a);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, a);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { _aligned_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(p);
}
