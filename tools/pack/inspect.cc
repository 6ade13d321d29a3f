#include "pack/inspect.h"

#include <algorithm>
#include <cstdio>

#include "bin_reader/decoder/brotli_decoder.h"
#include "bin_reader/payload/solid_format.h"
#include "pack/icon.h"
#include "pack/le_bytes.h"
#include "pack/manifest.h"
#include "pack/output_file.h"
#include "pack/pe.h"
#include "pack/resources.h"
#include "pack/version.h"
#include "shared/md5.h"
#include "shared/text.h"

bool load_payload(const std::filesystem::path& exe, MappedFile* file, LoadedPayload* payload,
                  std::string* error) {
  if (!map_file(exe, file, error)) return false;
  PeImage image;
  std::string why;
  if (!read_pe_image(file->bytes(), &image, &why)) {
    *error = exe.string() + ": not a Launcher: " + why;
    return false;
  }
  const PeSection* section = nullptr;
  for (const PeSection& s : image.sections) {
    if (s.name == PE_PAYLOAD_NAME) {
      section = &s;
      break;
    }
  }
  if (section == nullptr) {
    *error = exe.string() + ": no .payload section (a Launcher without a payload)";
    return false;
  }
  // The loader would fill the rest with zeros, but a block the packer wrote lies in the file.
  if (section->virtual_size > section->raw_size) {
    *error = exe.string() + ": the .payload section claims " +
             std::to_string(section->virtual_size) + " bytes but holds " +
             std::to_string(section->raw_size) + " in the file";
    return false;
  }
  const std::span<const uint8_t> block =
      section->virtual_size == 0
          ? std::span<const uint8_t>()
          : file->bytes().subspan(section->raw_offset, section->virtual_size);
  payload->solid = is_solid_payload(block);
  if (!(payload->solid ? parse_solid_payload(block, &payload->blocks, &why)
                       : parse_payload(block, &payload->per_file, &why))) {
    *error = exe.string() + ": the payload is not valid: " + why;
    return false;
  }
  return true;
}

std::vector<PayloadEntry> payload_entries(const LoadedPayload& payload) {
  std::vector<PayloadEntry> entries;
  if (payload.solid) {
    for (const SolidEntry& e : payload.blocks.entries) entries.push_back({e.name, e.digest});
  } else {
    for (const BinEntry& e : payload.per_file.entries) entries.push_back({e.name, e.md5});
  }
  return entries;
}

const std::string& payload_exe_name(const LoadedPayload& payload) {
  return payload.solid ? payload.blocks.exe_name : payload.per_file.exe_name;
}

uint64_t payload_compressed_size(const LoadedPayload& payload) {
  uint64_t size = 0;
  if (payload.solid) {
    for (const SolidBlock& b : payload.blocks.blocks) size += b.stream.size();
  } else {
    for (const BinEntry& e : payload.per_file.entries) size += e.data.size();
  }
  return size;
}

std::string solid_blocks_text(const SolidPayload& payload) {
  const uint64_t size = payload.block_size;
  const std::string unit = size % (1 << 20) == 0   ? std::to_string(size >> 20) + " MiB"
                           : size % (1 << 10) == 0 ? std::to_string(size >> 10) + " KiB"
                                                   : std::to_string(size) + " bytes";
  const size_t count = payload.blocks.size();
  return std::to_string(count) + (count == 1 ? " block" : " blocks") + " of " + unit;
}

std::string digest_problem(std::span<const uint8_t> stored, const std::string& actual) {
  const std::string text = decode_text(stored);
  if (text == actual) return "";
  return "stored digest " + printable(text) + ", content's digest " + actual;
}

namespace {

// The digest of the decoded content against the stored one; `check` has decoded it whole.
void compare_digest(std::span<const uint8_t> digest, Md5* md5, EntryCheck* check) {
  check->decoded = true;
  check->problem = digest_problem(digest, hex_digest(md5->finish()));
  check->ok = check->problem.empty();
}

}  // namespace

EntryCheck check_entry(const BinEntry& entry) {
  EntryCheck check;
  BrotliStream stream(entry.data);
  Md5 md5;
  std::span<const uint8_t> piece;
  BrotliStep step;
  while ((step = brotli_stream_next(&stream, &piece)) == BrotliStep::kOutput) {
    md5.update(piece);
    check.unpacked_size += piece.size();
  }
  if (step != BrotliStep::kEnd) {
    check.unpacked_size = 0;
    check.problem = "the stream does not decode";
    return check;
  }
  compare_digest(entry.md5, &md5, &check);
  return check;
}

