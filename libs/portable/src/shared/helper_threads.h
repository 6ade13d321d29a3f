// The walk's helper threads (its workers and its writer) never end the run: the walk alone
// stops it. Memory is where that takes care: operator new's failure is the allocation-failure
// stop, so a helper allocates nothing through it once it runs, only through means that may
// fail (fallible_allocate, ByteBuffer::try_resize), and reports what it could not have.
//
// A test build of the Launcher (launcher-helper-faults.exe, with helper_faults-win32.cc) holds
// the helpers to that (win32/helper_threads-win32.cc): there every other fallible allocation on a
// helper thread is refused, and any operator new on one is a stop with its own line, so a test sees
// both that refused memory leaves the outcome as it was and that no helper allocates otherwise. In
// the Launcher itself the switch is off and costs a load per allocation.
#pragma once

// Marks the calling thread as a helper; called first on each. Unmarked, it is an ordinary
// thread again (the test build's stop does that first, so that writing its line may allocate).
void enter_helper_thread();
void leave_helper_thread();

// In the test build: whether the calling thread is a helper (its operator new is a stop), and
// whether this fallible allocation of a helper's is to be refused.
bool on_helper_thread_under_test();
bool refuse_helper_allocation();

// Switches the test build's faults on; called once, before any helper starts.
void start_helper_faults();
