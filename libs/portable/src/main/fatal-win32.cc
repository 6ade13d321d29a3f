#include <windows.h>
#include <string>
#include "main/fatal.h"
#include "main/console.h"
void fatal_stop(std::string_view m) { write_err_line_unchecked(m); RaiseFailFastException(nullptr, nullptr, 0); for (;;) {} }
void fatal_failed_operation(std::string_view d) { fatal_stop(std::string("operation failed: ") + std::string(d)); }
void fatal_missing_value() { fatal_stop("value missing"); }
