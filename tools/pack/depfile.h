// The depfile of a pack: the files an output was made from, in the make-rule form that build
// systems read after a step (CMake's DEPFILE, Ninja, GNU make), so that the output is made
// again when one of them changes.
#pragma once

#include <string>
#include <vector>

// `target: dep dep ...` with one name per line, each escaped as those readers unescape it: a
// space as "\ " (and the backslashes right before it doubled), '#' as "\#", '$' as "$$"; every
// other byte, backslashes included, as it is. A name those readers cannot get back (a control
// character, a trailing backslash, empty) fails with the name and the reason in *error.
bool depfile_text(const std::string& target, const std::vector<std::string>& deps,
                  std::string* text, std::string* error);
