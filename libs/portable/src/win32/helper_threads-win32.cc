// The test build's faults (shared/helper_threads.h): the slot that marks helper threads, which
// stays TLS_OUT_OF_INDEXES in the Launcher itself, and the count of helpers' fallible
// allocations.
#include <windows.h>

#include "shared/helper_threads.h"

namespace {

DWORD helper_slot = TLS_OUT_OF_INDEXES;
volatile LONG helper_allocations = 0;

}  // namespace

void start_helper_faults() { helper_slot = TlsAlloc(); }

// A slot of the first 64 lives in the thread's own block: setting it allocates nothing.
void enter_helper_thread() {
  if (helper_slot != TLS_OUT_OF_INDEXES) TlsSetValue(helper_slot, reinterpret_cast<void*>(1));
}

void leave_helper_thread() {
  if (helper_slot != TLS_OUT_OF_INDEXES) TlsSetValue(helper_slot, nullptr);
}

bool on_helper_thread_under_test() {
  return helper_slot != TLS_OUT_OF_INDEXES && TlsGetValue(helper_slot) != nullptr;
}

bool refuse_helper_allocation() {
  return on_helper_thread_under_test() && (InterlockedIncrement(&helper_allocations) & 1) != 0;
}
