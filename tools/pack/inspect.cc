#include "pack/inspect.h"

#include <algorithm>

#include "bin_reader/brotli_decoder.h"
#include "bin_reader/md5.h"
#include "main/text.h"
#include "pack/output_file.h"
#include "pack/pe.h"

bool load_payload(const std::filesystem::path& exe, MappedFile* file, BinReader* reader,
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
  if (!parse_payload(block, reader, &why)) {
    *error = exe.string() + ": the payload is not valid: " + why;
    return false;
  }
  return true;
}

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
  check.decoded = true;
  const std::string stored = decode_text(entry.md5);
  const std::string actual = hex_digest(md5.finish());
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
