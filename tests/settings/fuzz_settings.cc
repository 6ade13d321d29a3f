// libFuzzer target: the Launcher's settings reader on any bytes. It must never read outside the
// record, and whatever it accepts must be a folder the rules accept and write back to the same
// bytes, so that the packer and the Launcher can never disagree on a record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bin_reader/payload/launcher_settings.h"
#include "shared/entry_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> record(data, size);
  LauncherSettings settings;
  if (!read_launcher_settings(record, &settings).empty()) return 0;
  if (!install_folder_problem(settings.install_folder).empty()) std::abort();
  const std::vector<uint8_t> written = write_launcher_settings(settings);
  if (!std::equal(written.begin(), written.end(), record.begin(), record.end())) std::abort();
  return 0;
}
