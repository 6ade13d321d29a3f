// The packer's --help texts, kept apart from the command line that prints them.
#pragma once

#include <string_view>

extern const std::string_view TOOL_HELP;
extern const std::string_view PACK_HELP;
extern const std::string_view LIST_HELP;
extern const std::string_view VERIFY_HELP;
extern const std::string_view INFO_HELP;
extern const std::string_view EXTRACT_HELP;
extern const std::string_view DIFF_HELP;
extern const std::string_view EMBED_HELP;
