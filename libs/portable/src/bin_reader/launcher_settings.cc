#include "bin_reader/launcher_settings.h"

#include "shared/entry_name.h"

namespace {

constexpr size_t HEAD_SIZE = 6;

void put16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(uint8_t(value));
  out->push_back(uint8_t(value >> 8));
}

uint16_t get16(std::span<const uint8_t> bytes, size_t at) {
  return uint16_t(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

std::vector<uint8_t> write_launcher_settings(const LauncherSettings& settings) {
  std::vector<uint8_t> out;
  put16(&out, LAUNCHER_SETTINGS_VERSION);
  put16(&out, settings.launcher_path_variable ? LAUNCHER_SETTINGS_PATH_VARIABLE : 0);
  put16(&out, uint16_t(settings.install_folder.size()));
  out.insert(out.end(), settings.install_folder.begin(), settings.install_folder.end());
  return out;
}

std::string read_launcher_settings(std::span<const uint8_t> record, LauncherSettings* out) {
  if (record.size() < HEAD_SIZE) {
    return "the record is " + std::to_string(record.size()) + " bytes, shorter than its head";
  }
  const uint16_t version = get16(record, 0), flags = get16(record, 2), size = get16(record, 4);
  if (version != LAUNCHER_SETTINGS_VERSION) {
    return "the record has version " + std::to_string(version) + "; this Launcher reads " +
           std::to_string(LAUNCHER_SETTINGS_VERSION);
  }
  if ((flags & ~LAUNCHER_SETTINGS_PATH_VARIABLE) != 0) {
    return "the record has flags this Launcher does not know (" + std::to_string(flags) + ")";
  }
  if (record.size() != HEAD_SIZE + size) {
    return "the record is " + std::to_string(record.size()) + " bytes, not the " +
           std::to_string(HEAD_SIZE + size) + " its install folder's length gives";
  }
  const std::string_view folder(reinterpret_cast<const char*>(record.data()) + HEAD_SIZE, size);
  if (const std::string problem = install_folder_problem(folder); !problem.empty()) {
    return "the install folder is refused: " + problem;
  }
  out->install_folder = std::string(folder);
  out->launcher_path_variable = (flags & LAUNCHER_SETTINGS_PATH_VARIABLE) != 0;
  return "";
}
