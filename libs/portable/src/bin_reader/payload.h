// Where the Launcher's payload block lives: its own PE section ".payload", read in place from the
// loaded image. Win32 only.
#pragma once

#include <cstdint>
#include <span>

inline constexpr char PAYLOAD_SECTION_NAME[8] = {'.', 'p', 'a', 'y', 'l', 'o', 'a', 'd'};

// The section's bytes (its VirtualSize) in the running image; empty when there is none.
std::span<const uint8_t> payload_block();
