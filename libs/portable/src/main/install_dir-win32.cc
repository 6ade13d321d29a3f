#include "main/install_dir.h"
std::optional<std::u16string> local_data_dir() { return std::nullopt; }
std::optional<std::u16string> resolve_install_dir() { return std::nullopt; }
void wipe_install_dir(const std::u16string&) {}
