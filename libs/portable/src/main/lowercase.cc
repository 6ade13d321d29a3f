#include "main/lowercase.h"
std::string to_lower_full(std::string_view t) { return std::string(t); }
