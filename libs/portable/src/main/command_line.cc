// The Launcher's command line in UTF-8 and the start-up flags derived from it.
#include "main/command_line.h"

#include "shared/fatal.h"
#include "shared/lowercase.h"
#include "shared/text.h"

CommandLine convert_command_line(const std::vector<std::u16string>& elements) {
  CommandLine result;
  for (size_t i = 0; i < elements.size(); ++i) {
    std::string text;
    if (!utf16_to_utf8(elements[i], &text)) fatal_failed_operation(quote_literal(elements[i]));
    if (i == 0)
      result.invoked_name = std::move(text);
    else
      result.user_args.push_back(std::move(text));
  }
  return result;
}

LaunchFlags derive_launch_flags(std::string_view invoked_name,
                                const std::vector<std::string>& user_args) {
  LaunchFlags flags;
  if (!user_args.empty()) return flags;
  // A byte test on the UTF-8 result: a shorter name simply does not end with the suffix.
  std::string lowered = to_lower_full(invoked_name);
  flags.install = lowered.ends_with(INSTALL_SUFFIX);
  flags.quick_support = lowered.ends_with(QUICK_SUPPORT_SUFFIX);
  return flags;
}

bool derive_silent_install(const LaunchFlags& flags, const std::vector<std::string>& user_args) {
  if (flags.install) return true;
  for (const std::string& arg : user_args)
    if (arg == SILENT_INSTALL_ARG) return true;
  return false;
}
