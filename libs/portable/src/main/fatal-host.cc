// Host side of the fatal stop: the packer and the native tests.
#include <cstdio>
#include <cstdlib>
#include <string>
#include "main/fatal.h"
void fatal_stop(std::string_view m) { std::fprintf(stderr, "%.*s\n", int(m.size()), m.data()); std::_Exit(7); }
void fatal_failed_operation(std::string_view d) { fatal_stop(std::string("operation failed: ") + std::string(d)); }
void fatal_missing_value() { fatal_stop("value missing"); }
