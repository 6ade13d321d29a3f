// The Launcher is built without exceptions and catches none: where the C++ library would throw
// (a size beyond what a container can hold, an index out of range), the run ends in a fatal stop
// with the library's own text. Defining the library's throw helpers here keeps its exception,
// string and thread-support objects out of the executable, which would otherwise be linked in
// whole for these few calls. Linked into the Launcher only; tests keep the library's versions.
#include <bits/functexcept.h>

#include <string_view>

#include "shared/fatal.h"

namespace std {

void __throw_bad_exception() { fatal_failed_operation("std::bad_exception"); }
void __throw_bad_alloc() { fatal_failed_operation("std::bad_alloc"); }
void __throw_bad_array_new_length() { fatal_failed_operation("std::bad_array_new_length"); }
void __throw_bad_cast() { fatal_failed_operation("std::bad_cast"); }
void __throw_bad_typeid() { fatal_failed_operation("std::bad_typeid"); }
void __throw_logic_error(const char* what) { fatal_failed_operation(what); }
void __throw_domain_error(const char* what) { fatal_failed_operation(what); }
void __throw_invalid_argument(const char* what) { fatal_failed_operation(what); }
void __throw_length_error(const char* what) { fatal_failed_operation(what); }
void __throw_out_of_range(const char* what) { fatal_failed_operation(what); }
// The format's arguments are left out: formatting them would need the C runtime's printf.
void __throw_out_of_range_fmt(const char* format, ...) { fatal_failed_operation(format); }
void __throw_runtime_error(const char* what) { fatal_failed_operation(what); }
void __throw_range_error(const char* what) { fatal_failed_operation(what); }
void __throw_overflow_error(const char* what) { fatal_failed_operation(what); }
void __throw_underflow_error(const char* what) { fatal_failed_operation(what); }

}  // namespace std

// What `new T[n]` calls when n * sizeof(T) does not fit, and its neighbours in the same object.
extern "C" [[noreturn]] void __cxa_throw_bad_array_new_length() {
  fatal_failed_operation("std::bad_array_new_length");
}
extern "C" [[noreturn]] void __cxa_bad_cast() { fatal_failed_operation("std::bad_cast"); }
extern "C" [[noreturn]] void __cxa_bad_typeid() { fatal_failed_operation("std::bad_typeid"); }
