// The name under which Launchers take turns at one install folder.
#pragma once

#include <string>
#include <string_view>

// "Local\vantolex-" and the MD5 of the lower-cased folder path (as UTF-8, an unpaired surrogate
// as U+FFFD): the session's namespace, one name for every spelling of a folder that differs in
// letter case only, within the length an object name may have and without the backslashes it
// may not hold after its namespace.
std::u16string install_lock_name(std::u16string_view install_dir);
