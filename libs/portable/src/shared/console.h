// The Launcher's two console channels. Each call writes `text` and one line feed, under the
// channel's re-entrant lock: to a console as UTF-16, to anything else as UTF-8. A missing or
// invalid handle drops the line silently; any other failure is a fatal stop
// ("failed printing to stdout: ..." / "failed printing to stderr: ...").
#pragma once

#include <string>
#include <string_view>

// The Launcher's own lines: the walk's ("skip ", "writing ", the digest line), "executing " and
// the notice of a wait for another start. A console Launcher leaves its standard output and error
// to its application and writes none of them unless its settings ask for them; the stop lines and
// "not found data local dir" are not its own lines in this sense. Set once on the main thread
// before any other thread starts; on by default.
void set_own_lines(bool on);
bool own_lines();

void write_out_line(std::string_view text);
void write_err_line(std::string_view text);

// As write_out_line, but a failure is not a stop: false, with *stop_line set to the line the stop
// would print. For the walk, whose stop first lets its writer finish what it was handed.
bool write_out_line_or(std::string_view text, std::string* stop_line);

// Writes one line to stderr, ignoring every failure; for the fatal stop's own diagnostic.
void write_err_line_unchecked(std::string_view text);

// The status line: one line of progress on the console behind standard error, rewritten in place
// and erased before anything else is written to that console (a stderr line, the fatal stop's
// line, a stdout line when standard output is the same console). Shows `text` in place of the
// line shown before, cut to the console's width; false, with nothing written, when standard error
// is not a console or once the fatal stop has written its line. A failed write ends the line
// quietly: it is a courtesy, not output.
bool show_status_line(std::u16string_view text);

// Whether standard error is a console now, so that a status line can be shown there.
bool stderr_is_console();

// Erases the status line when one is shown: blanks over it and the cursor back at its start.
void clear_status_line();
