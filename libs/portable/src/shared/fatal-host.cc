// The fatal stop on the host (the packer and the native tests): the same one line on stderr and
// the same status 7 as the Launcher's fast-fail code, so tests can expect one outcome everywhere.
#include <unistd.h>

#include "shared/fatal.h"

namespace {

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;  // the diagnostic is best effort; the stop goes ahead regardless
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void fatal_stop(std::string_view message) {
  write_all(2, message.data(), message.size());
  write_all(2, "\n", 1);
  ::_exit(7);
}
