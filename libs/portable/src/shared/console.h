// The Launcher's two console channels. Each call writes `text` and one line feed, under the
// channel's re-entrant lock: to a console as UTF-16, to anything else as UTF-8. A missing or
// invalid handle drops the line silently; any other failure is a fatal stop
// ("failed printing to stdout: ..." / "failed printing to stderr: ...").
#pragma once

#include <string>
#include <string_view>

void write_out_line(std::string_view text);
void write_err_line(std::string_view text);

// As write_out_line, but a failure is not a stop: false, with *stop_line set to the line the stop
// would print. For the walk, whose stop first lets its writer finish what it was handed.
bool write_out_line_or(std::string_view text, std::string* stop_line);

// Writes one line to stderr, ignoring every failure; for the fatal stop's own diagnostic.
void write_err_line_unchecked(std::string_view text);
