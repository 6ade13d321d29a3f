#include "pack/inspect.h"

#include <algorithm>

#include "bin_reader/brotli_decoder.h"
#include "bin_reader/md5.h"
#include "main/text.h"
#include "pack/output_file.h"
#include "pack/pe.h"

bool load_payload(const std::filesystem::path& exe, std::vector<uint8_t>* block, BinReader* reader,
                  std::string* error) {
  std::vector<uint8_t> file;
  if (!read_whole_file(exe, &file, error)) return false;
  PeImage image;
  std::string why;
  if (!read_pe_image(file, &image, &why)) {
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
  block->assign(section->virtual_size, 0);
  const size_t raw = std::min(section->virtual_size, section->raw_size);
  std::copy(file.data() + section->raw_offset, file.data() + section->raw_offset + raw,
            block->begin());
  if (!parse_payload(*block, reader, &why)) {
    *error = exe.string() + ": the payload is not valid: " + why;
    return false;
  }
  return true;
}

EntryCheck check_entry(const BinEntry& entry) {
  EntryCheck check;
  std::vector<uint8_t> content;
  if (brotli_decode(entry.data, &content) != BrotliResult::kSuccess) {
    check.problem = "the stream does not decode";
    return check;
  }
  check.decoded = true;
  check.unpacked_size = content.size();
  const std::string stored = decode_text(entry.md5);
  const std::string actual = md5_hex(content);
  if (stored != actual) {
    check.problem = "stored digest " + printable(stored) + ", content's digest " + actual;
    return check;
  }
  check.ok = true;
  return check;
}

std::string printable(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto b = uint8_t(c);
    if (b < 0x20 || b == 0x7f) {
      out += "\\x";
      out += HEX[b >> 4];
      out += HEX[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}
