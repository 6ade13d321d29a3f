#include "main/path.h"
std::u16string join_path(std::u16string_view l, std::u16string_view r) { return std::u16string(l) + u"\\" + std::u16string(r); }
std::u16string parent_folder(std::u16string_view) { return {}; }
std::u16string file_name_of(std::u16string_view) { return {}; }
