// The stops' diagnostics, over each platform's fatal_stop: the two generic ones, and the
// allocation-failure stop shared by the Launcher's operator new, its decoded-content buffers and
// the host's.
#include "shared/fatal.h"

#include <string>

void fatal_failed_operation(std::string_view error_description) {
  fatal_stop(std::string(FAILED_OPERATION_SENTENCE) + ": " + std::string(error_description));
}

void fatal_missing_value() { fatal_stop(MISSING_VALUE_SENTENCE); }

void fatal_allocation_failed(size_t size) {
  static constexpr char HEAD[] = "memory allocation of ";
  static constexpr char TAIL[] = " bytes failed";
  char text[sizeof(HEAD) + 20 + sizeof(TAIL)];
  size_t n = 0;
  for (const char* p = HEAD; *p != 0; ++p) text[n++] = *p;
  char digits[20];
  size_t d = 0;
  do {
    digits[d++] = static_cast<char>('0' + size % 10);
    size /= 10;
  } while (size != 0);
  while (d > 0) text[n++] = digits[--d];
  for (const char* p = TAIL; *p != 0; ++p) text[n++] = *p;
  fatal_stop(std::string_view(text, n));
}
