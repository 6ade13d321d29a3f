#include "bin_reader/payload/launcher_settings.h"

#include "shared/entry_name.h"
#include "shared/text.h"

namespace {

constexpr size_t HEAD_SIZE = 6;
constexpr uint16_t KNOWN_FLAGS =
    LAUNCHER_SETTINGS_PATH_VARIABLE | LAUNCHER_SETTINGS_PROGRESS_WINDOW |
    LAUNCHER_SETTINGS_EXIT_STATUS_ZERO | LAUNCHER_SETTINGS_LAUNCHER_LINES |
    LAUNCHER_SETTINGS_DISPLAY_NAME | LAUNCHER_SETTINGS_KEEP_OLD_FILES;

void put16(std::vector<uint8_t>* out, uint16_t value) {
  out->push_back(uint8_t(value));
  out->push_back(uint8_t(value >> 8));
}

uint16_t get16(std::span<const uint8_t> bytes, size_t at) {
  return uint16_t(bytes[at] | bytes[at + 1] << 8);
}

}  // namespace

std::string display_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (!is_utf8(name)) return "it is not UTF-8 text";
  const std::u16string units = utf8_to_utf16(name);
  if (units.size() > MAX_DISPLAY_NAME_UNITS) {
    return "it is " + std::to_string(units.size()) + " UTF-16 units long, more than " +
           std::to_string(MAX_DISPLAY_NAME_UNITS);
  }
  for (char16_t u : units) {
    if (u < 0x20 || (u >= 0x7F && u < 0xA0)) return "it holds a control character";
  }
  return "";
}

std::vector<uint8_t> write_launcher_settings(const LauncherSettings& settings) {
  std::vector<uint8_t> out;
  const bool named = !settings.progress_window && !settings.display_name.empty();
  put16(&out, LAUNCHER_SETTINGS_VERSION);
  put16(&out, uint16_t((settings.launcher_path_variable ? LAUNCHER_SETTINGS_PATH_VARIABLE : 0) |
                       (settings.progress_window ? LAUNCHER_SETTINGS_PROGRESS_WINDOW : 0) |
                       (settings.pass_exit_status ? 0 : LAUNCHER_SETTINGS_EXIT_STATUS_ZERO) |
                       (settings.launcher_lines ? LAUNCHER_SETTINGS_LAUNCHER_LINES : 0) |
                       (named ? LAUNCHER_SETTINGS_DISPLAY_NAME : 0) |
                       (settings.keep_old_files ? LAUNCHER_SETTINGS_KEEP_OLD_FILES : 0)));
  put16(&out, uint16_t(settings.install_folder.size()));
  out.insert(out.end(), settings.install_folder.begin(), settings.install_folder.end());
  if (settings.progress_window || named) {
    put16(&out, uint16_t(settings.display_name.size()));
    out.insert(out.end(), settings.display_name.begin(), settings.display_name.end());
  }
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
  if ((flags & ~KNOWN_FLAGS) != 0) {
    return "the record has flags this Launcher does not know (" + std::to_string(flags) + ")";
  }
  if ((flags & LAUNCHER_SETTINGS_PROGRESS_WINDOW) != 0 &&
      (flags & LAUNCHER_SETTINGS_DISPLAY_NAME) != 0) {
    return "the record has both the progress window's and the display name's flag";
  }
  const bool named =
      (flags & (LAUNCHER_SETTINGS_PROGRESS_WINDOW | LAUNCHER_SETTINGS_DISPLAY_NAME)) != 0;
  size_t expected = HEAD_SIZE + size;
  size_t name_size = 0;
  if (named) {
    if (record.size() < expected + 2) {
      return "the record is " + std::to_string(record.size()) +
             " bytes, too short for its display name's length";
    }
    name_size = get16(record, expected);
    expected += 2 + name_size;
  }
  if (record.size() != expected) {
    return "the record is " + std::to_string(record.size()) + " bytes, not the " +
           std::to_string(expected) +
           (named ? " its lengths give" : " its install folder's length gives");
  }
  const char* text = reinterpret_cast<const char*>(record.data());
  const std::string_view folder(text + HEAD_SIZE, size);
  if (const std::string problem = install_folder_problem(folder); !problem.empty()) {
    return "the install folder is refused: " + problem;
  }
  const std::string_view name(named ? text + HEAD_SIZE + size + 2 : text, name_size);
  if (named) {
    if (const std::string problem = display_name_problem(name); !problem.empty()) {
      return "the display name is refused: " + problem;
    }
  }
  out->install_folder = std::string(folder);
  out->launcher_path_variable = (flags & LAUNCHER_SETTINGS_PATH_VARIABLE) != 0;
  out->progress_window = (flags & LAUNCHER_SETTINGS_PROGRESS_WINDOW) != 0;
  out->display_name = std::string(name);
  out->pass_exit_status = (flags & LAUNCHER_SETTINGS_EXIT_STATUS_ZERO) == 0;
  out->launcher_lines = (flags & LAUNCHER_SETTINGS_LAUNCHER_LINES) != 0;
  out->keep_old_files = (flags & LAUNCHER_SETTINGS_KEEP_OLD_FILES) != 0;
  return "";
}
