// Where the running Launcher finds its payload block: its own PE section PAYLOAD_SECTION_NAME,
// read in place from the loaded image. Defined for Win32 only (payload-win32.cc).
#pragma once

#include <cstdint>
#include <span>

#include "bin_reader/payload/payload_format.h"

// The section's bytes (its VirtualSize) in the running image; empty when there is none.
std::span<const uint8_t> payload_block();
