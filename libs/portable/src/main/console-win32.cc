#include "main/console.h"
void write_out_line(std::string_view) {}
void write_err_line(std::string_view) {}
void write_err_line_unchecked(std::string_view) {}
