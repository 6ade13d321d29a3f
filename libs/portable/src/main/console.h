// The Launcher's two console channels. Each call writes `text` and one line feed, under the
// channel's re-entrant lock: to a console as UTF-16, to anything else as UTF-8. A missing or
// invalid handle drops the line silently; any other failure is a fatal stop
// ("failed printing to stdout: ..." / "failed printing to stderr: ...").
#pragma once

#include <string_view>

void write_out_line(std::string_view text);
void write_err_line(std::string_view text);

// Writes one line to stderr, ignoring every failure; for the fatal stop's own diagnostic.
void write_err_line_unchecked(std::string_view text);