EntryCheck check_solid_entry(SolidWalk* walk, std::vector<std::string>* damaged) {
  EntryCheck check;
  Md5 md5;
  SolidOut out;
  for (;;) {
    switch (solid_walk_next(walk, &out)) {
      case SolidStep::kPiece:
        md5.update(out.bytes);
        check.unpacked_size += out.bytes.size();
        break;
      case SolidStep::kBadBlock:
        damaged->push_back(out.problem);
        break;
      case SolidStep::kEntryEnd:
        if (!out.problem.empty()) {
          check.unpacked_size = 0;
          check.problem = out.problem;
          return check;
        }
        compare_digest(walk->payload->entries[out.entry].digest, &md5, &check);
        return check;
      case SolidStep::kEnd:
        return check;
    }
  }
}

bool describe_image(std::span<const uint8_t> file, std::vector<std::string>* lines,
                    std::string* error) {
  PeImage image;
  if (!read_pe_image(file, &image, error)) return false;
  auto line = [&](const std::string& name, const std::string& value) {
    lines->push_back(name + ": " + printable(value));
  };

  line("subsystem", pe_subsystem_name(image.subsystem));

  IconGroup icon;
  bool found = false;
  std::string why;
  if (!read_icon_group(file, &icon, &found, &why)) {
    line("icon", "unreadable (" + why + ")");
  } else if (!found) {
    line("icon", "none");
  } else {
    std::string sizes;
    for (const IconImage& i : icon.images) {
      if (!sizes.empty()) sizes += ", ";
      sizes += std::to_string(i.width == 0 ? 256 : i.width) + "x" +
               std::to_string(i.height == 0 ? 256 : i.height) + " " + std::to_string(i.bit_count) +
               "-bit";
    }
    line("icon", sizes);
  }

  Resource version;
  VersionNode node;
  if (!find_resource(file, image, {.type = PE_RESOURCE_VERSION}, &version, &found, &why)) {
    line("version", "unreadable (" + why + ")");
  } else if (!found) {
    line("version", "none");
  } else if (!parse_version_info(version.data, &node, &why)) {
    line("version", "damaged (" + why + ")");
  } else {
    const VersionSummary s = summarize_version(node);
    if (s.has_fixed) {
      line("version file", version_number_text(s.file_version));
      line("version product", version_number_text(s.product_version));
    }
    if (!s.table.empty()) line("version table", s.table);
    for (const auto& [name, value] : s.strings) line("version " + name, value);
  }

  Resource manifest;
  if (!find_resource(file, image, {.type = PE_RESOURCE_MANIFEST}, &manifest, &found, &why)) {
    line("manifest", "unreadable (" + why + ")");
  } else if (!found) {
    line("manifest", "none");
  } else {
    const ManifestSettings m = read_manifest_settings(std::string_view(
        reinterpret_cast<const char*>(manifest.data.data()), manifest.data.size()));
    line("manifest execution level", m.execution_level.empty() ? "unset" : m.execution_level);
    std::string os;
    for (const std::string& id : m.supported_os) os += (os.empty() ? "" : " ") + id;
    line("manifest supported OS", os.empty() ? "none" : os);
    line("manifest long path aware", m.long_path_aware.empty() ? "unset" : m.long_path_aware);
  }

  const uint64_t field = image.optional_header_offset + PE_OPT_CHECKSUM;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", u32(file, field));
  line("checksum stored", hex);
  std::snprintf(hex, sizeof hex, "0x%08x", pe_checksum(file, field));
  line("checksum computed", hex);
  const PeDirectory certificate = pe_directory(image, PE_DIR_CERTIFICATE);
  line("signature", image.has_certificate_table
                        ? "present (" + std::to_string(certificate.size) + " bytes)"
                        : "none");
  return true;
}

SettingsCheck check_settings(std::span<const uint8_t> file) {
  SettingsCheck check;
  PeImage image;
  Resource record;
  std::string why;
  if (!read_pe_image(file, &image, &why) ||
      !find_resource(
          file, image,
          {.type = LAUNCHER_SETTINGS_TYPE, .first_name = false, .id = LAUNCHER_SETTINGS_ID},
          &record, &check.stored, &why)) {
    check.problem = "its resources cannot be read: " + why;
    return check;
  }
  if (check.stored) check.problem = read_launcher_settings(record.data, &check.settings);
  return check;
}

std::string install_folder_text(const LauncherSettings& settings) {
  return "%LOCALAPPDATA%\\" + settings.install_folder;
}

std::string install_folder_line(const SettingsCheck& check) {
  if (!check.problem.empty()) return "install folder: DAMAGED: " + printable(check.problem);
  return "install folder: " + printable(install_folder_text(check.settings)) +
         (check.stored ? "" : " (no setting stored)");
}
