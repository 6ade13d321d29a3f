#include "main/status_line.h"

#include "shared/text.h"

namespace {

// `bytes` in millions, rounded, with one decimal when `decimal`.
std::string megabytes(uint64_t bytes, bool decimal) {
  if (!decimal) return std::to_string(bytes / 1000000 + (bytes % 1000000 >= 500000 ? 1 : 0));
  const uint64_t tenths = bytes / 100000 + (bytes % 100000 >= 50000 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

std::u16string status_line_name(const LauncherSettings& settings) {
  if (!settings.display_name.empty()) return utf8_to_utf16(settings.display_name);
  const std::string& folder = settings.install_folder;
  const size_t cut = folder.rfind('\\');
  return utf8_to_utf16(cut == std::string::npos ? folder : folder.substr(cut + 1));
}

std::u16string unpacking_line(std::u16string_view name, uint64_t handled, uint64_t total) {
  if (handled > total) handled = total;
  // Cut down, so 100 % means every byte; handled * 100 cannot overflow, as a Launcher's payload
  // section is below 4 GiB.
  const uint64_t percent = total == 0 ? 100 : handled * 100 / total;
  const bool decimal = total < 10000000;
  return u"Unpacking " + std::u16string(name) + u": " +
         utf8_to_utf16(std::to_string(percent) + " % (" + megabytes(handled, decimal) + " of " +
                       megabytes(total, decimal) + " MB)");
}

std::u16string waiting_line(std::u16string_view name) {
  return u"Waiting for another start of " + std::u16string(name);
}
