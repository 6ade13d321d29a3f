// Where the packer looks for the Launcher stub when no --stub is given.
#pragma once

#include <filesystem>
#include <vector>

// The places, in the order they are tried, for a packer in `packer_folder`:
//   1. ../share/vantolex/launcher.exe  installed (`make install`, the Linux archive): PREFIX/bin
//   2. ../windows/launcher.exe         the build tree: build/host beside build/windows
//   3. launcher.exe                    beside the packer (the Windows archive)
std::vector<std::filesystem::path> stub_candidates(const std::filesystem::path& packer_folder);
