#include "main/install_lock.h"

#include <span>

#include "shared/lowercase.h"
#include "shared/md5.h"
#include "shared/text.h"

std::u16string install_lock_name(std::u16string_view install_dir) {
  const std::string folded = to_lower_full(display_text(install_dir));
  const std::string digest = md5_hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(folded.data()), folded.size()));
  // 15 prefix units plus 32 hex digits give 47, however long the path.
  return u"Local\\vantolex-" + utf8_to_utf16(digest);
}
