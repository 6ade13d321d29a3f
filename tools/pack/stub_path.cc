/*
 * Builds the candidate paths from the folder and its parent, tidied as text without checking that
 * any exists.
 */
#include "pack/stub_path.h"

std::vector<std::filesystem::path> stub_candidates(const std::filesystem::path& packer_folder) {
  const std::filesystem::path up = packer_folder.parent_path();
  return {(up / "share" / "vantolex" / "launcher.exe").lexically_normal(),
          (up / "windows" / "launcher.exe").lexically_normal(),
          (packer_folder / "launcher.exe").lexically_normal()};
}
